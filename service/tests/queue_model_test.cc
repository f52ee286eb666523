// The queue logic and the store against a small model: random sequences
// (fixed seeds, bounded length) of requests, cancels, acks, presence
// changes, ticks, restarts, crashes and restarts of the server (which end
// sessions without an unavailable presence), and sessions that end unseen
// while the server runs (found by the liveness pings: some clients answer
// them, some never do, some refuse them). After every step each online
// agent's list, replayed from its pushes the way its plug-in holds it,
// equals the model's queues of that agent's channels, and each online
// customer resource's last status is the model's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "service/database/sqlite_store.h"
#include "service/logic/queue_logic.h"
#include "testing/model_checks.h"
#include "testing/service_test_support.h"
#include "wire/namespaces.h"
#include "wire/stanza.h"

namespace pzservice {
namespace {

using pztest::PluginView;
using pztest::ReplyOf;

constexpr Millis kGraceMs = Millis{20} * 1000;
constexpr Millis kPositionMs = 3000;
constexpr Millis kLivenessMs = 5000;

const std::vector<std::string> kCustomers = {
    "c1@example.com", "c2@example.com", "c3@example.com",
    "c4@example.com", "c5@example.com", "c6@example.com"};
const std::vector<std::string> kAgents = {"a1@example.com", "a2@example.com",
                                          "a3@example.com"};
const std::vector<std::string> kResources = {"one", "two"};
const std::vector<std::string> kChannels = {"support", "billing", "sales"};
const std::vector<std::string> kNicks = {"", "Nick One", "Nick <2>"};

LogicSettings Settings();

// The settings that a reload may bring: agents moved, a channel dropped,
// one added, a lower max_waiting, other timings.
std::vector<LogicSettings> Reloads() {
  std::vector<LogicSettings> all(4, Settings());
  all[1].channels["support"].agents = {"a1@example.com"};
  all[1].channels["billing"].agents = {"a2@example.com", "a3@example.com",
                                       "a1@example.com"};
  all[2].channels.erase("billing");
  all[2].channels["sales"].agents = {"a3@example.com", "a2@example.com"};
  all[2].channels["sales"].max_waiting = 2;
  all[3].channels["support"].agents = {"a2@example.com", "a3@example.com"};
  all[3].channels["support"].max_waiting = 1;
  all[3].channels["billing"].agents = {};
  all[3].liveness_ms = kLivenessMs * 2;
  all[3].position_update_ms = kPositionMs / 2;
  return all;
}

LogicSettings Settings() {
  LogicSettings settings;
  settings.component_jid = "queue.example.com";
  settings.channels["support"].agents = {"a1@example.com", "a2@example.com"};
  settings.channels["support"].max_waiting = 3;
  settings.channels["billing"].agents = {"a2@example.com", "a3@example.com"};
  settings.grace_ms = kGraceMs;
  settings.position_update_ms = kPositionMs;
  settings.liveness_ms = kLivenessMs;
  settings.rate_per_second = 1e6;
  settings.rate_burst = 1e6;
  return settings;
}

class ModelRun {
 public:
  // `reloads`: some steps reload the settings (see Reloads).
  ModelRun(uint32_t seed, bool reloads) : random_(seed), reloads_(reloads) {
    path_ = (std::filesystem::temp_directory_path() /
             ("pzservice_model_" + std::to_string(getpid()) + "_" +
              std::to_string(seed) + ".sqlite3"))
                .string();
    Remove();
    Open();
  }
  ~ModelRun() {
    logic_.reset();
    store_.reset();
    Remove();
  }

  void Step(int index) {
    step_ = index;
    now_ += Pick(0, 1500);
    int choice = Pick(0, 99);
    Trace("step " + std::to_string(index) + " at +" +
          std::to_string(now_ - pztest::kT0));
    if (reloads_ && Pick(0, 99) < 5) {
      Reload();
    } else if (choice < 3) {
      Restart();
    } else if (choice < 6) {
      // A crash between the commit and the pushes of one input.
      drop_pushes_ = true;
      RandomInput();
      drop_pushes_ = false;
      Restart();
    } else if (choice < 9) {
      ServerRestart();
    } else if (choice < 15) {
      Settle();
    } else if (choice < 17) {
      EndUnseen();
    } else if (choice < 19) {
      Idle();
    } else {
      RandomInput();
    }
    Check(/*exact_positions=*/false);
  }

