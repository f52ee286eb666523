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

#include "service/logic/queue_logic.h"
#include "service/store/store.h"
#include "service/tests/service_test_support.h"

namespace pzservice {
namespace {

using testing::PluginView;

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

std::string Bare(const std::string& full) {
  return full.substr(0, full.find('/'));
}

std::string Local(const std::string& bare) {
  return bare.substr(0, bare.find('@'));
}

// What the service should hold, kept the simple way.
struct Model {
  LogicSettings settings = Settings();
  std::map<std::string, std::vector<std::string>> queues;  // channel -> clients
  std::map<std::string, std::string> channel_of;           // waiting client
  std::map<std::string, std::string> name_of;
  std::map<std::string, Millis> joined;
  std::map<std::string, Millis> leave_at;
  std::map<std::string, std::map<std::string, std::string>> online;
  // The status each customer resource must have heard last.
  std::map<std::string, std::string> status;

  bool IsAgent(const std::string& bare) const {
    for (const auto& [name, channel] : settings.channels) {
      for (const std::string& agent : channel.agents) {
        if (agent == bare) return true;
      }
    }
    return false;
  }
  std::vector<std::string> ChannelsOf(const std::string& agent) const {
    std::vector<std::string> result;
    for (const auto& [name, channel] : settings.channels) {
      for (const std::string& a : channel.agents) {
        if (a == agent) result.push_back(name);
      }
    }
    return result;
  }
  bool Online(const std::string& bare) const {
    auto it = online.find(bare);
    return it != online.end() && !it->second.empty();
  }
  void TellCustomer(const std::string& bare, const std::string& also,
                    const std::string& act) {
    if (!also.empty()) status[also] = act;
    auto it = online.find(bare);
    if (it == online.end()) return;
    for (const auto& [full, nick] : it->second) status[full] = act;
  }
  void Depart(const std::string& client) {
    auto& queue = queues[channel_of.at(client)];
    queue.erase(std::find(queue.begin(), queue.end(), client));
    channel_of.erase(client);
    name_of.erase(client);
    joined.erase(client);
    leave_at.erase(client);
  }
  std::string NameFor(const std::string& full) const {
    std::string bare = Bare(full);
    auto it = online.find(bare);
    if (it != online.end()) {
      auto own = it->second.find(full);
      if (own != it->second.end() && !own->second.empty()) return own->second;
      for (const auto& [f, nick] : it->second) {
        if (!nick.empty()) return nick;
      }
    }
    return Local(bare);
  }
  size_t Position(const std::string& client) const {
    const auto& queue = queues.at(channel_of.at(client));
    return static_cast<size_t>(std::find(queue.begin(), queue.end(), client) -
                               queue.begin()) +
           1;
  }

