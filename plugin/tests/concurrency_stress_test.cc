// Several delivery threads push interleaved item streams for overlapping
// clients while host threads count and send requests. Every event must
// agree with the count, and the events, replayed in the order in which they
// were raised, must describe exactly the waiting list that is left: nothing
// lost, nothing doubled. Counts are small so that the test also runs under
// ThreadSanitizer; nothing here depends on timing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_host.h"

namespace pztest {
namespace {

constexpr int kDeliveryThreads = 4;
constexpr int kPushesPerThread = 60;
constexpr int kItemsPerPush = 4;
constexpr int kClients = 6;
constexpr int kHostThreads = 2;

std::string ClientName(int i) { return "client" + std::to_string(i); }

// The items of push `push` of delivery thread `thread`: a request whose
// name tags it uniquely, then removals, chosen so that clients overlap
// between threads.
std::string PushText(int thread, int push) {
  std::string items;
  for (int k = 0; k < kItemsPerPush; ++k) {
    const int client = (thread + push * 3 + k * 5) % kClients;
    const int kind = (push + k + thread) % 4;
    const char* act = kind == 0 ? "cancel" : kind == 1 ? "acked" : "request";
    items += "<item act='" + std::string(act) + "' client='" +
             ClientName(client) + "' name='t" + std::to_string(thread) + "p" +
             std::to_string(push) + "k" + std::to_string(k) + "' group='g" +
             std::to_string(thread) + "' time='" + std::to_string(push) + "'/>";
  }
  return "<iq xmlns='jabber:client' type='set'><pz xmlns='pz:queue'>" + items +
         "</pz></iq>";
}

bool IsRequest(int thread, int push, int k) {
  return (push + k + thread) % 4 >= 2;
}

class ConcurrencyStressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(host_.Startup(), 0);
    queue_ = host_.queue();
    ASSERT_NE(queue_, nullptr);
    // Entry events are raised under the store's lock, one at a time, so
    // this hook runs serialised for them.
    host_.SetEventHook([this](const SeenEvent& event) {
      std::lock_guard<std::mutex> lock(mutex_);
      const int delta = event.id == QUEUE_EVENT_ITEM_ADDED     ? 1
                        : event.id == QUEUE_EVENT_ITEM_REMOVED ? -1
                                                               : 0;
      if (event.id != QUEUE_EVENT_STATUS) {
        if (event.count != last_count_ + delta) ++count_mismatches_;
        last_count_ = event.count;
      }
    });
  }

  TestHost host_;
  IPZQueue* queue_ = nullptr;
  std::mutex mutex_;
  int last_count_ = 0;        // guarded by mutex_
  int count_mismatches_ = 0;  // guarded by mutex_
};

