// The store thread: it owns the Store, takes and keeps the lease, and
// commits the loop's outputs in groups.
//
// Roles. The worker starts as standby and tries the lease every
// kLeasePollInterval. Once it holds it, it loads the store and hands the
// state to on_active. As active it renews the lease every third of its
// length and commits what Submit queued: every batch queued when it wakes
// goes into one transaction, in order (group commit), and after the commit
// the batches go to on_committed, in order, so that nothing is sent before
// it is committed. A commit refused by the fence, a lost database session
// or a failed renewal steps down: the batches not yet committed are
// dropped, the lease is released, and on_standby says why. Any other failed
// commit goes to on_failed, after which the worker commits nothing more.
//
// The fence. While active on a shared store, a thread of its own watches the
// local lease deadline: the send time of the last taking or renewal plus
// its length. When it passes without a renewal, Sendable() turns false for
// that epoch at once and on_fenced runs on that thread, whatever the store
// thread is waiting for.
//
// Threads. Submit, StepDown, Drain and Sendable may be called from any
// thread. The callbacks run on the store thread (on_fenced on the fence
// thread), one at a time, and must not call back into the worker but for
// Sendable; they are expected to post to the loop. Start and Stop belong to
// one thread; Stop joins both threads.
#ifndef PZQUEUE_SERVICE_DAEMON_STORE_WORKER_H_
#define PZQUEUE_SERVICE_DAEMON_STORE_WORKER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/mutex.h"
#include "service/database/store.h"
#include "service/logic/queue_logic.h"

namespace pzservice {

// What one input made, to be committed under `epoch` and then sent.
struct Batch {
  Output out;
  int64_t epoch = 0;
};

struct StoreWorkerHandlers {
  std::function<void(int64_t epoch, PersistedState state)> on_active;
  // `seconds`: how long the commit took; 0 when the batches held no change.
  std::function<void(std::vector<Batch> batches, double seconds)> on_committed;
  // The first time: the lease is held elsewhere. Later: why this instance
  // stepped down.
  std::function<void(const std::string& reason)> on_standby;
  std::function<void(const std::string& error)> on_failed;
  std::function<void(int64_t epoch)> on_fenced;
};

class StoreWorker {
 public:
  // How often a standby asks for the lease.
  static constexpr std::chrono::milliseconds kLeasePollInterval{100};
  // The most row changes in one group commit; what is left waits for the
  // next.
  static constexpr size_t kMaxGroupChanges = 20000;

  StoreWorker(std::unique_ptr<Store> store, StoreWorkerHandlers handlers);
  ~StoreWorker();
  StoreWorker(const StoreWorker&) = delete;
  StoreWorker& operator=(const StoreWorker&) = delete;

  // Starts the store thread (and, for a shared store, the fence thread).
  bool Start();

  // Queues what one input made. Dropped unless `epoch` is the lease held
  // now.
  void Submit(Output out, int64_t epoch);

  // Gives the lease up (the loop saw its server node go), and asks for it
  // again only after `hold_off`, so that an instance whose node is up takes
  // it first.
  void StepDown(std::string reason, std::chrono::milliseconds hold_off);

  // Waits until what was queued before the call is committed and handed
  // to on_committed (or dropped), at most `limit`.
  void Drain(std::chrono::milliseconds limit);

  // True while `epoch` is held and its local deadline has not passed.
  bool Sendable(int64_t epoch) const {
    return epoch != 0 && sendable_epoch_.load() == epoch;
  }

  // Releases the lease and joins the threads. Queued batches are dropped.
  void Stop();

 private:
  using Clock = std::chrono::steady_clock;

  void RunStore();
  void RunFence();
  // Store thread: one pass as standby; true when it became active.
  bool TryBecomeActive();
  // Store thread: renews when due; false after stepping down.
  bool RenewIfDue();
  // Store thread: commits up to kMaxGroupChanges of the queue.
  void CommitQueued();
  // Store thread: drops the queue, releases the lease, tells on_standby.
  void BecomeStandby(const std::string& reason);
  // Store thread: a new local deadline for the fence thread.
  void SetDeadline(std::optional<Clock::time_point> deadline);

  const std::unique_ptr<Store> store_;
  const StoreWorkerHandlers handlers_;
  const bool shared_;

  mutable pzplatform::Mutex mutex_;
  pzplatform::CondVar wake_;  // queue, stop, step-down or drain
  std::deque<Batch> queue_ PZ_GUARDED_BY(mutex_);
  bool stopping_ PZ_GUARDED_BY(mutex_) = false;
  std::optional<std::string> step_down_ PZ_GUARDED_BY(mutex_);
  std::chrono::milliseconds step_down_hold_off_ PZ_GUARDED_BY(mutex_){0};
  // Batches taken from the queue and not yet handed on; Drain waits for 0.
  uint64_t submitted_ PZ_GUARDED_BY(mutex_) = 0;
  uint64_t finished_ PZ_GUARDED_BY(mutex_) = 0;
  // The lease held now (0: none), as the store thread sees it.
  int64_t epoch_ PZ_GUARDED_BY(mutex_) = 0;
  // The fence thread's deadline.
  std::optional<Clock::time_point> deadline_ PZ_GUARDED_BY(mutex_);
  pzplatform::CondVar deadline_changed_;

  // Store thread only.
  bool failed_ = false;
  bool told_standby_ = false;
  Clock::time_point no_lease_before_{};
  Clock::time_point renew_at_{};
  std::string last_take_error_;  // told once until it changes

  std::atomic<int64_t> sendable_epoch_{0};
  std::thread store_thread_;
  std::thread fence_thread_;
};

}  // namespace pzservice

#endif  // PZQUEUE_SERVICE_DAEMON_STORE_WORKER_H_
