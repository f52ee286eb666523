// Benchmarks of pzqueue-service's queue logic and store:
//   service/logic/N      requests handled per second by the logic alone,
//                        with N customers waiting;
//   service/database/N      the same, each input's changes committed to SQLite
//                        (WAL, synchronous=NORMAL) before the next;
//   service/commit/D     one commit (a join, then a cancel, in turn) with
//                        durability D (0 "process", synchronous=NORMAL;
//                        1 "power", synchronous=FULL): p50 and p99 in µs;
//   service/snapshot     building an agent's snapshot with 10,000 waiting;
//   service/memory       heap bytes per waiting customer.
// Two agent resources are online throughout, so every join and departure
// builds and records their item pushes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/heap_counter.h"
#include "bench/logic_load.h"
#include "service/database/sqlite_store.h"
#include "service/logic/queue_logic.h"
#include "wire/stanza.h"

namespace {

using pzservice::Millis;
using pzservice::Output;
using pzservice::QueueLogic;

constexpr Millis kT0 = 1714566896000;

using pzbench::LoadIq;
using pzbench::LoadSettings;

std::string Customer(int64_t i) {
  return "customer" + std::to_string(i) + "@example.com/desktop";
}

pzwire::Stanza Available(const std::string& from) {
  pzwire::Stanza presence("presence");
  presence.SetAttribute("from", from);
  return presence;
}

// A logic with `waiting` customers and the agents online; every output
// goes to `sink` (null: dropped).
std::unique_ptr<QueueLogic> Filled(int64_t waiting, Millis* now,
                                   pzservice::SqliteStore* sink) {
  auto logic = std::make_unique<QueueLogic>(LoadSettings());
  std::string error;
  auto commit = [&](const Output& out) {
    if (sink != nullptr &&
        sink->Commit(out.changes, &error) != pzservice::StoreStatus::kOk)
      std::abort();
  };
  commit(logic->HandlePresence(Available("alice@example.com/desk"), *now));
  commit(logic->HandlePresence(Available("bob@example.com/desk"), *now));
  for (int64_t i = 0; i < waiting; ++i) {
    commit(logic->HandleIq(LoadIq(Customer(i), "get", "request"), ++*now));
  }
  return logic;
}

class TempDatabase {
 public:
  TempDatabase() {
    path_ = (std::filesystem::temp_directory_path() /
             ("pzservice_bench_" + std::to_string(getpid()) + ".sqlite3"))
                .string();
    Remove();
  }
  ~TempDatabase() { Remove(); }
  const std::string& path() const { return path_; }

