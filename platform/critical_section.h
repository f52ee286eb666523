// A lock with the semantics of a Win32 critical section.
//
// The thread that holds it may enter it again; it is free once that thread
// has left it as often as it entered. On Windows it is a CRITICAL_SECTION,
// elsewhere a recursive pthread mutex. Not copyable or movable: its address
// is its identity, and other objects keep pointers to it.
#ifndef PZQUEUE_PLATFORM_CRITICAL_SECTION_H_
#define PZQUEUE_PLATFORM_CRITICAL_SECTION_H_

#include "platform/thread_annotations.h"

namespace pzplatform {

class PZ_CAPABILITY("mutex") CriticalSection {
 public:
  CriticalSection();
  ~CriticalSection();

  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void Enter() PZ_ACQUIRE();
  void Leave() PZ_RELEASE();

 private:
  // Room for the native object, which stays out of this header. Large
  // enough for a CRITICAL_SECTION and a pthread_mutex_t on every target.
  alignas(8) unsigned char storage_[64];
};

// Enters a critical section for the scope of the guard and leaves it on
// every exit, exceptions included. A null section is not entered.
class PZ_SCOPED_CAPABILITY ScopedCriticalSection {
 public:
  explicit ScopedCriticalSection(CriticalSection* section) PZ_ACQUIRE(section)
      : section_(section) {
    if (section_ != nullptr) section_->Enter();
  }
  ~ScopedCriticalSection() PZ_RELEASE() {
    if (section_ != nullptr) section_->Leave();
  }

  ScopedCriticalSection(const ScopedCriticalSection&) = delete;
  ScopedCriticalSection& operator=(const ScopedCriticalSection&) = delete;

 private:
  CriticalSection* const section_;
};

}  // namespace pzplatform

#endif  // PZQUEUE_PLATFORM_CRITICAL_SECTION_H_