  // A reload of the settings; now and then the service crashes between
  // its commit and its pushes, and restarts with the new settings.
  void Reload() {
    const std::vector<LogicSettings> all = Reloads();
    settings_ = all[static_cast<size_t>(Pick(0, 3))];
    Trace("reload");
    model_.Reconfigure(settings_);
    drop_pushes_ = Pick(0, 3) == 0;
    LogicSettings next = settings_;
    next.id_prefix = "ignored-";
    Apply(logic_->Reconfigure(next, now_));
    if (drop_pushes_) {
      drop_pushes_ = false;
      Restart();
    }
  }

  void Settle() {
    now_ += kPositionMs;
    Apply(logic_->Tick(now_));
    model_.Tick(now_);
    Check(/*exact_positions=*/true);
  }

  // Two liveness periods (as the settings now have them: a reload may
  // change them) pass: every session that ended unseen after answering a
  // ping is found and counts as unavailable.
  void Idle() {
    Trace("idle");
    for (int i = 0; i < 2; ++i) {
      now_ += settings_.liveness_ms;
      Apply(logic_->Tick(now_));
      model_.Tick(now_);
    }
    for (const std::string& full : unseen_) {
      EXPECT_EQ(answered_.count(full), 0u)
          << Where() << full << " stopped answering pings and stays online";
    }
    Check(/*exact_positions=*/true);
  }

 private:
  int Pick(int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random_);
  }
  template <typename T>
  const T& PickOf(const std::vector<T>& list) {
    return list[static_cast<size_t>(
        Pick(0, static_cast<int>(list.size()) - 1))];
  }
  std::string CustomerResource() {
    return PickOf(kCustomers) + "/" + PickOf(kResources);
  }
  std::string AgentResource() {
    return PickOf(kAgents) + "/" + PickOf(kResources);
  }

  void Remove() {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::error_code ignored;
      std::filesystem::remove(path_ + suffix, ignored);
    }
  }

  void Open() {
    std::string error;
    store_ = SqliteStore::Open(path_, &error);
    ASSERT_NE(store_, nullptr) << error;
    PersistedState state;
    ASSERT_TRUE(store_->Load(&state, &error)) << error;
    model_.Adopt(state);
    LogicSettings settings = settings_;
    settings.id_prefix = "run" + std::to_string(++runs_) + "-";
    logic_ = std::make_unique<QueueLogic>(settings);
    Apply(logic_->Load(state, now_));
  }

  void Restart() {
    Trace("restart");
    // Pings are not persisted: the new run has had no answers.
    answered_.clear();
    logic_.reset();
    store_.reset();
    Open();
    model_.Restarted();
  }

  // The server restarts: every session ends, and the service hears no
  // unavailable presence. Some resources are back before the service is
  // (and hear its resync), some only after it (and announce themselves
  // again), and some never; of these, half keep their program (and its
  // list) running.
  void ServerRestart() {
    Trace("server restart");
    std::vector<std::pair<std::string, std::string>> late;  // full JID, nick
    std::vector<std::string> gone;
    for (const auto& [bare, resources] : model_.online) {
      for (const auto& [full, nick] : resources) {
        // A session that ended unseen does not survive it either.
        int fate = Pick(unseen_.count(full) != 0 ? 1 : 0, 2);
        if (fate == 0) continue;
        gone.push_back(full);
        if (fate == 1) {
          late.emplace_back(full, nick);
        } else if (Pick(0, 1) == 0) {
          views_.erase(full);
        }
      }
    }
    for (const std::string& full : gone) {
      dead_.insert(full);
      unseen_.erase(full);
      answered_.erase(full);
      model_.Unavailable(full, now_);
    }
    model_.Restarted();
    Apply(logic_->Resync(now_));
    for (const auto& [full, nick] : late) {
      Trace("back: " + full);
      dead_.erase(full);
      bool newly = false;
      model_.Available(full, nick, &newly);
      Apply(logic_->HandlePresence(pztest::Available(full, nick), now_));
    }
  }

  // A session ends unseen (say, its node of a cluster dies): no unavailable
  // presence, and what is sent to it vanishes unanswered. Its program
  // starts afresh when it comes back.
  void EndUnseen() {
    std::vector<std::string> alive;
    for (const auto& [bare, resources] : model_.online) {
      for (const auto& [full, nick] : resources) {
        if (unseen_.count(full) == 0 && dead_.count(full) == 0) {
          alive.push_back(full);
        }
      }
    }
    if (alive.empty()) return;
    std::string full = PickOf(alive);
    Trace("ends unseen: " + full);
    unseen_.insert(full);
    views_.erase(full);
  }