 private:
  void Remove() {
    for (const char* suffix : {"", "-wal", "-shm", ".lock"}) {
      std::error_code ignored;
      std::filesystem::remove(path_ + suffix, ignored);
    }
  }
  std::string path_;
};

// One iteration: a new customer joins at the end, then leaves again, so
// that the queue keeps its length. Two requests handled per iteration.
void RunJoinsAndCancels(benchmark::State& state,
                        pzservice::SqliteStore* store) {
  int64_t waiting = state.range(0);
  Millis now = kT0;
  std::unique_ptr<QueueLogic> logic = Filled(waiting, &now, store);
  std::string error;
  int64_t next = waiting;
  for (auto _ : state) {
    std::string from = Customer(next++);
    Output joined = logic->HandleIq(LoadIq(from, "get", "request"), ++now);
    if (store != nullptr &&
        store->Commit(joined.changes, &error) != pzservice::StoreStatus::kOk) {
      state.SkipWithError(error.c_str());
      break;
    }
    Output left = logic->HandleIq(LoadIq(from, "set", "cancel"), ++now);
    if (store != nullptr &&
        store->Commit(left.changes, &error) != pzservice::StoreStatus::kOk) {
      state.SkipWithError(error.c_str());
      break;
    }
    benchmark::DoNotOptimize(joined.stanzas.data());
    benchmark::DoNotOptimize(left.stanzas.data());
  }
  state.SetItemsProcessed(2 * state.iterations());
  state.counters["waiting"] = static_cast<double>(logic->WaitingCount());
}

void BM_LogicRequests(benchmark::State& state) {
  RunJoinsAndCancels(state, nullptr);
}
BENCHMARK(BM_LogicRequests)
    ->Name("service/logic")
    ->Arg(10)
    ->Arg(1000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);

void BM_StoreRequests(benchmark::State& state) {
  TempDatabase database;
  std::string error;
  auto store = pzservice::SqliteStore::Open(database.path(), &error);
  if (store == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  RunJoinsAndCancels(state, store.get());
}
BENCHMARK(BM_StoreRequests)
    ->Name("service/database")
    ->Arg(10)
    ->Arg(1000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);

// Each commit timed alone, with 1,000 waiting; the logic runs outside.
void BM_Commit(benchmark::State& state) {
  TempDatabase database;
  std::string error;
  auto store = pzservice::SqliteStore::Open(
      database.path(),
      state.range(0) == 0 ? pzservice::Durability::kProcess
                          : pzservice::Durability::kPower,
      &error);
  if (store == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  Millis now = kT0;
  std::unique_ptr<QueueLogic> logic = Filled(1000, &now, store.get());
  std::vector<double> micros;
  int64_t next = 1000;
  bool join = true;
  std::string from;
  for (auto _ : state) {
    if (join) from = Customer(next++);
    Output out = logic->HandleIq(
        LoadIq(from, join ? "get" : "set", join ? "request" : "cancel"), ++now);
    join = !join;
    auto start = std::chrono::steady_clock::now();
    bool ok = store->Commit(out.changes, &error) == pzservice::StoreStatus::kOk;
    auto end = std::chrono::steady_clock::now();
    if (!ok) {
      state.SkipWithError(error.c_str());
      break;
    }
    double seconds = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(seconds);
    micros.push_back(seconds * 1e6);
  }
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}
BENCHMARK(BM_Commit)
    ->Name("service/commit")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// An agent resource comes online and gets every waiting customer; it goes
// away again outside the timing.
void BM_Snapshot(benchmark::State& state) {
  Millis now = kT0;
  std::unique_ptr<QueueLogic> logic = Filled(state.range(0), &now, nullptr);
  size_t stanzas = 0;
  for (auto _ : state) {
    Output out =
        logic->HandlePresence(Available("alice@example.com/phone"), ++now);
    stanzas = out.stanzas.size();
    state.PauseTiming();
    pzwire::Stanza gone = Available("alice@example.com/phone");
    gone.SetAttribute("type", "unavailable");
    logic->HandlePresence(gone, ++now);
    state.ResumeTiming();
  }
  state.counters["stanzas"] = static_cast<double>(stanzas);
}
BENCHMARK(BM_Snapshot)
    ->Name("service/snapshot")
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);

// Heap held per waiting customer: the queue entry, and with agents online
// what each of their two resources was shown.
void BM_Memory(benchmark::State& state) {
  if (!pzbench::HeapCount::Supported()) {
    state.SkipWithError("heap counting needs glibc");
    return;
  }
  const int64_t waiting = state.range(0);
  double per_customer = 0;
  for (auto _ : state) {
    Millis now = kT0;
    auto logic = std::make_unique<QueueLogic>(LoadSettings());
    if (state.range(1) != 0) {
      logic->HandlePresence(Available("alice@example.com/desk"), now);
      logic->HandlePresence(Available("bob@example.com/desk"), now);
    }
    int64_t before;
    int64_t after;
    {
      pzbench::HeapCount count;
      for (int64_t i = 0; i < waiting; ++i) {
        logic->HandleIq(LoadIq(Customer(i), "get", "request"), ++now);
      }
      after = count.current_bytes();
      before = 0;
    }
    per_customer =
        static_cast<double>(after - before) / static_cast<double>(waiting);
  }
  state.counters["bytes_per_waiting"] = per_customer;
}
BENCHMARK(BM_Memory)
    ->Name("service/memory")
    ->ArgNames({"waiting", "agents_online"})
    ->Args({10000, 0})
    ->Args({10000, 2})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
