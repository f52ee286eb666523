#include "queue/queue_store.h"

#include <utility>

#include "plugin/module.h"
#include "plugin/pzcommon.h"

QueueStore::QueueStore() : StoreLock(&store_lock_section_) {}

QueueStore::~QueueStore() = default;

void QueueStore::Notify(uint32_t event_id, QueueRecord* record) {
  RNVFunction::NotifyEvent(pzmodule::CorePointer(), event_id, record, nullptr,
                           1);
}

int QueueStore::AddOrUpdateEntry(const std::string& client,
                                 const std::string& name,
                                 const std::string& group,
                                 const std::string& time) {
  pzplatform::ScopedCriticalSection lock(StoreLock);
  for (size_t i = 0; i < entries_.size(); ++i) {
    QueueRecord& entry = entries_[i];
    if (entry.Client != client) continue;
    // Copy first and swap afterwards, so that a failed allocation leaves
    // the entry as it was rather than half rewritten.
    std::string new_name = name;
    std::string new_group = group;
    std::string new_time = time;
    entry.Name.swap(new_name);
    entry.Group.swap(new_group);
    entry.Time.swap(new_time);
    Notify(QUEUE_EVENT_ITEM_UPDATED, &entry);
    return static_cast<int>(i);
  }
  QueueRecord added(client, name, group, time);
  entries_.push_back(added);  // strong guarantee: unchanged on failure
  entry_count_.store(static_cast<int32_t>(entries_.size()),
                     std::memory_order_release);
  Notify(QUEUE_EVENT_ITEM_ADDED, &added);
  return static_cast<int>(entries_.size()) - 1;
}

void QueueStore::RemoveEntry(const std::string& client) {
  pzplatform::ScopedCriticalSection lock(StoreLock);
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].Client != client) continue;
    QueueRecord removed = entries_[i];  // may throw; nothing changed yet
    // Moving strings cannot fail, so closing the gap cannot either.
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
    entry_count_.store(static_cast<int32_t>(entries_.size()),
                       std::memory_order_release);
    Notify(QUEUE_EVENT_ITEM_REMOVED, &removed);
    return;
  }
}

int QueueStore::GetEntryCount() const {
  return entry_count_.load(std::memory_order_acquire);
}

std::vector<QueueRecord> QueueStore::TEST_Entries() const {
  pzplatform::ScopedCriticalSection lock(StoreLock);
  return entries_;
}

const QueueRecord* QueueStore::TEST_EntryAddress(size_t index) const {
  pzplatform::ScopedCriticalSection lock(StoreLock);
  return index < entries_.size() ? &entries_[index] : nullptr;
}
