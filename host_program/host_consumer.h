// The host program's own consumer of what a session sees: the ordered
// record of events that `wait` reads, and the waiting list kept from the
// events the way a host's screen would keep it.
//
// Thread safety: every operation may be called from any thread. Events come
// from the delivery thread (or the live connection's loop thread), waits
// from the host thread.
#ifndef PZQUEUE_HOST_PROGRAM_HOST_CONSUMER_H_
#define PZQUEUE_HOST_PROGRAM_HOST_CONSUMER_H_

#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "host_program/script_reader.h"
#include "host_program/session_output.h"
#include "platform/mutex.h"
#include "pzqueue/queue_record.h"

namespace pzhostprogram {

// One thing that `wait` can wait for.
struct SessionEvent {
  WaitSpec::What what = WaitSpec::What::kHostEvent;
  HostEvent host;    // kHostEvent
  std::string text;  // kConnected: our JID; kDisconnected: the reason
};

// Whether `event` is of the kind and code of `wait` and has each of its
// fields. A host event without a record has no fields.
bool Matches(const WaitSpec& wait, const SessionEvent& event);

// The events in the order they came. Each wait looks at the events that no
// wait has consumed yet, oldest first, and consumes everything up to and
// including the one it matches.
class EventLog {
 public:
  // At most this many events are kept unconsumed; beyond it the oldest are
  // dropped, so that a session that never waits stays bounded.
  static constexpr size_t kMaxUnconsumed = 100000;

  EventLog() = default;
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  void Append(SessionEvent event);

  // Blocks until an unconsumed event matches `wait` or `timeout` has passed
  // (a sleeping wait, woken by Append). Returns whether one matched.
  bool WaitFor(const WaitSpec& wait, std::chrono::milliseconds timeout);

 private:
  pzplatform::Mutex mutex_;
  pzplatform::CondVar appended_;
  std::deque<SessionEvent> unconsumed_ PZ_GUARDED_BY(mutex_);
};

// The waiting list as a host's consumer keeps it from events 1251 to 1253:
// 1251 appends the entry (or rewrites it in place when its client is
// already listed), 1252 rewrites it in place (or appends it), 1253 removes
// it. Clients are compared byte for byte, as the plug-in does. Each event
// costs the same however long the list is.
class WaitingList {
 public:
  WaitingList() = default;
  WaitingList(const WaitingList&) = delete;
  WaitingList& operator=(const WaitingList&) = delete;

  // Applies a host event; other ids and events without a record change
  // nothing.
  void Apply(const HostEvent& event);
  // Forgets every entry (the plug-in was stopped: its list is gone).
  void Clear();
  // The entries in order.
  std::vector<QueueRecord> Entries() const;

 private:
  mutable pzplatform::Mutex mutex_;
  std::list<QueueRecord> entries_ PZ_GUARDED_BY(mutex_);
  // Each listed client's entry in entries_.
  std::unordered_map<std::string, std::list<QueueRecord>::iterator> by_client_
      PZ_GUARDED_BY(mutex_);
};

}  // namespace pzhostprogram

#endif  // PZQUEUE_HOST_PROGRAM_HOST_CONSUMER_H_
