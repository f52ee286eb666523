// The host program's own consumer of what a session sees: the ordered
// record of events that `wait` reads, and the waiting list kept from the
// events the way a host's screen would keep it.
//
// Both keep their copies in memory of their own, a pool per object, not
// among the plug-in's records on the heap of the thread that delivers the
// events: the plug-in scans its list once per added entry, and copies
// interleaved with its records would spread them over several times the
// cache lines and pages.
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
#include <memory_resource>
#include <string>
#include <string_view>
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

namespace internal {

// A QueueRecord's fields in a pool's memory.
struct PooledRecord {
  using allocator_type = std::pmr::polymorphic_allocator<char>;
  PooledRecord(const QueueRecord& record, const allocator_type& allocator);

  // The fields but the client, which stays: it is the entry's key.
  void Assign(const QueueRecord& record);
  QueueRecord ToRecord() const;

  std::pmr::string client;
  std::pmr::string name;
  std::pmr::string group;
  std::pmr::string time;
};

// A SessionEvent in a pool's memory, with what `wait` may look at.
struct PooledEvent {
  using allocator_type = std::pmr::polymorphic_allocator<char>;
  PooledEvent(const SessionEvent& event, const allocator_type& allocator);

  WaitSpec::What what;
  uint32_t id;            // kHostEvent
  bool has_record;        // kHostEvent
  PooledRecord record;    // when has_record
  std::pmr::string text;  // kConnected: our JID; kDisconnected: the reason
};

}  // namespace internal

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

  void Append(const SessionEvent& event);

  // Blocks until an unconsumed event matches `wait` or `timeout` has passed
  // (a sleeping wait, woken by Append). Returns whether one matched.
  bool WaitFor(const WaitSpec& wait, std::chrono::milliseconds timeout);

 private:
  pzplatform::Mutex mutex_;
  pzplatform::CondVar appended_;
  std::pmr::unsynchronized_pool_resource pool_ PZ_GUARDED_BY(mutex_);
  std::pmr::deque<internal::PooledEvent> unconsumed_ PZ_GUARDED_BY(mutex_){
      &pool_};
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
  using EntryList = std::pmr::list<internal::PooledRecord>;

  mutable pzplatform::Mutex mutex_;
  std::pmr::unsynchronized_pool_resource pool_ PZ_GUARDED_BY(mutex_);
  EntryList entries_ PZ_GUARDED_BY(mutex_){&pool_};
  // Each listed client's entry in entries_, keyed by the entry's own client.
  std::pmr::unordered_map<std::string_view, EntryList::iterator> by_client_
      PZ_GUARDED_BY(mutex_){&pool_};
};

}  // namespace pzhostprogram

#endif  // PZQUEUE_HOST_PROGRAM_HOST_CONSUMER_H_
