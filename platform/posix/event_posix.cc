/*
 * Builds a manual-reset event from a flag, a mutex and a condition variable: SignalEvent sets the
 * flag and wakes the sleepers, WaitForEvent returns once it is set, and nothing clears it.
 */
#include <pthread.h>

#include <new>

#include "platform/event.h"

namespace pzplatform {

struct EventObject {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t signalled_cond = PTHREAD_COND_INITIALIZER;
  bool signalled = false;  // guarded by mutex
};

EventHandle CreateManualResetEvent() { return new (std::nothrow) EventObject; }

bool SignalEvent(EventHandle event) {
  if (event == nullptr) return false;
  pthread_mutex_lock(&event->mutex);
  event->signalled = true;
  pthread_cond_broadcast(&event->signalled_cond);
  pthread_mutex_unlock(&event->mutex);
  return true;
}

WaitResult WaitForEvent(EventHandle event) {
  if (event == nullptr) return WaitResult::kFailed;
  pthread_mutex_lock(&event->mutex);
  // Rechecks the flag because pthread_cond_wait may wake spuriously; a flag that is already set
  // skips the sleep, so an earlier signal is not lost.
  while (!event->signalled) {
    pthread_cond_wait(&event->signalled_cond, &event->mutex);
  }
  pthread_mutex_unlock(&event->mutex);
  return WaitResult::kSignalled;
}

void CloseEvent(EventHandle event) {
  if (event == nullptr) return;
  pthread_cond_destroy(&event->signalled_cond);
  pthread_mutex_destroy(&event->mutex);
  delete event;
}

}  // namespace pzplatform