  // How the client at `full` treats pings, fixed at first sight.
  enum class PingHabit { kAnswers, kIgnores, kRefuses };
  PingHabit HabitOf(const std::string& full) {
    auto it = habits_.find(full);
    if (it == habits_.end()) {
      it = habits_.emplace(full, static_cast<PingHabit>(Pick(0, 2))).first;
    }
    return it->second;
  }

  // The logic dropped an online resource (a ResourceDelete): only a
  // session that has ended may be dropped, and the model follows.
  void Dropped(const std::string& full) {
    auto resources = model_.online.find(full.substr(0, full.find('/')));
    if (resources == model_.online.end() ||
        resources->second.count(full) == 0) {
      return;
    }
    EXPECT_TRUE(dead_.count(full) != 0 || unseen_.count(full) != 0)
        << Where() << full << " was dropped while its session lives";
    Trace("dropped: " + full);
    unseen_.erase(full);
    answered_.erase(full);
    model_.Unavailable(full, now_);
  }

  // Commits, then delivers each stanza the way the server would: a push
  // or ping to a resource whose session has ended is answered with the
  // server's error, one to a session that ended unseen vanishes; a push
  // that arrives is answered, half the time, with a result, and a ping as
  // the client's habit is.
  void Apply(const Output& out) {
    if (trace_) {
      for (const std::string& line : pztest::Briefs(out)) {
        std::fprintf(stderr, "    %s%s\n", drop_pushes_ ? "(lost) " : "",
                     line.c_str());
      }
    }
    std::string error;
    ASSERT_EQ(store_->Commit(out.changes, &error), StoreStatus::kOk) << error;
    for (const Change& change : out.changes) {
      if (const auto* gone = std::get_if<ResourceDelete>(&change)) {
        Dropped(gone->jid);
      }
    }
    if (drop_pushes_) return;
    std::vector<pzwire::Stanza> answers;
    for (const pzwire::Stanza& stanza : out.stanzas) {
      const std::string& to = *stanza.FindAttribute("to");
      bool push = *stanza.FindAttribute("type") == "set";
      bool ping = *stanza.FindAttribute("type") == "get" &&
                  !stanza.children().empty() &&
                  stanza.children()[0].xmlns() == pzwire::kPingNs;
      if (unseen_.count(to) != 0) continue;
      if (dead_.count(to) != 0) {
        if (push || ping) answers.push_back(Bounce(stanza));
        continue;
      }
      views_[to].Apply(stanza);
      if (ping) {
        PingHabit habit = HabitOf(to);
        if (habit == PingHabit::kAnswers) {
          answered_.insert(to);
          answers.push_back(
              pztest::QueueIq(to, "result", {}, *stanza.FindAttribute("id")));
          answers.back().mutable_children().clear();
        } else if (habit == PingHabit::kRefuses) {
          answers.push_back(Bounce(stanza));
        }
      } else if (push && Pick(0, 1) == 0) {
        answers.push_back(
            pztest::QueueIq(to, "result", {}, *stanza.FindAttribute("id")));
        answers.back().mutable_children().clear();
      }
    }
    for (const pzwire::Stanza& answer : answers) {
      Trace("answer " + answer.type() + " from " + answer.from());
      Apply(logic_->HandleIq(answer, now_));
    }
  }

  // Prosody's answer to an IQ for a full JID that is not online (and a
  // client's to an IQ it does not support).
  static pzwire::Stanza Bounce(const pzwire::Stanza& push) {
    pzwire::Stanza iq("iq");
    iq.SetAttribute("from", push.to());
    iq.SetAttribute("to", push.from());
    iq.SetAttribute("type", "error");
    iq.SetAttribute("id", push.id());
    pzwire::Stanza& error = iq.AddChild(pzwire::Stanza("error"));
    error.SetAttribute("type", "cancel");
    error.AddChild(pzwire::Stanza("service-unavailable", pzwire::kStanzasNs));
    return iq;
  }

