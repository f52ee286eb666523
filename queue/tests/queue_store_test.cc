// The waiting list on its own: keys, order, event payloads, the lock-free
// count, and allocation failure at every point.
#include "queue/queue_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <new>
#include <string>
#include <thread>
#include <vector>

// A counting allocator for this program: once armed, the allocation that
// brings the countdown below zero throws std::bad_alloc. Clang's
// ThreadSanitizer runtime defines operator new itself, statically, so under
// it the allocator is left out and the failure tests are skipped; the other
// builds run them.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PZTEST_NO_COUNTING_ALLOCATOR 1
#endif
#endif

namespace {
std::atomic<bool> g_armed{false};
std::atomic<long> g_countdown{0};
std::atomic<long> g_allocations{0};

#ifndef PZTEST_NO_COUNTING_ALLOCATOR
void* CountedAllocate(size_t size) {
  if (g_armed.load(std::memory_order_relaxed)) {
    g_allocations.fetch_add(1);
    if (g_countdown.fetch_sub(1) <= 0) throw std::bad_alloc();
  }
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}
#endif
}  // namespace

#ifndef PZTEST_NO_COUNTING_ALLOCATOR
void* operator new(size_t size) { return CountedAllocate(size); }
void* operator new[](size_t size) { return CountedAllocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, size_t) noexcept { std::free(memory); }
#endif

namespace {

struct Seen {
  uint32_t id;
  QueueRecord record;
  const void* payload;
  int count;
};

// Records every event during the notifier's call. It allocates nothing
// while the allocator is armed, so that only the store's own allocations
// are made to fail.
class StoreTest : public ::testing::Test,
                  protected pzqueue::QueueStore::Notifier {
 protected:
  StoreTest() { seen_.reserve(64); }

  void NotifyStoreEvent(uint32_t event_id, QueueRecord* record) override {
    bool armed = g_armed.exchange(false);
    seen_.push_back(Seen{event_id, *record, record, store_.GetEntryCount()});
    if (hook_) hook_();
    g_armed.store(armed);
  }

  void Add(const std::string& client, const std::string& name = "n",
           const std::string& group = "g", const std::string& time = "t") {
    store_.AddOrUpdateEntry(client, name, group, time);
  }

  std::vector<std::string> Clients() {
    std::vector<std::string> clients;
    for (const QueueRecord& entry : store_.TEST_Entries())
      clients.push_back(entry.Client);
    return clients;
  }

  pzqueue::QueueStore store_{*this};
  std::vector<Seen> seen_;
  std::function<void()> hook_;
};

TEST_F(StoreTest, FirstAddAppendsAtZeroAndRemoveOnEmptyRaisesNothing) {
  store_.RemoveEntry("anyone");
  EXPECT_TRUE(seen_.empty());
  EXPECT_EQ(store_.AddOrUpdateEntry("alice", "A", "G", "T"), 0);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].id, QUEUE_EVENT_ITEM_ADDED);
  EXPECT_EQ(seen_[0].count, 1);
}

struct KeyCase {
  const char* label;
  std::vector<std::string> existing;
  std::string client;
  uint32_t event;
  int index;
};

class StoreKeyTest : public StoreTest,
                     public ::testing::WithParamInterface<KeyCase> {};

TEST_P(StoreKeyTest, KeysCompareByteForByte) {
  const KeyCase& c = GetParam();
  for (const std::string& client : c.existing) Add(client);
  seen_.clear();
  EXPECT_EQ(store_.AddOrUpdateEntry(c.client, "new", "", ""), c.index);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].id, c.event);
  EXPECT_EQ(seen_[0].record.Client, c.client);
  EXPECT_EQ(store_.GetEntryCount(), static_cast<int>(c.existing.size()) +
                                        (c.event == QUEUE_EVENT_ITEM_ADDED));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, StoreKeyTest,
    ::testing::Values(
        KeyCase{
            "Exact", {"a", "alice", "b"}, "alice", QUEUE_EVENT_ITEM_UPDATED, 1},
        KeyCase{"OtherCase", {"alice"}, "Alice", QUEUE_EVENT_ITEM_ADDED, 1},
        KeyCase{
            "LongerWithPrefix", {"alice"}, "alice2", QUEUE_EVENT_ITEM_ADDED, 1},
        KeyCase{"Prefix", {"alice"}, "alic", QUEUE_EVENT_ITEM_ADDED, 1},
        KeyCase{
            "TrailingBlank", {"alice"}, "alice ", QUEUE_EVENT_ITEM_ADDED, 1},
        KeyCase{"EmptyKeyAgain", {"x", ""}, "", QUEUE_EVENT_ITEM_UPDATED, 1},
        KeyCase{"EmbeddedNul",
                {std::string("a\0b", 3)},
                "a",
                QUEUE_EVENT_ITEM_ADDED,
                1}),
    [](const auto& p) { return std::string(p.param.label); });

