// The waiting list on its own, the count, and the request path.
//
//   store/update/N   AddOrUpdateEntry rewriting an entry of a list of N, each
//                    entry in turn, so the scan runs half the list on average;
//   store/append/N   AddOrUpdateEntry appending to a list of N;
//   store/remove/N   RemoveEntry of the first entry of a list of N, which
//                    scans least and moves every other entry; any position
//                    costs about the same, a scan to it plus the moves after.
//   Append and remove are timed alone; the step that brings the list back to
//   N entries (removing the appended entry, appending the removed one) runs
//   outside the timed part. The list's events go to a sink that does nothing.
//
//   count/uncontended      GetQueueCount on the loaded plug-in;
//   count/while_locked     the same while another thread is inside an entry
//                          event, and so holds StoreLock;
//   request/RequestQueue   RequestQueue on the loaded plug-in: the task, the
//                          parameter map and WireHub's stanza are built, and
//                          the outbound sink does nothing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_host.h"
#include "bench/push_texts.h"
#include "queue/queue_store.h"

namespace pzbench {
namespace {

using Clock = std::chrono::steady_clock;

// Raises the store's events through PZCommon, as the service does, with no
// core.
class HostNotifier final : public pzqueue::QueueStore::Notifier {
 public:
  void NotifyStoreEvent(uint32_t event_id, QueueRecord* record) override {
    RNVFunction::NotifyEvent(nullptr, event_id, record, nullptr, 1);
  }
};
HostNotifier g_notifier;

const std::string kName = "Visitor 42";
const std::string kGroup = "billing-support";
const std::string kTime = "2026-12-22T17:42:05Z";

std::vector<std::string> FillStore(pzqueue::QueueStore* store, int entries) {
  std::vector<std::string> clients;
  for (int i = 0; i < entries; ++i) {
    clients.push_back(PrefillClient(i));
    store->AddOrUpdateEntry(clients.back(), kName, kGroup, kTime);
  }
  return clients;
}

void BM_StoreUpdate(benchmark::State& state) {
  BenchHost::Get();  // installs the event sink
  pzqueue::QueueStore store(g_notifier);
  std::vector<std::string> clients =
      FillStore(&store, static_cast<int>(state.range(0)));
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        store.AddOrUpdateEntry(clients[next], kName, kGroup, kTime));
    if (++next == clients.size()) next = 0;
  }
}

void BM_StoreAppend(benchmark::State& state) {
  BenchHost::Get();
  pzqueue::QueueStore store(g_notifier);
  FillStore(&store, static_cast<int>(state.range(0)));
  const std::string fresh = "visitor-new@example.net/web";
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    benchmark::DoNotOptimize(
        store.AddOrUpdateEntry(fresh, kName, kGroup, kTime));
    Clock::time_point end = Clock::now();
    store.RemoveEntry(fresh);
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
}

void BM_StoreRemove(benchmark::State& state) {
  BenchHost::Get();
  pzqueue::QueueStore store(g_notifier);
  std::vector<std::string> clients =
      FillStore(&store, static_cast<int>(state.range(0)));
  // The list holds clients[first], clients[first + 1], ... wrapping round.
  size_t first = 0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    store.RemoveEntry(clients[first]);
    Clock::time_point end = Clock::now();
    store.AddOrUpdateEntry(clients[first], kName, kGroup, kTime);
    if (++first == clients.size()) first = 0;
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
}

void BM_CountUncontended(benchmark::State& state) {
  BenchHost& host = BenchHost::Get();
  host.Start();
  host.Push(PrefillPush(100));
  IPZQueue* queue = host.queue();
  for (auto _ : state) benchmark::DoNotOptimize(queue->GetQueueCount());
  host.Stop();
}

void BM_CountWhileLocked(benchmark::State& state) {
  BenchHost& host = BenchHost::Get();
  host.Start();
  host.Push(PrefillPush(100));
  IPZQueue* queue = host.queue();
  host.HoldNextEntryEvent();
  std::thread pusher([&host] { host.Push(ItemPushes(1).add); });
  host.WaitUntilHeld();  // the pusher is inside 1251, holding StoreLock
  for (auto _ : state) benchmark::DoNotOptimize(queue->GetQueueCount());
  if (queue->GetQueueCount() != 101)
    state.SkipWithError("count missed the add");
  host.ReleaseHeldEvent();
  pusher.join();
  host.Stop();
}

void BM_RequestQueue(benchmark::State& state) {
  BenchHost& host = BenchHost::Get();
  host.Start();
  IPZQueue* queue = host.queue();
  for (auto _ : state)
    benchmark::DoNotOptimize(queue->RequestQueue("support-7"));
  host.Stop();
}

BENCHMARK(BM_StoreUpdate)
    ->Name("store/update")
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000);
BENCHMARK(BM_StoreAppend)
    ->Name("store/append")
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->UseManualTime();
BENCHMARK(BM_StoreRemove)
    ->Name("store/remove")
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->UseManualTime();
BENCHMARK(BM_CountUncontended)->Name("count/uncontended");
BENCHMARK(BM_CountWhileLocked)->Name("count/while_locked");
BENCHMARK(BM_RequestQueue)->Name("request/RequestQueue");

}  // namespace
}  // namespace pzbench