  // Inputs come from live sessions: one that ended unseen sends nothing
  // until the service has dropped it.
  void RandomInput() {
    int choice = Pick(0, 99);
    std::string id = "s" + std::to_string(step_);
    if (choice < 30) {
      std::string full = CustomerResource();
      if (unseen_.count(full) != 0) return;
      dead_.erase(full);
      const std::string& channel = PickOf(kChannels);
      std::string expect = model_.Request(full, channel, now_);
      Output out = logic_->HandleIq(pztest::RequestIq(full, channel, id), now_);
      Trace("request " + full + " " + channel);
      EXPECT_EQ(ReplyOf(out, id), expect) << Where() << "request " << full;
      Apply(out);
    } else if (choice < 45) {
      std::string full = CustomerResource();
      if (unseen_.count(full) != 0) return;
      dead_.erase(full);
      const std::string& channel = PickOf(kChannels);
      std::string expect = model_.Cancel(full, channel);
      Output out = logic_->HandleIq(pztest::CancelIq(full, channel, id), now_);
      Trace("cancel " + full + " " + channel);
      EXPECT_EQ(ReplyOf(out, id), expect) << Where() << "cancel " << full;
      Apply(out);
    } else if (choice < 60) {
      std::string full = Pick(0, 4) == 0 ? CustomerResource() : AgentResource();
      if (unseen_.count(full) != 0) return;
      dead_.erase(full);
      const std::string& client = PickOf(kCustomers);
      std::string expect = model_.Ack(full, client);
      Output out = logic_->HandleIq(pztest::AckIq(full, client, id), now_);
      Trace("ack " + full + " " + client);
      EXPECT_EQ(ReplyOf(out, id), expect) << Where() << "ack " << full;
      Apply(out);
    } else if (choice < 75) {
      std::string full = Pick(0, 1) == 0 ? CustomerResource() : AgentResource();
      if (unseen_.count(full) != 0) return;
      dead_.erase(full);
      const std::string& nick = PickOf(kNicks);
      bool newly = false;
      model_.Available(full, nick, &newly);
      Trace("available " + full + " '" + nick + "'");
      Apply(logic_->HandlePresence(pztest::Available(full, nick), now_));
    } else if (choice < 90) {
      std::string full = Pick(0, 1) == 0 ? CustomerResource() : AgentResource();
      if (unseen_.count(full) != 0) return;
      dead_.erase(full);
      model_.Unavailable(full, now_);
      answered_.erase(full);
      Trace("unavailable " + full);
      Apply(logic_->HandlePresence(pztest::Unavailable(full), now_));
      // Half the time the client program ends too: its list is gone.
      if (Pick(0, 1) == 0) views_.erase(full);
    } else {
      if (Pick(0, 3) == 0) now_ += kGraceMs;
      model_.Tick(now_);
      Trace("tick at +" + std::to_string(now_ - pztest::kT0));
      Apply(logic_->Tick(now_));
    }
  }

  void Trace(const std::string& line) {
    if (trace_) std::fprintf(stderr, "%s\n", line.c_str());
  }

  std::string Where() const {
    return "seed step " + std::to_string(step_) + ": ";
  }

  // `exact_positions`: settled, with every coalesced update sent.
  void Check(bool exact_positions) {
    for (const std::string& failure :
         pztest::ModelMismatches(model_, views_, exact_positions, unseen_)) {
      ADD_FAILURE() << Where() << failure;
    }
  }

  std::mt19937 random_;
  std::string path_;
  std::unique_ptr<SqliteStore> store_;
  std::unique_ptr<QueueLogic> logic_;
  // The settings in use: the first, or the last reload's.
  LogicSettings settings_ = Settings();
  pztest::Model model_{Settings()};
  std::map<std::string, PluginView> views_;
  // Resources whose sessions ended at a server restart and that have not
  // connected since: the server answers pushes to them with an error.
  std::set<std::string> dead_;
  // Sessions that ended unseen while the server runs: what is sent to them
  // vanishes, and the service has not dropped them yet.
  std::set<std::string> unseen_;
  // Resources that answered a ping of this run with a result since they
  // came online, as the logic counts them.
  std::set<std::string> answered_;
  std::map<std::string, PingHabit> habits_;
  Millis now_ = pztest::kT0;
  int step_ = 0;
  int runs_ = 0;
  bool drop_pushes_ = false;
  const bool reloads_;
  // PZSERVICE_MODEL_TRACE=1 writes every step and its stanzas to stderr.
  bool trace_ = std::getenv("PZSERVICE_MODEL_TRACE") != nullptr;
};

class QueueModelTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(QueueModelTest, AgentsListsAndStatusesFollowTheModel) {
  ModelRun run(GetParam(), /*reloads=*/false);
  constexpr int kSteps = 600;
  for (int i = 0; i < kSteps && !HasFailure(); ++i) run.Step(i);
  run.Settle();
}

TEST_P(QueueModelTest, ReloadsKeepThemFollowingTheModel) {
  ModelRun run(GetParam(), /*reloads=*/true);
  constexpr int kSteps = 600;
  for (int i = 0; i < kSteps && !HasFailure(); ++i) run.Step(i);
  run.Settle();
}

INSTANTIATE_TEST_SUITE_P(Seeds, QueueModelTest, ::testing::Range(1u, 41u));

}  // namespace
}  // namespace pzservice
