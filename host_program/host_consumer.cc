#include "host_program/host_consumer.h"

#include <iterator>
#include <utility>

namespace pzhostprogram {

namespace {

const std::string* FieldOf(const SessionEvent& event, const std::string& key) {
  if (event.what != WaitSpec::What::kHostEvent) return &event.text;
  if (!event.host.record) return nullptr;
  const QueueRecord& record = *event.host.record;
  if (key == "client") return &record.Client;
  if (key == "name") return &record.Name;
  if (key == "group") return &record.Group;
  if (key == "time") return &record.Time;
  return nullptr;
}

}  // namespace

bool Matches(const WaitSpec& wait, const SessionEvent& event) {
  if (wait.what != event.what) return false;
  if (wait.what == WaitSpec::What::kHostEvent && wait.code != event.host.id) {
    return false;
  }
  for (const auto& [key, value] : wait.fields) {
    const std::string* field = FieldOf(event, key);
    if (field == nullptr || *field != value) return false;
  }
  return true;
}

void EventLog::Append(SessionEvent event) {
  {
    pzplatform::MutexLock lock(&mutex_);
    if (unconsumed_.size() == kMaxUnconsumed) unconsumed_.pop_front();
    unconsumed_.push_back(std::move(event));
  }
  appended_.NotifyAll();
}

bool EventLog::WaitFor(const WaitSpec& wait,
                       std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pzplatform::MutexLock lock(&mutex_);
  // Events looked at and not matched are consumed as the wait goes by them.
  return appended_.WaitUntil(&lock, deadline, [&] {
    mutex_.AssertHeld();
    while (!unconsumed_.empty()) {
      const bool matched = Matches(wait, unconsumed_.front());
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
        entries_.push_back(record);
        by_client_.emplace(record.Client, std::prev(entries_.end()));
      } else {
        *it->second = record;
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
  by_client_.clear();
  entries_.clear();
}

std::vector<QueueRecord> WaitingList::Entries() const {
  pzplatform::MutexLock lock(&mutex_);
  return std::vector<QueueRecord>(entries_.begin(), entries_.end());
}

}  // namespace pzhostprogram