  // Each returns the expected reply: "result" or the error condition.
  std::string Request(const std::string& full, const std::string& channel,
                      Millis now) {
    if (settings.channels.count(channel) == 0) return "item-not-found";
    std::string client = Bare(full);
    auto waiting = channel_of.find(client);
    if (waiting != channel_of.end() && waiting->second == channel) {
      leave_at.erase(client);
      TellCustomer(client, full, "hold");
      return "result";
    }
    if (queues[channel].size() >= settings.channels.at(channel).max_waiting) {
      return "resource-constraint";
    }
    if (waiting != channel_of.end()) Depart(client);
    queues[channel].push_back(client);
    channel_of[client] = channel;
    name_of[client] = NameFor(full);
    joined[client] = now;
    TellCustomer(client, full, "hold");
    return "result";
  }
  std::string Cancel(const std::string& full, const std::string& channel) {
    if (settings.channels.count(channel) == 0) return "item-not-found";
    std::string client = Bare(full);
    auto waiting = channel_of.find(client);
    if (waiting != channel_of.end() && waiting->second != channel) {
      TellCustomer(client, full, "hold");
      return "result";
    }
    if (waiting != channel_of.end()) Depart(client);
    TellCustomer(client, full, "none");
    return "result";
  }
  std::string Ack(const std::string& full, const std::string& client) {
    std::string agent = Bare(full);
    if (!IsAgent(agent)) return "forbidden";
    auto waiting = channel_of.find(client);
    if (waiting == channel_of.end()) return "item-not-found";
    std::vector<std::string> mine = ChannelsOf(agent);
    if (std::find(mine.begin(), mine.end(), waiting->second) == mine.end()) {
      return "item-not-found";
    }
    Depart(client);
    TellCustomer(client, std::string(), "ack");
    return "result";
  }
  void Available(const std::string& full, const std::string& nick,
                 bool* newly) {
    std::string bare = Bare(full);
    *newly = online[bare].count(full) == 0;
    online[bare][full] = nick;
    if (channel_of.count(bare) != 0) {
      leave_at.erase(bare);
      if (!nick.empty()) name_of[bare] = nick;
      if (*newly) status[full] = "hold";
    } else if (*newly && !IsAgent(bare)) {
      status[full] = "none";
    }
  }
  void Unavailable(const std::string& full, Millis now) {
    std::string bare = Bare(full);
    auto it = online.find(bare);
    if (it == online.end() || it->second.erase(full) == 0) return;
    if (!it->second.empty()) return;
    online.erase(it);
    if (channel_of.count(bare) != 0 && leave_at.count(bare) == 0) {
      leave_at[bare] = now + settings.grace_ms;
    }
  }
  void Tick(Millis now) {
    std::vector<std::string> gone;
    for (const auto& [client, at] : leave_at) {
      if (at <= now) gone.push_back(client);
    }
    for (const std::string& client : gone) Depart(client);
  }
  // After a restart: nick changes not yet passed on may be lost, so the
  // names and nicks are the persisted ones.
  void Adopt(const PersistedState& state) {
    for (const WaitingRow& row : state.waiting) {
      if (name_of.count(row.client) != 0) name_of[row.client] = row.name;
    }
    for (const ResourceRow& row : state.resources) {
      auto it = online.find(Bare(row.jid));
      if (it == online.end()) continue;
      auto resource = it->second.find(row.jid);
      if (resource != it->second.end()) resource->second = row.nick;
    }
  }
  void Restarted() {
    for (const auto& [bare, resources] : online) {
      if (IsAgent(bare)) continue;
      for (const auto& [full, nick] : resources) {
        status[full] = channel_of.count(bare) != 0 ? "hold" : "none";
      }
    }
  }
};

std::string ReplyOf(const Output& out, const std::string& id) {
  for (const Element& stanza : out.stanzas) {
    const std::string* stanza_id = stanza.Attribute("id");
    if (stanza_id == nullptr || *stanza_id != id) continue;
    const std::string& type = *stanza.Attribute("type");
    if (type == "result") return "result";
    if (type == "error") return stanza.children.at(0).children.at(0).name;
  }
  return "(no reply)";
}

class ModelRun {
 public:
  explicit ModelRun(uint32_t seed) : random_(seed) {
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
          std::to_string(now_ - testing::kT0));
    if (choice < 3) {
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

  void Settle() {
    now_ += kPositionMs;
    Apply(logic_->Tick(now_));
    model_.Tick(now_);
    Check(/*exact_positions=*/true);
  }

  // Two liveness periods pass: every session that ended unseen after
  // answering a ping is found and counts as unavailable.
  void Idle() {
    Trace("idle");
    for (int i = 0; i < 2; ++i) {
      now_ += kLivenessMs;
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
    store_ = Store::Open(path_, &error);
    ASSERT_NE(store_, nullptr) << error;
    PersistedState state;
    ASSERT_TRUE(store_->Load(&state, &error)) << error;
    model_.Adopt(state);
    LogicSettings settings = Settings();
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
      Apply(logic_->HandlePresence(testing::Available(full, nick), now_));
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
    if (!model_.Online(Bare(full)) ||
        model_.online.at(Bare(full)).count(full) == 0) {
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
      for (const std::string& line : testing::Briefs(out)) {
        std::fprintf(stderr, "    %s%s\n", drop_pushes_ ? "(lost) " : "",
                     line.c_str());
      }
    }
    std::string error;
    ASSERT_TRUE(store_->Commit(out.changes, &error)) << error;
    for (const Change& change : out.changes) {
      if (const auto* gone = std::get_if<ResourceDelete>(&change)) {
        Dropped(gone->jid);
      }
    }
    if (drop_pushes_) return;
    std::vector<InboundIq> answers;
    for (const Element& stanza : out.stanzas) {
      const std::string& to = *stanza.Attribute("to");
      bool push = *stanza.Attribute("type") == "set";
      bool ping = *stanza.Attribute("type") == "get" &&
                  !stanza.children.empty() && stanza.children[0].ns == kPingNs;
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
              testing::QueueIq(to, "result", {}, *stanza.Attribute("id")));
          answers.back().payload.reset();
        } else if (habit == PingHabit::kRefuses) {
          answers.push_back(Bounce(stanza));
        }
      } else if (push && Pick(0, 1) == 0) {
        answers.push_back(
            testing::QueueIq(to, "result", {}, *stanza.Attribute("id")));
        answers.back().payload.reset();
      }
    }
    for (const InboundIq& answer : answers) {
      Trace("answer " + answer.type + " from " + answer.from);
      Apply(logic_->HandleIq(answer, now_));
    }
  }

