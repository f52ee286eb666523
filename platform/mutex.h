// A non-recursive lock that clang's thread-safety analysis understands, its
// scoped guard, and a condition variable that waits with it. std::mutex
// carries no capability annotations, so members guarded by it could not be
// checked.
//
//   pzplatform::Mutex mutex;
//   pzplatform::CondVar changed;
//   int value PZ_GUARDED_BY(mutex) = 0;
//   ...
//   pzplatform::MutexLock lock(&mutex);
//   bool ready = changed.WaitUntil(&lock, deadline, [&] {
//     mutex.AssertHeld();
//     return value != 0;
//   });
//
// Thread safety: every operation may be called from any thread.
#ifndef PZQUEUE_PLATFORM_MUTEX_H_
#define PZQUEUE_PLATFORM_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/thread_annotations.h"

namespace pzplatform {

class PZ_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() PZ_ACQUIRE() { mutex_.lock(); }
  void Unlock() PZ_RELEASE() { mutex_.unlock(); }
  // Tells the analysis that the calling thread holds the lock, inside a
  // predicate that a CondVar calls with it held.
  void AssertHeld() const PZ_THREAD_ANNOTATION(assert_capability(this)) {}

 private:
  friend class CondVar;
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
  friend class CondVar;
  Mutex* const mutex_;
};

// Waits release the guard's lock while they sleep and hold it again when
// they return; predicates run with it held.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void NotifyAll() { cv_.notify_all(); }
  void NotifyOne() { cv_.notify_one(); }

  // Sleeps until `done()` is true.
  template <typename Predicate>
  void Wait(MutexLock* lock, Predicate done) {
    std::unique_lock<std::mutex> native(lock->mutex_->mutex_, std::adopt_lock);
    cv_.wait(native, done);
    native.release();
  }

  // Sleeps until `done()` is true or `deadline` has passed; returns
  // `done()` as last seen.
  template <typename Clock, typename Duration, typename Predicate>
  bool WaitUntil(MutexLock* lock,
                 const std::chrono::time_point<Clock, Duration>& deadline,
                 Predicate done) {
    std::unique_lock<std::mutex> native(lock->mutex_->mutex_, std::adopt_lock);
    bool result = cv_.wait_until(native, deadline, done);
    native.release();
    return result;
  }

 private:
  std::condition_variable cv_;
};

}  // namespace pzplatform

#endif  // PZQUEUE_PLATFORM_MUTEX_H_
