/*
 * Copies session events into memory pools and serves them in two ways: as a queue that waits
 * consume, and as a list of the clients now waiting. An appended event is copied under the lock
 * and wakes a blocked wait, which tests queued events oldest first. The list pairs entries in
 * order with an index by client. Each object has its own lock, which also guards its
 * unsynchronized pool.
 */
#include "host_program/host_consumer.h"

#include <iterator>
#include <utility>

namespace pzhostprogram {

namespace internal {

PooledRecord::PooledRecord(const QueueRecord& record,
                           const allocator_type& allocator)
    : client(record.Client, allocator),
      name(record.Name, allocator),
      group(record.Group, allocator),
      time(record.Time, allocator) {}

// Rewriting client here could move its bytes and leave the key in by_client_, a view of them,
// dangling.
void PooledRecord::Assign(const QueueRecord& record) {
  name.assign(record.Name);
  group.assign(record.Group);
  time.assign(record.Time);
}

QueueRecord PooledRecord::ToRecord() const {
  return QueueRecord(std::string(client), std::string(name), std::string(group),
                     std::string(time));
}

namespace {

// The event's record, or an empty one; never a copy.
const QueueRecord& RecordOf(const SessionEvent& event) {
  // Allocated once and never destroyed, so the returned reference stays valid even during program
  // exit.
  static const QueueRecord* const kNone = new QueueRecord();
  return event.host.record ? *event.host.record : *kNone;
}

}  // namespace

PooledEvent::PooledEvent(const SessionEvent& event,
                         const allocator_type& allocator)
    : what(event.what),
      id(event.host.id),
      has_record(event.host.record.has_value()),
      record(RecordOf(event), allocator),
      text(event.text, allocator) {}

}  // namespace internal

namespace {

using internal::PooledEvent;

const std::pmr::string* FieldOf(const PooledEvent& event,
                                const std::string& key) {
  // Without a host event the key is ignored: every field of the wait is compared with the text.
  if (event.what != WaitSpec::What::kHostEvent) return &event.text;
  if (!event.has_record) return nullptr;
  if (key == "client") return &event.record.client;
  if (key == "name") return &event.record.name;
  if (key == "group") return &event.record.group;
  if (key == "time") return &event.record.time;
  return nullptr;
}

// Whether `event` is of the kind and code of `wait` and has each of its
// fields. A host event without a record has no fields.
bool Matches(const WaitSpec& wait, const PooledEvent& event) {
  if (wait.what != event.what) return false;
  if (wait.what == WaitSpec::What::kHostEvent && wait.code != event.id) {
    return false;
  }
  // A wait without fields matches on kind and code alone.
  for (const auto& [key, value] : wait.fields) {
    const std::pmr::string* field = FieldOf(event, key);
    if (field == nullptr || std::string_view(*field) != value) return false;
  }
  return true;
}

}  // namespace

void EventLog::Append(const SessionEvent& event) {
  {
    pzplatform::MutexLock lock(&mutex_);
    if (unconsumed_.size() == kMaxUnconsumed) unconsumed_.pop_front();
    // The deque passes its pool on to the new element, so the strings are allocated there too,
    // which needs the lock.
    unconsumed_.emplace_back(event);
  }
  appended_.NotifyAll();
}

bool EventLog::WaitFor(const WaitSpec& wait,
                       std::chrono::milliseconds timeout) {
  // Fixed once, so that wakeups by events that don't match cannot prolong the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pzplatform::MutexLock lock(&mutex_);
  // Events looked at and not matched are consumed as the wait goes by them.
  return appended_.WaitUntil(&lock, deadline, [&] {
    mutex_.AssertHeld();
    while (!unconsumed_.empty()) {
      const bool matched = Matches(wait, unconsumed_.front());
      // Popped whether it matched or not: with A, B, C queued, a wait for B removes A and B and
      // leaves C to the next wait.
      unconsumed_.pop_front();
      if (matched) return true;
    }
    return false;
  });
}

void WaitingList::Apply(const HostEvent& event) {
  if (!event.record) return;
  const QueueRecord& record = *event.record;
  pzplatform::MutexLock lock(&mutex_);
  auto it = by_client_.find(record.Client);
  switch (event.id) {
    case QUEUE_EVENT_ITEM_ADDED:
    case QUEUE_EVENT_ITEM_UPDATED:
      if (it == by_client_.end()) {
        entries_.emplace_back(record);
        auto added = std::prev(entries_.end());
        // The key views the client string inside the list node, which stays put while other
        // entries come and go.
        by_client_.emplace(std::string_view(added->client), added);
      } else {
        it->second->Assign(record);
      }
      return;
    case QUEUE_EVENT_ITEM_REMOVED:
      if (it != by_client_.end()) {
        entries_.erase(it->second);
        by_client_.erase(it);
      }
      return;
    default:
      return;
  }
}

void WaitingList::Clear() {
  pzplatform::MutexLock lock(&mutex_);
  // The index goes first, since its keys point into the entries.
  by_client_.clear();
  entries_.clear();
}

std::vector<QueueRecord> WaitingList::Entries() const {
  pzplatform::MutexLock lock(&mutex_);
  std::vector<QueueRecord> entries;
  entries.reserve(entries_.size());
  for (const internal::PooledRecord& entry : entries_) {
    entries.push_back(entry.ToRecord());
  }
  return entries;
}

}  // namespace pzhostprogram