TEST_F(ConcurrencyStressTest, EventsAgreeWithTheCountAndTheListLeft) {
  std::vector<std::unique_ptr<pzhost::wirehub::DeliveryThread>> hubs;
  hubs.reserve(kDeliveryThreads);
  for (int t = 0; t < kDeliveryThreads; ++t) {
    hubs.push_back(std::make_unique<pzhost::wirehub::DeliveryThread>());
  }
  std::atomic<bool> pushing{true};
  std::atomic<int> bad_results{0};
  std::vector<std::thread> threads;
  threads.reserve(kDeliveryThreads);
  for (int t = 0; t < kDeliveryThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int p = 0; p < kPushesPerThread; ++p) {
        const std::string text = PushText(t, p);
        if (hubs[t]->Deliver(0, 0, 25, text.c_str()) != 0)
          bad_results.fetch_add(1);
      }
    });
  }
  std::vector<std::thread> host_threads;
  host_threads.reserve(kHostThreads);
  for (int h = 0; h < kHostThreads; ++h) {
    host_threads.emplace_back([&, h] {
      int rounds = 0;
      while (pushing.load() || rounds < 10) {
        const int count = queue_->GetQueueCount();
        if (count < 0 || count > kClients) bad_results.fetch_add(1);
        const std::string channel = "c" + std::to_string(h);
        queue_->RequestQueue(channel.c_str());
        queue_->CancelQueue(channel.c_str());
        queue_->AckClient(channel.c_str());
        ++rounds;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  pushing.store(false);
  for (std::thread& thread : host_threads) thread.join();
  hubs.clear();

  EXPECT_EQ(bad_results.load(), 0);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(count_mismatches_, 0);
  }

  // Replay the events in the order raised against a sequential model.
  std::vector<QueueRecord> model;
  std::map<std::string, int> request_events;  // by the request's unique name
  int inconsistent = 0;
  for (const SeenEvent& event : host_.events()) {
    auto it = std::find_if(
        model.begin(), model.end(),
        [&](const QueueRecord& r) { return r.Client == event.record.Client; });
    switch (event.id) {
      case QUEUE_EVENT_ITEM_ADDED:
        if (it != model.end()) ++inconsistent;
        model.push_back(event.record);
        ++request_events[event.record.Name];
        break;
      case QUEUE_EVENT_ITEM_UPDATED:
        if (it == model.end()) {
          ++inconsistent;
        } else {
          *it = event.record;
        }
        ++request_events[event.record.Name];
        break;
      case QUEUE_EVENT_ITEM_REMOVED:
        if (it == model.end() || it->Name != event.record.Name ||
            it->Group != event.record.Group || it->Time != event.record.Time) {
          ++inconsistent;
        } else {
          model.erase(it);
        }
        break;
      default:
        ++inconsistent;
    }
  }
  EXPECT_EQ(inconsistent, 0);

  // Every request item raised exactly one event, and no other did.
  int requests = 0;
  for (int t = 0; t < kDeliveryThreads; ++t) {
    for (int p = 0; p < kPushesPerThread; ++p) {
      for (int k = 0; k < kItemsPerPush; ++k) {
        if (!IsRequest(t, p, k)) continue;
        ++requests;
        const std::string name = "t" + std::to_string(t) + "p" +
                                 std::to_string(p) + "k" + std::to_string(k);
        EXPECT_EQ(request_events[name], 1) << name;
      }
    }
  }
  EXPECT_EQ(request_events.size(), static_cast<size_t>(requests));

  // The list that is left is the model's, entry for entry and in order:
  // empty it one client at a time and compare what each removal reports.
  EXPECT_EQ(queue_->GetQueueCount(), static_cast<int>(model.size()));
  host_.ClearTrace();
  for (const QueueRecord& expected : model) {
    ASSERT_EQ(
        host_.Push("<iq xmlns='jabber:client' type='set'><pz xmlns='pz:queue'>"
                   "<item act='cancel' client='" +
                   expected.Client + "'/></pz></iq>"),
        0);
  }
  std::vector<SeenEvent> removals = host_.events();
  ASSERT_EQ(removals.size(), model.size());
  for (size_t i = 0; i < model.size(); ++i) {
    EXPECT_EQ(removals[i].record.Client, model[i].Client);
    EXPECT_EQ(removals[i].record.Name, model[i].Name);
    EXPECT_EQ(removals[i].count, static_cast<int>(model.size() - i - 1));
  }
}

// Start and stop again and again while pushes are in flight on several
// delivery threads: nothing hangs, nothing crashes, and each new service
// starts empty.
TEST(StartStopStressTest, CyclesWhileDeliveriesAreInFlight) {
  TestHost host;
  constexpr int kCycles = 30;
  std::atomic<bool> cycling{true};
  std::atomic<int> bad_results{0};
  std::vector<std::thread> threads;
  threads.reserve(kDeliveryThreads);
  for (int t = 0; t < kDeliveryThreads; ++t) {
    threads.emplace_back([&, t] {
      pzhost::wirehub::DeliveryThread hub;
      int p = 0;
      while (cycling.load() || p < 10) {
        const std::string text = PushText(t, p++ % kPushesPerThread);
        std::optional<int32_t> result = hub.Deliver(0, 0, 25, text.c_str());
        // No listener between a stop and the next start; otherwise a push.
        if (result.has_value() && *result != 0) bad_results.fetch_add(1);
      }
    });
  }
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    ASSERT_EQ(host.Startup(), 0);
    ASSERT_EQ(host.Shutdown(), 0);
  }
  cycling.store(false);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(bad_results.load(), 0);
  EXPECT_EQ(pzhost::pzcommon::LiveBaseThreadCount(), 0);

  host.ClearTrace();
  ASSERT_EQ(host.Startup(), 0);
  EXPECT_EQ(host.queue()->GetQueueCount(), 0);
  host.Shutdown();
}

}  // namespace
}  // namespace pztest
