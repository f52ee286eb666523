// Benchmarks of the status server's renders, on a QueueLogic holding
// 100,000 customers in 10 channels (restored from rows, as at a start-up),
// and a StatusBoard fed from it with a full hour of history and acks:
//   status/update   logic.Status(20) and StatusBoard::Update: the loop
//                   thread's cost per tick (every 200 ms);
//   status/metrics  the View and the /metrics text;
//   status/json     the View with history and the /status.json text (with
//                   20 customers per channel, and the plot).
// Counters: "bytes" per render.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "service/logic/queue_logic.h"
#include "service/status/metrics.h"
#include "service/status/status_board.h"
#include "service/status/status_page.h"
#include "service/status/status_server.h"

namespace {

using pzservice::Millis;

constexpr Millis kT0 = 1714566896000;
constexpr int kChannels = 10;
constexpr int kWaiting = 100'000;

std::string ChannelName(int i) { return "channel-" + std::to_string(i); }

struct Fixture {
  Fixture() {
    pzservice::LogicSettings settings;
    settings.component_jid = "queue.example.com";
    std::vector<std::string> names;
    for (int c = 0; c < kChannels; ++c) {
      settings.channels[ChannelName(c)].agents = {"alice@example.com"};
      settings.channels[ChannelName(c)].max_waiting = kWaiting;
      names.push_back(ChannelName(c));
    }
    logic = std::make_unique<pzservice::QueueLogic>(settings);
    pzservice::PersistedState state;
    for (int i = 0; i < kWaiting; ++i) {
      pzservice::WaitingRow row;
      row.client = "customer" + std::to_string(i) + "@example.com";
      row.channel = ChannelName(i % kChannels);
      row.name = "Customer " + std::to_string(i);
      row.joined = kT0 + i;
      row.seq = i + 1;
      state.waiting.push_back(std::move(row));
    }
    logic->Restore(std::move(state), kT0 + kWaiting);
    board = std::make_unique<pzservice::StatusBoard>(names);
    // An hour of ticks, with an ack and a join every second.
    now = kT0 + kWaiting;
    for (int second = 0; second < 3600; ++second, now += 1000) {
      std::vector<pzservice::Event> events(2);
      events[0].kind = pzservice::Event::Kind::kJoin;
      events[0].channel = ChannelName(second % kChannels);
      events[1].kind = pzservice::Event::Kind::kAck;
      events[1].channel = ChannelName(second % kChannels);
      events[1].waited_ms = Millis{1000} * (second % 900);
      board->Record(events, now);
      board->RecordCommit(0.0001, nullptr);
      if (second % 10 == 0) {
        board->Update(logic->Status(pzservice::kStatusPageClients), now);
      }
    }
    board->Update(logic->Status(pzservice::kStatusPageClients), now);
  }

  std::unique_ptr<pzservice::QueueLogic> logic;
  std::unique_ptr<pzservice::StatusBoard> board;
  Millis now = 0;
};

Fixture& Shared() {
  static Fixture* fixture = new Fixture();
  return *fixture;
}

void BM_StatusUpdate(benchmark::State& state) {
  Fixture& fixture = Shared();
  for (auto _ : state) {
    fixture.board->Update(fixture.logic->Status(pzservice::kStatusPageClients),
                          fixture.now);
  }
}
BENCHMARK(BM_StatusUpdate)->Name("status/update");

void BM_StatusMetrics(benchmark::State& state) {
  Fixture& fixture = Shared();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = pzservice::RenderMetrics(fixture.board->View(false));
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StatusMetrics)->Name("status/metrics");

void BM_StatusJson(benchmark::State& state) {
  Fixture& fixture = Shared();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text =
        pzservice::RenderStatusJson(fixture.board->View(true), true, "ok");
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StatusJson)->Name("status/json");

}  // namespace