  // Prosody's answer to an IQ for a full JID that is not online (and a
  // client's to an IQ it does not support).
  static InboundIq Bounce(const Element& push) {
    InboundIq iq;
    iq.from = *push.Attribute("to");
    iq.to = *push.Attribute("from");
    iq.type = "error";
    iq.id = *push.Attribute("id");
    Element error;
    error.name = "error";
    error.attributes.emplace_back("type", "cancel");
    Element condition;
    condition.name = "service-unavailable";
    condition.ns = kStanzaErrorNs;
    error.children.push_back(std::move(condition));
    iq.payload = std::move(error);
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
      Output out =
          logic_->HandleIq(testing::RequestIq(full, channel, id), now_);
      Trace("request " + full + " " + channel);
      EXPECT_EQ(ReplyOf(out, id), expect) << Where() << "request " << full;
      Apply(out);
    } else if (choice < 45) {
      std::string full = CustomerResource();
      if (unseen_.count(full) != 0) return;
      dead_.erase(full);
      const std::string& channel = PickOf(kChannels);
      std::string expect = model_.Cancel(full, channel);
      Output out = logic_->HandleIq(testing::CancelIq(full, channel, id), now_);
      Trace("cancel " + full + " " + channel);
      EXPECT_EQ(ReplyOf(out, id), expect) << Where() << "cancel " << full;
      Apply(out);
    } else if (choice < 60) {
      std::string full = Pick(0, 4) == 0 ? CustomerResource() : AgentResource();
      if (unseen_.count(full) != 0) return;
      dead_.erase(full);
      const std::string& client = PickOf(kCustomers);
      std::string expect = model_.Ack(full, client);
      Output out = logic_->HandleIq(testing::AckIq(full, client, id), now_);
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
      Apply(logic_->HandlePresence(testing::Available(full, nick), now_));
    } else if (choice < 90) {
      std::string full = Pick(0, 1) == 0 ? CustomerResource() : AgentResource();
      if (unseen_.count(full) != 0) return;
      dead_.erase(full);
      model_.Unavailable(full, now_);
      answered_.erase(full);
      Trace("unavailable " + full);
      Apply(logic_->HandlePresence(testing::Unavailable(full), now_));
      // Half the time the client program ends too: its list is gone.
      if (Pick(0, 1) == 0) views_.erase(full);
    } else {
      if (Pick(0, 3) == 0) now_ += kGraceMs;
      model_.Tick(now_);
      Trace("tick at +" + std::to_string(now_ - testing::kT0));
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
    for (const auto& [bare, resources] : model_.online) {
      for (const auto& [full, nick] : resources) {
        if (unseen_.count(full) != 0) continue;  // receives nothing
        PluginView& view = views_[full];
        if (model_.IsAgent(bare)) {
          CheckAgent(bare, full, view, exact_positions);
        } else {
          CheckCustomer(bare, full, view, exact_positions);
        }
      }
    }
  }

  // Nick changes are coalesced like position updates: names are exact
  // once settled.
  void CheckAgent(const std::string& bare, const std::string& full,
                  const PluginView& view, bool settled) {
    std::vector<std::string> mine = model_.ChannelsOf(bare);
    size_t expected_total = 0;
    for (const std::string& channel : mine) {
      std::vector<std::string> seen;
      for (const PluginView::Entry& entry : view.list) {
        if (entry.group != channel) continue;
        seen.push_back(entry.client);
        if (settled) {
          EXPECT_EQ(entry.name, model_.name_of[entry.client])
              << Where() << full << " entry " << entry.client;
        }
        if (model_.joined.count(entry.client) != 0) {
          EXPECT_EQ(entry.time, FormatUtc(model_.joined[entry.client]))
              << Where() << full << " entry " << entry.client;
        }
      }
      EXPECT_EQ(seen, model_.queues[channel])
          << Where() << full << " channel " << channel;
      expected_total += model_.queues[channel].size();
    }
    EXPECT_EQ(view.list.size(), expected_total)
        << Where() << full << " holds entries of other channels";
  }

  void CheckCustomer(const std::string& bare, const std::string& full,
                     const PluginView& view, bool exact_positions) {
    auto expected = model_.status.find(full);
    if (expected == model_.status.end()) return;
    EXPECT_EQ(view.last_act, expected->second) << Where() << full;
    if (model_.channel_of.count(bare) == 0 || view.last_act != "hold") return;
    size_t shown = std::stoul(view.last_msg.substr(9));
    size_t position = model_.Position(bare);
    if (exact_positions) {
      EXPECT_EQ(shown, position) << Where() << full << ": " << view.last_msg;
    } else {
      EXPECT_GE(shown, position) << Where() << full << ": " << view.last_msg;
    }
  }

  std::mt19937 random_;
  std::string path_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<QueueLogic> logic_;
  Model model_;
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
  Millis now_ = testing::kT0;
  int step_ = 0;
  int runs_ = 0;
  bool drop_pushes_ = false;
  // PZSERVICE_MODEL_TRACE=1 writes every step and its stanzas to stderr.
  bool trace_ = std::getenv("PZSERVICE_MODEL_TRACE") != nullptr;
};

class QueueModelTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(QueueModelTest, AgentsListsAndStatusesFollowTheModel) {
  ModelRun run(GetParam());
  constexpr int kSteps = 600;
  for (int i = 0; i < kSteps && !HasFailure(); ++i) run.Step(i);
  run.Settle();
}

INSTANTIATE_TEST_SUITE_P(Seeds, QueueModelTest, ::testing::Range(1u, 41u));

}  // namespace
}  // namespace pzservice
