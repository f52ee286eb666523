/*
 * Runs an entry function on a pthread, with a heap ThreadObject carrying the function and its
 * argument across; StartThread allocates it and JoinThread frees it after the thread has ended.
 */
#include <pthread.h>
#include <time.h>

#include <new>

#include "platform/thread.h"

namespace pzplatform {

struct ThreadObject {
  pthread_t thread;
  ThreadEntry entry;
  void* argument;
};

namespace {

// Leaves self->thread alone, since pthread_create may still be storing it when this begins.
void* RunThread(void* raw) {
  ThreadObject* self = static_cast<ThreadObject*>(raw);
  self->entry(self->argument);
  return nullptr;
}

}  // namespace

ThreadHandle StartThread(ThreadEntry entry, void* argument) {
  ThreadObject* self =
      new (std::nothrow) ThreadObject{pthread_t(), entry, argument};
  if (self == nullptr) return nullptr;
  if (pthread_create(&self->thread, nullptr, &RunThread, self) != 0) {
    delete self;
    return nullptr;
  }
  return self;
}

void JoinThread(ThreadHandle thread) {
  if (thread == nullptr) return;
  pthread_join(thread->thread, nullptr);
  delete thread;
}

int64_t ThreadCpuTimeNanoseconds(ThreadHandle thread) {
  if (thread == nullptr) return -1;
  clockid_t clock;
  if (pthread_getcpuclockid(thread->thread, &clock) != 0) return -1;
  timespec used;
  if (clock_gettime(clock, &used) != 0) return -1;
  // Widened before multiplying, so the product is computed in 64 bits: 2 s and 5 ns give
  // 2000000005.
  return static_cast<int64_t>(used.tv_sec) * 1000000000 + used.tv_nsec;
}

}  // namespace pzplatform