// Keys of every length around the machine word, each differing from the
// stored one in a single byte at every position: only the equal key
// matches, and it finds the first entry that holds it.
TEST_F(StoreTest, LongKeysMatchOnlyWhenEveryByteIsEqual) {
  for (size_t length = 1; length <= 33; ++length) {
    SCOPED_TRACE("length " + std::to_string(length));
    std::string key(length, 'k');
    for (size_t i = 0; i < length; ++i)
      key[i] = static_cast<char>('a' + i % 26);
    pzqueue::QueueStore store(*this);
    EXPECT_EQ(store.AddOrUpdateEntry(key + "x", "", "", ""), 0);  // longer
    EXPECT_EQ(store.AddOrUpdateEntry(key, "", "", ""), 1);
    for (size_t at = 0; at < length; ++at) {
      std::string other = key;
      other[at] = static_cast<char>(other[at] ^ 0x20);
      EXPECT_EQ(store.AddOrUpdateEntry(other, "", "", ""),
                static_cast<int>(2 + at))
          << "differs at " << at;
    }
    EXPECT_EQ(store.AddOrUpdateEntry(key, "again", "", ""), 1);
    store.RemoveEntry(key);
    EXPECT_EQ(store.GetEntryCount(), static_cast<int>(1 + length));
    EXPECT_EQ(store.AddOrUpdateEntry(key, "", "", ""),
              static_cast<int>(1 + length));
  }
}

TEST_F(StoreTest, UpdateKeepsPositionAndPointsAtTheStoredEntry) {
  Add("a");
  Add("b", "old", "old", "old");
  Add("c");
  seen_.clear();
  EXPECT_EQ(store_.AddOrUpdateEntry("b", "old", "old", "old"),
            1);  // unchanged values
  EXPECT_EQ(store_.AddOrUpdateEntry("b", "N", "G", "T"), 1);
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[0].id, QUEUE_EVENT_ITEM_UPDATED);
  EXPECT_EQ(seen_[1].id, QUEUE_EVENT_ITEM_UPDATED);
  EXPECT_EQ(seen_[1].record.Name, "N");
  EXPECT_EQ(seen_[1].record.Group, "G");
  EXPECT_EQ(seen_[1].record.Time, "T");
  EXPECT_EQ(seen_[1].count, 3);
  EXPECT_EQ(seen_[1].payload, store_.TEST_EntryAddress(1));
  EXPECT_EQ(Clients(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(StoreTest, AddAndRemovePointAtTemporaries) {
  Add("a");
  store_.RemoveEntry("a");
  ASSERT_EQ(seen_.size(), 2u);
  Add("b");
  for (const Seen& seen : seen_) {
    EXPECT_NE(seen.payload, store_.TEST_EntryAddress(0));
  }
}

TEST_F(StoreTest, RemoveClosesTheGapAndReportsTheStoredValues) {
  Add("A", "nA", "gA", "tA");
  Add("B", "nB", "gB", "tB");
  Add("C", "nC", "gC", "tC");
  seen_.clear();
  store_.RemoveEntry("B");
  EXPECT_EQ(Clients(), (std::vector<std::string>{"A", "C"}));
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].id, QUEUE_EVENT_ITEM_REMOVED);
  EXPECT_EQ(seen_[0].record.Client, "B");
  EXPECT_EQ(seen_[0].record.Name, "nB");
  EXPECT_EQ(seen_[0].record.Group, "gB");
  EXPECT_EQ(seen_[0].record.Time, "tB");
  EXPECT_EQ(seen_[0].count, 2);  // already without B

  store_.RemoveEntry("B");
  EXPECT_EQ(seen_.size(), 1u);  // the second removal finds nothing
}

TEST_F(StoreTest, ReaddedClientGoesToTheEnd) {
  Add("A");
  Add("B");
  Add("C");
  store_.RemoveEntry("A");
  EXPECT_EQ(store_.AddOrUpdateEntry("A", "", "", ""), 2);
  EXPECT_EQ(Clients(), (std::vector<std::string>{"B", "C", "A"}));
}

