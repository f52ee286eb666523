/*
 * Two loops share one mutex_: RunStore takes the lease, renews it and commits the queue, while
 * RunFence sleeps until deadline_. Callers change state under mutex_ and notify wake_; the store
 * thread takes that state out under the lock and talks to the database with the lock free, so
 * Submit does not wait for a commit. epoch_ decides what Submit lets in, and the atomic
 * sendable_epoch_ decides what may still be sent; it is 0 before this class releases a lease.
 * Drain compares submitted_ with finished_, which also counts dropped batches.
 */
#include "service/daemon/store_worker.h"

#include <algorithm>
#include <iterator>
#include <system_error>
#include <utility>

namespace pzservice {

// shared_ asks store_, not the parameter, which is already moved from; the members' order in the
// class makes store_ ready first.
StoreWorker::StoreWorker(std::unique_ptr<Store> store,
                         StoreWorkerHandlers handlers)
    : store_(std::move(store)),
      handlers_(std::move(handlers)),
      shared_(store_->shared()) {}

StoreWorker::~StoreWorker() { Stop(); }

bool StoreWorker::Start() {
  try {
    store_thread_ = std::thread([this] { RunStore(); });
    if (shared_) fence_thread_ = std::thread([this] { RunFence(); });
  } catch (const std::system_error&) {
    // The store thread may already run when the fence thread fails to start. Stop joins it, since
    // destroying a joinable std::thread ends the process.
    Stop();
    return false;
  }
  return true;
}

void StoreWorker::Submit(Output out, int64_t epoch) {
  {
    pzplatform::MutexLock lock(&mutex_);
    // Checked under the lock that clears epoch_, so a batch made under an old lease cannot slip
    // into the queue of the next one.
    if (stopping_ || epoch == 0 || epoch != epoch_) return;
    queue_.push_back(Batch{std::move(out), epoch});
    ++submitted_;
  }
  wake_.NotifyAll();
}

void StoreWorker::StepDown(std::string reason,
                           std::chrono::milliseconds hold_off) {
  {
    pzplatform::MutexLock lock(&mutex_);
    step_down_ = std::move(reason);
    step_down_hold_off_ = hold_off;
  }
  wake_.NotifyAll();
}

void StoreWorker::Drain(std::chrono::milliseconds limit) {
  pzplatform::MutexLock lock(&mutex_);
  // Counts instead of an empty queue: with 7 submitted and 5 finished it waits for 7, and an
  // eighth batch queued meanwhile does not prolong the wait.
  const uint64_t target = submitted_;
  wake_.WaitUntil(&lock, Clock::now() + limit, [&] {
    mutex_.AssertHeld();
    return finished_ >= target;
  });
}

void StoreWorker::Stop() {
  {
    pzplatform::MutexLock lock(&mutex_);
    stopping_ = true;
  }
  wake_.NotifyAll();
  deadline_changed_.NotifyAll();
  if (store_thread_.joinable()) store_thread_.join();
  if (fence_thread_.joinable()) fence_thread_.join();
}

void StoreWorker::RunStore() {
  for (;;) {
    std::optional<std::string> step_down;
    std::chrono::milliseconds hold_off{0};
    bool active = false;
    {
      pzplatform::MutexLock lock(&mutex_);
      const Clock::time_point now = Clock::now();
      // A standby sleeps for the poll interval or to the end of its hold-off, whichever is later:
      // with a hold-off of 5 s it sleeps the 5 s, not 100 ms.
      Clock::time_point wake_at =
          epoch_ != 0 ? renew_at_
                      : std::max(now + kLeasePollInterval, no_lease_before_);
      // After a failure the thread sleeps until Stop; queued batches and step-down requests no
      // longer wake it.
      if (failed_) wake_at = Clock::time_point::max();
      wake_.WaitUntil(&lock, wake_at, [&] {
        mutex_.AssertHeld();
        if (stopping_) return true;
        if (failed_) return false;
        return step_down_.has_value() || (epoch_ != 0 && !queue_.empty());
      });
      if (stopping_) break;
      step_down = std::move(step_down_);
      step_down_.reset();
      hold_off = step_down_hold_off_;
      active = epoch_ != 0;
    }
    if (failed_) continue;
    if (step_down.has_value()) {
      if (!active) continue;
      no_lease_before_ = Clock::now() + hold_off;
      BecomeStandby(*step_down);
      continue;
    }
    if (!active) {
      if (Clock::now() >= no_lease_before_) TryBecomeActive();
      continue;
    }
    if (RenewIfDue()) CommitQueued();
  }
  // Sending is shut off and the deadline cleared before the release, so that this instance has
  // stopped when another can take the lease.
  bool held = false;
  {
    pzplatform::MutexLock lock(&mutex_);
    held = epoch_ != 0;
    epoch_ = 0;
    finished_ += queue_.size();
    queue_.clear();
  }
  sendable_epoch_.store(0);
  SetDeadline(std::nullopt);
  if (held) store_->ReleaseLease();
}

bool StoreWorker::TryBecomeActive() {
  LeaseGrant grant;
  std::string error;
  // Taken before the request leaves, so the local deadline falls no later than the lease's length
  // after the database granted it. A lease of 9000 ms is renewed from 3 s and fenced at 9 s, both
  // counted from here.
  const Clock::time_point sent = Clock::now();
  StoreStatus status = store_->TryTakeLease(&grant, &error);
  if (status == StoreStatus::kNotHolder) {
    if (!told_standby_) {
      told_standby_ = true;
      handlers_.on_standby("another instance holds the lease");
    }
    return false;
  }
  if (status != StoreStatus::kOk) {
    if (error != last_take_error_) {
      last_take_error_ = error;
      handlers_.on_standby("cannot take the lease: " + error);
    }
    return false;
  }
  last_take_error_.clear();
  PersistedState state;
  if (!store_->Load(&state, &error)) {
    store_->ReleaseLease();
    failed_ = true;
    handlers_.on_failed("cannot load the database: " + error);
    return false;
  }
  {
    // Set before on_active runs, so that what the loop submits in answer to it is accepted.
    pzplatform::MutexLock lock(&mutex_);
    epoch_ = grant.epoch;
  }
  if (shared_ && grant.lasts_ms > 0) {
    const std::chrono::milliseconds lasts{grant.lasts_ms};
    renew_at_ = sent + lasts / 3;
    SetDeadline(sent + lasts);
  } else {
    renew_at_ = Clock::time_point::max();
  }
  sendable_epoch_.store(grant.epoch);
  told_standby_ = false;
  handlers_.on_active(grant.epoch, std::move(state));
  return true;
}

bool StoreWorker::RenewIfDue() {
  if (!shared_ || Clock::now() < renew_at_) return true;
  LeaseGrant grant;
  std::string error;
  const Clock::time_point sent = Clock::now();
  StoreStatus status = store_->RenewLease(&grant, &error);
  if (status == StoreStatus::kOk) {
    const std::chrono::milliseconds lasts{grant.lasts_ms};
    renew_at_ = sent + lasts / 3;
    SetDeadline(sent + lasts);
    return true;
  }
  if (status == StoreStatus::kNotHolder) {
    BecomeStandby("the lease was lost: another instance holds it");
  } else if (status == StoreStatus::kSessionLost) {
    BecomeStandby("the database session was lost: " + error);
  } else {
    BecomeStandby("cannot renew the lease: " + error);
  }
  return false;
}

void StoreWorker::CommitQueued() {
  std::vector<Batch> group;
  std::vector<Change> changes;
  {
    pzplatform::MutexLock lock(&mutex_);
    while (!queue_.empty()) {
      size_t next = queue_.front().out.changes.size();
      // A batch is never split. With 15000 changes gathered, a batch of 6000 waits for the next
      // pass; a first batch of 25000 still goes, alone.
      if (!group.empty() && changes.size() + next > kMaxGroupChanges) break;
      Batch& batch = queue_.front();
      std::move(batch.out.changes.begin(), batch.out.changes.end(),
                std::back_inserter(changes));
      batch.out.changes.clear();
      group.push_back(std::move(batch));
      queue_.pop_front();
    }
  }
  if (group.empty()) return;
  std::string error;
  StoreStatus status = StoreStatus::kOk;
  double seconds = 0;
  if (!changes.empty()) {
    const Clock::time_point begin = Clock::now();
    status = store_->Commit(changes, &error);
    seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  }
  // Read now, because on_committed takes the group away.
  const size_t count = group.size();
  switch (status) {
    case StoreStatus::kOk:
      handlers_.on_committed(std::move(group), seconds);
      break;
    case StoreStatus::kNotHolder:
      BecomeStandby(
          "the fence refused a commit: another instance holds the "
          "lease");
      break;
    case StoreStatus::kSessionLost:
      BecomeStandby("the database session was lost: " + error);
      break;
    case StoreStatus::kFailed: {
      failed_ = true;
      sendable_epoch_.store(0);
      SetDeadline(std::nullopt);
      {
        pzplatform::MutexLock lock(&mutex_);
        epoch_ = 0;
        finished_ += queue_.size();
        queue_.clear();
      }
      handlers_.on_failed("cannot commit to the database: " + error);
      break;
    }
  }
  {
    // Counted after the handler has returned, so Drain cannot report a batch finished before it
    // was handed on.
    pzplatform::MutexLock lock(&mutex_);
    finished_ += count;
  }
  wake_.NotifyAll();
}

void StoreWorker::BecomeStandby(const std::string& reason) {
  // Sendable turns false before the lease is released; the other order would let two instances
  // send at once.
  sendable_epoch_.store(0);
  SetDeadline(std::nullopt);
  {
    pzplatform::MutexLock lock(&mutex_);
    epoch_ = 0;
    finished_ += queue_.size();
    queue_.clear();
  }
  wake_.NotifyAll();
  store_->ReleaseLease();
  told_standby_ = true;
  handlers_.on_standby(reason);
}

void StoreWorker::SetDeadline(std::optional<Clock::time_point> deadline) {
  {
    pzplatform::MutexLock lock(&mutex_);
    deadline_ = deadline;
  }
  deadline_changed_.NotifyAll();
}

void StoreWorker::RunFence() {
  pzplatform::MutexLock lock(&mutex_);
  while (!stopping_) {
    if (!deadline_.has_value()) {
      deadline_changed_.Wait(&lock, [&] {
        mutex_.AssertHeld();
        return stopping_ || deadline_.has_value();
      });
      continue;
    }
    // A copy to compare with: a renewal that moves deadline_ ends the wait as changed, and the
    // loop starts over with the new time.
    const Clock::time_point deadline = *deadline_;
    bool changed = deadline_changed_.WaitUntil(&lock, deadline, [&] {
      mutex_.AssertHeld();
      return stopping_ || deadline_ != deadline;
    });
    if (changed) continue;
    // The deadline passed without a renewal: this epoch sends nothing more.
    const int64_t epoch = epoch_;
    // Cleared so that one missed deadline fires once. The step-down is left to the store thread,
    // which alone uses the Store.
    deadline_.reset();
    sendable_epoch_.store(0);
    step_down_ = "the lease's deadline passed without a renewal";
    step_down_hold_off_ = std::chrono::milliseconds{0};
    wake_.NotifyAll();
    // Runs with mutex_ held; Sendable reads an atomic and can be called from the handler, while
    // Submit would deadlock.
    handlers_.on_fenced(epoch);
  }
}

}  // namespace pzservice
