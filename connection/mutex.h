// A non-recursive lock that clang's thread-safety analysis understands,
// and its scoped guard. std::mutex carries no capability annotations, so
// members guarded by it could not be checked.
#ifndef PZQUEUE_CONNECTION_MUTEX_H_
#define PZQUEUE_CONNECTION_MUTEX_H_

#include <mutex>

#include "platform/thread_annotations.h"

namespace pzconnection {

class PZ_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() PZ_ACQUIRE() { mutex_.lock(); }
  void Unlock() PZ_RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

class PZ_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mutex) PZ_ACQUIRE(mutex) : mutex_(mutex) {
    mutex_->Lock();
  }
  ~MutexLock() PZ_RELEASE() { mutex_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mutex_;
};

}  // namespace pzconnection

#endif  // PZQUEUE_CONNECTION_MUTEX_H_
