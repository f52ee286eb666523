/*
 * Keeps the running totals, the latest channel state and two time-ordered queues of samples, all
 * behind one mutex. Record and RecordCommit add to the totals, Update replaces the channel state
 * and prunes the queues, and View copies the result out for readers. Pruning takes from the front
 * and stops at the first sample young enough, so the times passed in must not go backwards.
 */
#include "service/status/status_board.h"

#include <algorithm>
#include <string_view>

namespace pzservice {
namespace {

// The defined conditions of RFC 6120, 8.3.3: a push error's condition is
// an element name that the answering client chose, so any other name is
// counted as "other", and the labels stay a fixed set.
constexpr std::string_view kStanzaConditions[] = {
    "bad-request",
    "conflict",
    "feature-not-implemented",
    "forbidden",
    "gone",
    "internal-server-error",
    "item-not-found",
    "jid-malformed",
    "not-acceptable",
    "not-allowed",
    "not-authorized",
    "policy-violation",
    "recipient-unavailable",
    "redirect",
    "registration-required",
    "remote-server-not-found",
    "remote-server-timeout",
    "resource-constraint",
    "service-unavailable",
    "subscription-required",
    "undefined-condition",
    "unexpected-request",
};

// Exact, case-sensitive match; push errors pass through here before they become map keys.
std::string KnownCondition(const std::string& condition) {
  for (std::string_view known : kStanzaConditions) {
    if (condition == known) return condition;
  }
  return "other";
}

double Seconds(Millis ms) { return static_cast<double>(ms) / 1000.0; }

}  // namespace

// upper_bounds must stay declared before counts: members are initialized in that order, and the
// size is read from the bounds already moved in. The extra count is for values above the last
// bound.
Histogram::Histogram(std::vector<double> bounds)
    : upper_bounds(std::move(bounds)), counts(upper_bounds.size() + 1, 0) {}

void Histogram::Observe(double value) {
  // lower_bound finds the first bound not below the value, so a value equal to a bound belongs to
  // that bound's bucket. For ack waits, 30 goes to index 3 (bound 30), 31 to index 4 (bound 60),
  // and 4000 to index 13, the +Inf count.
  size_t bucket = static_cast<size_t>(
      std::lower_bound(upper_bounds.begin(), upper_bounds.end(), value) -
      upper_bounds.begin());
  ++counts[bucket];
  sum += value;
  ++count;
}

Histogram AckWaitHistogram() {
  return Histogram(
      {1, 5, 10, 30, 60, 120, 300, 600, 900, 1200, 1800, 2700, 3600});
}

Histogram CommitHistogram() {
  return Histogram({0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                    0.01, 0.025, 0.05, 0.1, 0.25, 1, 2.5});
}

Millis LongestWait(const std::vector<ChannelStatus>& channels, Millis now) {
  Millis longest = 0;
  for (const ChannelStatus& channel : channels) {
    if (channel.waiting > 0) {
      longest = std::max(longest, now - channel.oldest_joined);
    }
  }
  return longest;
}

StatusBoard::StatusBoard(const std::vector<std::string>& channels) {
  pzplatform::MutexLock lock(&mutex_);
  for (const std::string& name : channels) state_.counters[name];
}

void StatusBoard::Record(const std::vector<Event>& events, Millis now) {
  if (events.empty()) return;
  // Held for the whole batch, so a View sees all of one call's events or none.
  pzplatform::MutexLock lock(&mutex_);
  for (const Event& event : events) {
    // Refusals and push errors are counted before the channel check below, which would otherwise
    // drop those that name no channel.
    if (event.kind == Event::Kind::kRefusal) {
      ++state_.refusals[{event.request, event.detail}];
      continue;
    }
    if (event.kind == Event::Kind::kPushError) {
      ++state_.push_errors[KnownCondition(event.detail)];
      continue;
    }
    // A channel that a reload added gets its counters with its first event;
    // events name configured channels only, so the labels stay bounded.
    if (event.channel.empty()) continue;
    ChannelCounters& counters = state_.counters[event.channel];
    switch (event.kind) {
      case Event::Kind::kJoin:
        ++counters.joins;
        break;
      case Event::Kind::kLeave:
        ++counters.leaves[event.detail];
        break;
      case Event::Kind::kAck:
        ++counters.acks;
        counters.ack_wait.Observe(Seconds(event.waited_ms));
        acks_.push_back({now, event.waited_ms});
        // One ack is added at a time, so removing one is enough to keep the limit.
        if (acks_.size() > kMaxAckSamples) acks_.pop_front();
        break;
      case Event::Kind::kRefusal:
      case Event::Kind::kPushError:
        break;
    }
  }
}

void StatusBoard::RecordCommit(double seconds, const std::string* error) {
  pzplatform::MutexLock lock(&mutex_);
  state_.commit_seconds.Observe(seconds);
  // Success stores an empty string, which differs from the unset value before any commit. Failed
  // commits are timed too.
  state_.last_commit_error = error == nullptr ? std::string() : *error;
  if (error != nullptr) ++state_.commit_failures;
}

void StatusBoard::SetConnected(bool connected) {
  pzplatform::MutexLock lock(&mutex_);
  state_.connected = connected;
}

void StatusBoard::SetLease(int64_t epoch, bool shared) {
  pzplatform::MutexLock lock(&mutex_);
  state_.lease_epoch = epoch;
  state_.shared = shared;
}

void StatusBoard::Update(std::vector<ChannelStatus> channels, Millis now) {
  // The totals are taken before the lock, and before channels is moved from.
  Millis longest = LongestWait(channels, now);
  size_t waiting = 0;
  for (const ChannelStatus& channel : channels) waiting += channel.waiting;
  pzplatform::MutexLock lock(&mutex_);
  state_.channels = std::move(channels);
  state_.updated = now;
  // The current state changes with every call, the history only when a sample is due: after one at
  // 0 ms, a call at 9800 adds none and one at 10000 does.
  if (history_.empty() || now - history_.back().time >= kSampleInterval) {
    history_.push_back({now, waiting, longest});
  }
  DropOld(now);
}

void StatusBoard::DropOld(Millis now) {
  // A sample exactly an hour old stays, so at 10 s spacing the history holds at most 361.
  while (!history_.empty() && now - history_.front().time > kHistoryLength) {
    history_.pop_front();
  }
  while (!acks_.empty() && now - acks_.front().time > kHistoryLength) {
    acks_.pop_front();
  }
}

StatusView StatusBoard::View(bool with_history) const {
  pzplatform::MutexLock lock(&mutex_);
  // The samples live in their own queues and never in state_, so this copy leaves both vectors
  // empty.
  StatusView view = state_;
  if (with_history) {
    view.history.assign(history_.begin(), history_.end());
    view.acks.assign(acks_.begin(), acks_.end());
  }
  return view;
}

}  // namespace pzservice
