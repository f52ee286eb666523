// What the status server shows, kept apart from the logic: the loop thread
// feeds a StatusBoard after each call of the logic, and the HTTP threads
// read copies of it. Nothing here reads a clock; the times are the loop's.
//
//   StatusBoard board(channel_names);
//   board.Record(out.events, now);               // loop thread, per Output
//   board.RecordCommit(seconds, error);          // loop thread, per commit
//   board.SetConnected(true);                    // loop thread
//   board.Update(logic.Status(20), now);         // loop thread, per tick
//   StatusView view = board.View(with_history);  // any thread
//
// Memory is bounded whatever the traffic: counters exist only for the
// configured channels and for fixed words (leave reasons, the logic's
// refusal conditions, the stanza error conditions of RFC 6120, anything
// else counted as "other"), the history keeps one sample per
// kSampleInterval for kHistoryLength, and at most kMaxAckSamples acks.
//
// Thread safety: every method may be called from any thread; one mutex
// guards the state, held only to copy it in or out.
#ifndef PZQUEUE_SERVICE_STATUS_STATUS_BOARD_H_
#define PZQUEUE_SERVICE_STATUS_STATUS_BOARD_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/mutex.h"
#include "service/logic/queue_logic.h"

namespace pzservice {

inline constexpr Millis kSampleInterval = Millis{10} * 1000;
inline constexpr Millis kHistoryLength = Millis{3600} * 1000;
inline constexpr size_t kMaxAckSamples = 4096;

// Counts of observations at or below each upper bound, Prometheus style.
struct Histogram {
  explicit Histogram(std::vector<double> upper_bounds = {});
  void Observe(double value);

  std::vector<double> upper_bounds;  // ascending; +Inf is implied
  std::vector<uint64_t> counts;      // per bound, not cumulative; +Inf last
  double sum = 0;
  uint64_t count = 0;
};

// The wait from join to ack, in seconds: from seconds to an hour.
Histogram AckWaitHistogram();
// A commit's duration, in seconds: from 50 µs to 2.5 s.
Histogram CommitHistogram();

struct ChannelCounters {
  uint64_t joins = 0;
  uint64_t acks = 0;
  std::map<std::string, uint64_t> leaves;  // by reason
  Histogram ack_wait = AckWaitHistogram();
};

// One history sample: the customers waiting in every channel, and the
// longest of their waits.
struct HistorySample {
  Millis time = 0;
  size_t waiting = 0;
  Millis longest_wait_ms = 0;
};
struct AckSample {
  Millis time = 0;
  Millis waited_ms = 0;
};

// A copy of the board at one moment.
struct StatusView {
  Millis updated = 0;  // the time of the last Update; 0 before the first
  bool connected = false;
  // The store's lease: the epoch held, 0 while standing by; `shared` says
  // whether instances share the store (else the lease is held for good).
  int64_t lease_epoch = 0;
  bool shared = false;
  // The outcome of the last commit: nothing while none was made, else
  // empty for success or the error.
  std::optional<std::string> last_commit_error;
  std::vector<ChannelStatus> channels;  // as of the last Update, by name
  std::map<std::string, ChannelCounters> counters;  // by configured channel
  // By (the request's act or "", the condition).
  std::map<std::pair<std::string, std::string>, uint64_t> refusals;
  std::map<std::string, uint64_t> push_errors;  // by condition
  Histogram commit_seconds = CommitHistogram();
  uint64_t commit_failures = 0;
  // Oldest first; only in a View asked for with history.
  std::vector<HistorySample> history;
  std::vector<AckSample> acks;
};

class StatusBoard {
 public:
  // Counters start at zero for each of `channels`; a channel that a
  // reload adds gets its own with its first event.
  explicit StatusBoard(const std::vector<std::string>& channels);
  StatusBoard(const StatusBoard&) = delete;
  StatusBoard& operator=(const StatusBoard&) = delete;

  // Counts `events` (one Output's), which happened at `now`.
  void Record(const std::vector<Event>& events, Millis now) PZ_EXCLUDES(mutex_);
  // One commit of `seconds`; `error` is null when it succeeded.
  void RecordCommit(double seconds, const std::string* error)
      PZ_EXCLUDES(mutex_);
  void SetConnected(bool connected) PZ_EXCLUDES(mutex_);
  // The lease held now (0: standing by) of a store that is or is not shared.
  void SetLease(int64_t epoch, bool shared) PZ_EXCLUDES(mutex_);
  // The channels as they are at `now`; takes a history sample when the
  // last is kSampleInterval old, and drops what is older than
  // kHistoryLength.
  void Update(std::vector<ChannelStatus> channels, Millis now)
      PZ_EXCLUDES(mutex_);

  // A copy; the history and the acks only `with_history`, so that a view
  // without them costs O(channels).
  StatusView View(bool with_history) const PZ_EXCLUDES(mutex_);

 private:
  void DropOld(Millis now) PZ_REQUIRES(mutex_);

  mutable pzplatform::Mutex mutex_;
  StatusView state_ PZ_GUARDED_BY(mutex_);
  std::deque<HistorySample> history_ PZ_GUARDED_BY(mutex_);
  std::deque<AckSample> acks_ PZ_GUARDED_BY(mutex_);
};

// The longest wait among `channels` at `now`; 0 when nobody waits.
Millis LongestWait(const std::vector<ChannelStatus>& channels, Millis now);

}  // namespace pzservice

#endif  // PZQUEUE_SERVICE_STATUS_STATUS_BOARD_H_
