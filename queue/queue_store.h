// The waiting list: one entry per waiting client, in the order in which the
// clients joined.
//
// Every change raises its host event through the notifier that the owner
// gives at construction, while StoreLock is held and with the list already in
// its new state, so changes and their events are strictly serialised and a
// handler sees the list as the event describes it.
//
// Thread safety: AddOrUpdateEntry and RemoveEntry may be called from any
// thread; they serialise on StoreLock. GetEntryCount takes no lock, never
// blocks and may be called from any thread, from inside an event handler
// included.
#ifndef PZQUEUE_QUEUE_QUEUE_STORE_H_
#define PZQUEUE_QUEUE_QUEUE_STORE_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/critical_section.h"
#include "platform/thread_annotations.h"
#include "pzqueue/queue_record.h"

namespace pzqueue {

class QueueStore {
 public:
  // How the store raises its events. Called on the thread that made the
  // change, with StoreLock held; `record` is valid only during the call.
  class Notifier {
   public:
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    virtual void NotifyStoreEvent(uint32_t event_id, QueueRecord* record) = 0;

   protected:
    Notifier() = default;
    ~Notifier() = default;
  };

  // `notifier` must outlive the store.
  explicit QueueStore(Notifier& notifier);
  // Releases every entry without raising an event.
  ~QueueStore();

  QueueStore(const QueueStore&) = delete;
  QueueStore& operator=(const QueueStore&) = delete;

  // Rewrites the entry keyed by `client` (byte-for-byte equality) in place
  // and raises QUEUE_EVENT_ITEM_UPDATED with the stored entry, or appends a
  // new entry and raises QUEUE_EVENT_ITEM_ADDED with a temporary copy.
  // Returns the entry's index. On an allocation failure the list is
  // unchanged, no event is raised and std::bad_alloc leaves the call.
  int AddOrUpdateEntry(const std::string& client, const std::string& name,
                       const std::string& group, const std::string& time)
      PZ_EXCLUDES(StoreLock);

  // Removes the entry keyed by `client`, keeping the order of the others,
  // and raises QUEUE_EVENT_ITEM_REMOVED with a copy of it as it was stored.
  // Does nothing when there is no such entry. On an allocation failure the
  // list is unchanged and no event is raised.
  void RemoveEntry(const std::string& client) PZ_EXCLUDES(StoreLock);

  // The number of entries, as of before or after any concurrent change,
  // never a mixture. Already up to date when a change's event is raised.
  int GetEntryCount() const;

  // For tests: a copy of the entries in order, and the address of the
  // stored entry at `index` (null past the end).
  std::vector<QueueRecord> TEST_Entries() const PZ_EXCLUDES(StoreLock);
  const QueueRecord* TEST_EntryAddress(size_t index) const
      PZ_EXCLUDES(StoreLock);

 private:
  Notifier& notifier_;
  pzplatform::CriticalSection store_lock_section_;
  // Never null between construction and destruction.
  pzplatform::CriticalSection* const StoreLock;

  std::vector<QueueRecord> entries_ PZ_GUARDED_BY(StoreLock);
  // entries_.size(), published after each change for lock-free readers.
  std::atomic<int32_t> entry_count_{0};
};

}  // namespace pzqueue

#endif  // PZQUEUE_QUEUE_QUEUE_STORE_H_
