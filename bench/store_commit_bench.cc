// Commit throughput of the two store back ends, the way the service's
// store thread commits: the changes of several inputs (joins and cancels
// of the queue logic, with 1,000 waiting and two agents online) in one
// Commit.
//   store/commit/B/N   B 0: SQLite (WAL, synchronous=NORMAL), 1: PostgreSQL
//                      (a server of the benchmark's own on loopback, fsync
//                      and synchronous_commit on); N inputs per commit.
// Reports changes_per_second and inputs_per_second over the commits' own
// time (the logic runs outside it). The PostgreSQL cases are skipped when
// PostgreSQL is not installed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/logic_load.h"
#include "service/database/store.h"
#include "service/logic/queue_logic.h"
#include "testing/postgres_server.h"
#include "testing/xmpp_server.h"
#include "wire/stanza.h"

namespace {

using pzservice::Change;
using pzservice::Millis;
using pzservice::Output;
using pzservice::QueueLogic;

constexpr Millis kT0 = 1714566896000;
constexpr int kWaiting = 1000;

using pzbench::LoadIq;
using pzbench::LoadSettings;

pzwire::Stanza Available(const std::string& from) {
  pzwire::Stanza presence("presence");
  presence.SetAttribute("from", from);
  presence.SetAttribute("to", "queue.example.com");
  return presence;
}

std::string Customer(int64_t i) {
  return "customer" + std::to_string(i) + "@example.com/phone";
}

void Append(const Output& out, std::vector<Change>* batch) {
  batch->insert(batch->end(), out.changes.begin(), out.changes.end());
}

// The benchmark's own PostgreSQL, started at its first use and stopped at
// the program's end; null (with why) when it cannot be.
pztest::PostgresServer* Server(std::string* error) {
  static std::string start_error;
  static std::unique_ptr<pztest::PostgresServer> server =
      pztest::PostgresServer::Start({}, &start_error);
  *error = start_error;
  return server.get();
}

std::unique_ptr<pzservice::Store> OpenBackEnd(bool postgres,
                                              std::string* folder,
                                              std::string* error) {
  pzservice::StoreOptions options;
  if (postgres) {
    pztest::PostgresServer* server = Server(error);
    if (server == nullptr) return nullptr;
    static int databases = 0;
    std::string name = "bench" + std::to_string(++databases);
    if (!server->Sql("CREATE DATABASE " + name, nullptr, error, "postgres")) {
      return nullptr;
    }
    options.database = server->uri(name);
    options.password = server->password();
  } else {
    *folder = pztest::MakeTempFolder("pzservice_store_bench_");
    options.database = *folder + "/queue.sqlite3";
  }
  options.holder = "bench";
  // The service's store thread renews the lease between commits; here it
  // simply lasts the whole run.
  options.lease_ms = Millis{3600} * 1000;
  std::unique_ptr<pzservice::Store> store =
      pzservice::OpenStore(options, error);
  pzservice::LeaseGrant grant;
  if (store != nullptr &&
      store->TryTakeLease(&grant, error) != pzservice::StoreStatus::kOk) {
    return nullptr;
  }
  return store;
}

void BM_StoreCommit(benchmark::State& state) {
  const bool postgres = state.range(0) == 1;
  const int64_t inputs = state.range(1);
  if (postgres && !pztest::PostgresServer::Available()) {
    state.SkipWithError("PostgreSQL 15 is not installed");
    return;
  }
  std::string folder, error;
  std::unique_ptr<pzservice::Store> store =
      OpenBackEnd(postgres, &folder, &error);
  if (store == nullptr) {
    state.SkipWithError(error.c_str());
    pztest::RemoveFolder(folder);
    return;
  }
  QueueLogic logic(LoadSettings());
  Millis now = kT0;
  std::vector<Change> batch;
  Append(logic.HandlePresence(Available("alice@example.com/desk"), now),
         &batch);
  Append(logic.HandlePresence(Available("bob@example.com/desk"), now), &batch);
  for (int i = 0; i < kWaiting; ++i) {
    Append(logic.HandleIq(LoadIq(Customer(i), "get", "request"), ++now),
           &batch);
  }
  if (store->Commit(batch, &error) != pzservice::StoreStatus::kOk) {
    state.SkipWithError(error.c_str());
    return;
  }
  int64_t next = kWaiting;
  int64_t changes = 0;
  bool join = true;
  for (auto _ : state) {
    // Each input a join of a new customer or the cancel of the last one.
    batch.clear();
    for (int64_t i = 0; i < inputs; ++i) {
      if (join) ++next;
      Append(logic.HandleIq(LoadIq(Customer(next), join ? "get" : "set",
                                   join ? "request" : "cancel"),
                            ++now),
             &batch);
      join = !join;
    }
    auto start = std::chrono::steady_clock::now();
    bool ok = store->Commit(batch, &error) == pzservice::StoreStatus::kOk;
    auto end = std::chrono::steady_clock::now();
    if (!ok) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    changes += static_cast<int64_t>(batch.size());
  }
  state.counters["changes_per_second"] = benchmark::Counter(
      static_cast<double>(changes), benchmark::Counter::kIsRate);
  state.counters["inputs_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * inputs),
                         benchmark::Counter::kIsRate);
  state.counters["changes_per_commit"] =
      state.iterations() == 0 ? 0
                              : static_cast<double>(changes) /
                                    static_cast<double>(state.iterations());
  store.reset();
  pztest::RemoveFolder(folder);
}
BENCHMARK(BM_StoreCommit)
    ->Name("store/commit")
    ->ArgsProduct({{0, 1}, {1, 10, 30}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