// A handler that makes another thread read the count, and joins it while
// still inside the event: the read must neither block on the held lock nor
// see anything but the new count.
TEST_F(StoreTest, CountReadFromAnotherThreadDuringAnEventIsTheNewOne) {
  std::vector<int> counts;
  hook_ = [&] {
    std::promise<int> read;
    std::future<int> result = read.get_future();
    std::thread reader([&] { read.set_value(store_.GetEntryCount()); });
    if (result.wait_for(std::chrono::seconds(60)) !=
        std::future_status::ready) {
      ADD_FAILURE() << "GetEntryCount blocked inside an event";
      reader.detach();
      std::abort();
    }
    reader.join();
    counts.push_back(result.get());
  };
  Add("a");
  Add("b");
  Add("a");
  store_.RemoveEntry("a");
  store_.RemoveEntry("b");
  EXPECT_EQ(counts, (std::vector<int>{1, 2, 2, 1, 0}));
}

struct FailureCase {
  const char* label;
  std::vector<std::string> before;  // clients present before the operation
  bool remove;                      // RemoveEntry, else AddOrUpdateEntry
  std::string client;
};

class StoreAllocationTest : public StoreTest,
                            public ::testing::WithParamInterface<FailureCase> {
};

// Every allocation of the operation fails in turn; after each failure the
// store is exactly as before, its lock is free and no event was raised.
TEST_P(StoreAllocationTest, EveryFailedAllocationLeavesTheStoreAsItWas) {
#ifdef PZTEST_NO_COUNTING_ALLOCATOR
  GTEST_SKIP() << "allocation failures need the counting allocator";
#endif
  const FailureCase& c = GetParam();
  // Long values, so that no string fits in the small-string buffer.
  const std::string pad(40, 'x');
  for (const std::string& client : c.before)
    Add(client + pad, "n" + pad, "g" + pad, "t" + pad);
  const std::vector<QueueRecord> before = store_.TEST_Entries();
  // The arguments exist before the allocator is armed, so that only the
  // store's own allocations fail.
  const std::string client = c.client + pad;
  const std::string name = "N" + pad, group = "G" + pad, time = "T" + pad;
  seen_.clear();

  g_allocations.store(0);  // this operation's own, not the earlier cases'
  bool succeeded = false;
  for (long fail_at = 0; !succeeded && fail_at < 1000; ++fail_at) {
    g_countdown.store(fail_at);
    g_armed.store(true);
    try {
      if (c.remove) {
        store_.RemoveEntry(client);
      } else {
        store_.AddOrUpdateEntry(client, name, group, time);
      }
      succeeded = true;
    } catch (const std::bad_alloc&) {
    }
    g_armed.store(false);
    if (succeeded) break;

    SCOPED_TRACE("allocation " + std::to_string(fail_at) + " failed");
    EXPECT_TRUE(seen_.empty());
    std::vector<QueueRecord> after = store_.TEST_Entries();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
      EXPECT_EQ(after[i].Client, before[i].Client);
      EXPECT_EQ(after[i].Name, before[i].Name);
      EXPECT_EQ(after[i].Group, before[i].Group);
      EXPECT_EQ(after[i].Time, before[i].Time);
    }
    EXPECT_EQ(store_.GetEntryCount(), static_cast<int>(before.size()));
    // The lock is free: another thread can take it.
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread other([&] {
      store_.RemoveEntry("nobody");
      done.set_value();
    });
    if (finished.wait_for(std::chrono::seconds(60)) !=
        std::future_status::ready) {
      ADD_FAILURE() << "StoreLock was left held";
      other.detach();
      std::abort();
    }
    other.join();
  }
  EXPECT_TRUE(succeeded);
  EXPECT_GT(g_allocations.load(), 0)
      << "the operation allocated nothing to fail";
  EXPECT_EQ(seen_.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, StoreAllocationTest,
    ::testing::Values(
        FailureCase{"AppendToEmpty", {}, false, "new"},
        FailureCase{"AppendThatGrows", {"a", "b", "c", "d"}, false, "new"},
        FailureCase{"Update", {"a", "b", "c"}, false, "b"},
        FailureCase{"RemoveMiddle", {"a", "b", "c"}, true, "b"},
        FailureCase{"RemoveLast", {"a", "b", "c"}, true, "c"}),
    [](const auto& p) { return std::string(p.param.label); });

}  // namespace
