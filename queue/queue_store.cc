#include "queue/queue_store.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace pzqueue {
namespace {

uint64_t LoadWord(const char* bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// Finds the first entry whose Client has the same length and the same bytes
// as `key`, scanning from index 0; returns entries.size() when there is none.
// Every change scans the list, so this is the store's inner loop: the
// comparison is inlined and goes a word at a time, and a key's first word is
// loaded once, not once per entry.
size_t FindClient(const std::vector<QueueRecord>& entries,
                  const std::string& key) {
  const size_t size = key.size();
  const char* const key_bytes = key.data();
  const size_t count = entries.size();
  if (size < sizeof(uint64_t)) {
    for (size_t i = 0; i < count; ++i) {
      const std::string& client = entries[i].Client;
      if (client.size() == size &&
          std::memcmp(client.data(), key_bytes, size) == 0) {
        return i;
      }
    }
    return count;
  }
  const uint64_t first = LoadWord(key_bytes);
  const uint64_t last = LoadWord(key_bytes + size - sizeof(uint64_t));
  for (size_t i = 0; i < count; ++i) {
    const std::string& client = entries[i].Client;
    if (client.size() != size) continue;
    const char* bytes = client.data();
    if (LoadWord(bytes) != first) continue;
    // The words between the first and the last; the last may overlap them.
    size_t at = sizeof(uint64_t);
    while (at + sizeof(uint64_t) < size &&
           LoadWord(bytes + at) == LoadWord(key_bytes + at)) {
      at += sizeof(uint64_t);
    }
    if (at + sizeof(uint64_t) < size) continue;
    if (LoadWord(bytes + size - sizeof(uint64_t)) == last) return i;
  }
  return count;
}

}  // namespace

QueueStore::QueueStore(Notifier& notifier)
    : notifier_(notifier), StoreLock(&store_lock_section_) {}

QueueStore::~QueueStore() = default;

int QueueStore::AddOrUpdateEntry(const std::string& client,
                                 const std::string& name,
                                 const std::string& group,
                                 const std::string& time) {
  pzplatform::ScopedCriticalSection lock(StoreLock);
  const size_t i = FindClient(entries_, client);
  if (i < entries_.size()) {
    QueueRecord& entry = entries_[i];
    // Copy first and swap afterwards, so that a failed allocation leaves
    // the entry as it was rather than half rewritten.
    std::string new_name = name;
    std::string new_group = group;
    std::string new_time = time;
    entry.Name.swap(new_name);
    entry.Group.swap(new_group);
    entry.Time.swap(new_time);
    notifier_.NotifyStoreEvent(QUEUE_EVENT_ITEM_UPDATED, &entry);
    return static_cast<int>(i);
  }
  QueueRecord added(client, name, group, time);
  entries_.push_back(added);  // strong guarantee: unchanged on failure
  entry_count_.store(static_cast<int32_t>(entries_.size()),
                     std::memory_order_release);
  notifier_.NotifyStoreEvent(QUEUE_EVENT_ITEM_ADDED, &added);
  return static_cast<int>(entries_.size()) - 1;
}

void QueueStore::RemoveEntry(const std::string& client) {
  pzplatform::ScopedCriticalSection lock(StoreLock);
  const size_t i = FindClient(entries_, client);
  if (i < entries_.size()) {
    QueueRecord removed = entries_[i];  // may throw; nothing changed yet
    // Moving strings cannot fail, so closing the gap cannot either.
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
    entry_count_.store(static_cast<int32_t>(entries_.size()),
                       std::memory_order_release);
    notifier_.NotifyStoreEvent(QUEUE_EVENT_ITEM_REMOVED, &removed);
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

}  // namespace pzqueue
