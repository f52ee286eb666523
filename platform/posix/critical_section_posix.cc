#include <pthread.h>

#include <cstdlib>
#include <new>

#include "platform/critical_section.h"

namespace pzplatform {
namespace {

pthread_mutex_t* Native(unsigned char* storage) {
  return reinterpret_cast<pthread_mutex_t*>(storage);
}

}  // namespace

CriticalSection::CriticalSection() {
  static_assert(sizeof(pthread_mutex_t) <= sizeof(storage_), "storage");
  static_assert(alignof(pthread_mutex_t) <= 8, "alignment");
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_t* mutex = new (storage_) pthread_mutex_t;
  // Initialising a recursive mutex with default attributes cannot fail for
  // want of resources on Linux; treat any failure as fatal, as a Win32
  // InitializeCriticalSection failure is.
  if (pthread_mutex_init(mutex, &attributes) != 0) std::abort();
  pthread_mutexattr_destroy(&attributes);
}

CriticalSection::~CriticalSection() { pthread_mutex_destroy(Native(storage_)); }

void CriticalSection::Enter() { pthread_mutex_lock(Native(storage_)); }

void CriticalSection::Leave() { pthread_mutex_unlock(Native(storage_)); }

}  // namespace pzplatform
