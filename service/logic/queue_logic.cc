// Dispatch: each input goes to the parts of the logic that it concerns, in
// one Call, and the call's buffered pushes are sent at its end.
#include "service/logic/queue_logic.h"

#include <algorithm>
#include <functional>
#include <system_error>
#include <thread>

#include "service/logic/agent_lists.h"
#include "service/logic/call.h"
#include "service/logic/inbound.h"
#include "service/logic/limits.h"
#include "service/logic/presence.h"
#include "service/logic/queues.h"
#include "service/logic/stanzas.h"
#include "wire/jid.h"

namespace pzservice {
namespace {

// A thread that runs `fn` and is joined at the latest when this goes out of
// scope. Should no thread be had, `fn` runs at once on the caller's.
class Joined {
 public:
  explicit Joined(std::function<void()> fn) {
    try {
      thread_ = std::thread(fn);
    } catch (const std::system_error&) {
      fn();
    }
  }
  ~Joined() {
    if (thread_.joinable()) thread_.join();
  }
  Joined(const Joined&) = delete;
  Joined& operator=(const Joined&) = delete;

 private:
  std::thread thread_;
};

}  // namespace

struct QueueLogic::State {
  explicit State(LogicSettings s)
      : settings(std::move(s)),
        outbox(settings),
        limits(settings.rate_per_second, settings.rate_burst),
        queues(settings, &outbox, &presence, &lists),
        presence(settings, &outbox, &queues, &lists),
        lists(&queues, &presence) {}

  // Runs `step` in a new Call and returns everything it produced.
  template <typename Step>
  Output Run(Millis now, Step step) {
    Call call(now);
    lists.WriteSettled(&call);
    step(&call);
    queues.SendHoldsNow(&call);
    // The agents' item pushes go last. Prosody (0.12) writes the stanzas
    // that one read of ours routed to several sockets last-routed first, so
    // the agents are sent theirs before the customer's reply and status.
    outbox.FlushItems(&call);
    return std::move(call.out);
  }

  void HandleIq(Call* call, const InboundIq& iq) {
    pzwire::Jid from;
    if (!pzwire::ParseJid(iq.from, &from)) return;
    if (iq.type == "error") {
      if (presence.OnPingAnswer(call, iq, from)) return;
      return presence.OnPushError(call, iq, from);
    }
    if (iq.type != "get" && iq.type != "set" && iq.type != "result") return;
    // The sender's session is alive.
    presence.Confirm(from.Full());
    if (iq.type == "result") {
      presence.OnPingAnswer(call, iq, from);
      return;
    }
    if (!limits.Allow(from.Bare(), call->now)) {
      return outbox.ReplyError(call, iq, "modify", "policy-violation");
    }
    if (iq.payload == nullptr) {
      return outbox.ReplyError(call, iq, "modify", "bad-request");
    }
    const pzwire::Stanza& payload = *iq.payload;
    if (iq.payload_ns == pzwire::kDiscoInfoNs) {
      return OnDisco(call, iq, payload);
    }
    if (iq.payload_ns != pzwire::kQueueNs) {
      return outbox.ReplyError(call, iq, "cancel", "service-unavailable");
    }
    const std::string* act = payload.FindAttribute("act");
    if (payload.name() != "pz" || act == nullptr) {
      return outbox.ReplyError(call, iq, "modify", "bad-request");
    }
    if (*act == "request") return queues.OnRequest(call, iq, from);
    if (*act == "cancel") return queues.OnCancel(call, iq, from);
    if (*act == "ack") return queues.OnAck(call, iq, from);
    outbox.ReplyError(call, iq, "modify", "bad-request");
  }

  void OnDisco(Call* call, const InboundIq& iq, const pzwire::Stanza& query) {
    if (iq.type != "get" || query.name() != "query") {
      return outbox.ReplyError(call, iq, "modify", "bad-request");
    }
    if (query.FindAttribute("node") != nullptr) {
      return outbox.ReplyError(call, iq, "cancel", "item-not-found");
    }
    outbox.Reply(call, iq, DiscoInfo());
  }

  void Tick(Call* call) {
    queues.Tick(call);
    presence.Tick(call);
    lists.Tick(call);
    limits.Sweep(call->now);
  }

  void Resync(Call* call) {
    presence.Unconfirm();
    for (const auto& [bare, full] : presence.AllResources()) {
      if (queues.IsAgent(bare)) lists.Snapshot(call, full, bare);
      if (Customer* customer = queues.Find(bare)) {
        outbox.Push(call, full, queues.HoldPz(*customer));
        queues.HoldSent(bare, customer, call->now);
      } else if (!queues.IsAgent(bare)) {
        outbox.Push(call, full, NonePz());
      }
    }
  }

  // Takes the rows out of *state, releasing its storage as it goes. The
  // queues and the agent lists share no rows and no state that a load
  // writes, so theirs are moved in on threads of their own, joined before
  // this returns; the changes come in the order of a load on one thread.
  void Load(Call* call, PersistedState* state) {
    queues.Clear();
    presence.Clear();
    lists.Clear();
    limits.Clear();
    Call waiting(call->now);
    Call resources(call->now);
    Call shown(call->now);
    {
      Joined queues_thread([&] { queues.Restore(&waiting, &state->waiting); });
      Joined lists_thread([&] { lists.Restore(&shown, &state->shown); });
      presence.Restore(&resources, &state->resources);
    }
    for (Call* part : {&waiting, &resources, &shown}) {
      for (Change& change : part->out.changes) {
        call->Persist(std::move(change));
      }
    }
    queues.RestoreEstimates(state->estimates);
  }

  // See QueueLogic::Reconfigure. Departures and cancels go out under the
  // settings that their entries were shown under, snapshots under the new
  // ones. An agent given a channel gets a snapshot only: it cancels what
  // the agent no longer shows as well.
  void Reconfigure(Call* call, LogicSettings next) {
    next.component_jid = settings.component_jid;
    next.id_prefix = settings.id_prefix;
    next.max_stanza_bytes = settings.max_stanza_bytes;
    const Queues::AgentChannels before = queues.agent_channels();
    const Queues::AgentChannels after = Queues::AgentChannelsOf(next);
    auto gains = [&](const std::string& agent) {
      auto was = before.find(agent);
      auto now = after.find(agent);
      if (now == after.end()) return false;
      for (const std::string& channel : now->second) {
        if (was == before.end() ||
            std::find(was->second.begin(), was->second.end(), channel) ==
                was->second.end()) {
          return true;
        }
      }
      return false;
    };
    auto for_each_resource = [&](const std::string& agent, auto fn) {
      if (const Presence::Resources* resources = presence.ResourcesOf(agent)) {
        for (const auto& [resource, nick] : *resources) fn(resource);
      }
    };
    for (const auto& [name, channel] : settings.channels) {
      if (next.channels.count(name) == 0) queues.Close(call, name);
    }
    for (const auto& [agent, channels] : before) {
      if (gains(agent)) continue;
      auto now = after.find(agent);
      for (const std::string& channel : channels) {
        bool kept = next.channels.count(channel) != 0;
        bool still = now != after.end() &&
                     std::find(now->second.begin(), now->second.end(),
                               channel) != now->second.end();
        if (!kept || still) continue;
        for_each_resource(agent, [&](const std::string& resource) {
          lists.Withdraw(call, resource, channel);
        });
      }
    }
    bool retime = next.liveness_ms != settings.liveness_ms;
    settings = std::move(next);
    queues.Configure();
    limits.SetRates(settings.rate_per_second, settings.rate_burst);
    if (retime) presence.RetimeLiveness(call->now);
    for (const auto& gained : after) {
      const std::string& agent = gained.first;
      if (!gains(agent)) continue;
      for_each_resource(agent, [&](const std::string& resource) {
        lists.Snapshot(call, resource, agent);
      });
    }
  }

  // The parts keep references to it; only Reconfigure changes it.
  LogicSettings settings;
  Outbox outbox;
  RateLimits limits;
  Queues queues;
  Presence presence;
  AgentLists lists;
};

QueueLogic::QueueLogic(LogicSettings settings)
    : state_(std::make_unique<State>(std::move(settings))) {}

QueueLogic::~QueueLogic() = default;

Output QueueLogic::Load(PersistedState state, Millis now) {
  return state_->Run(now, [&](Call* call) {
    state_->Load(call, &state);
    state_->Resync(call);
  });
}

Output QueueLogic::Restore(PersistedState state, Millis now) {
  return state_->Run(now, [&](Call* call) { state_->Load(call, &state); });
}

Output QueueLogic::HandleIq(const pzwire::Stanza& stanza, Millis now) {
  std::optional<InboundIq> iq = ReadIq(stanza);
  if (!iq) return Output();
  return state_->Run(now, [&](Call* call) { state_->HandleIq(call, *iq); });
}

Output QueueLogic::HandlePresence(const pzwire::Stanza& stanza, Millis now) {
  std::optional<PresenceChange> presence = ReadPresence(stanza);
  if (!presence) return Output();
  return state_->Run(
      now, [&](Call* call) { state_->presence.Handle(call, *presence); });
}

Output QueueLogic::Tick(Millis now) {
  return state_->Run(now, [&](Call* call) { state_->Tick(call); });
}

Output QueueLogic::Resync(Millis now) {
  return state_->Run(now, [&](Call* call) { state_->Resync(call); });
}

Output QueueLogic::Reconfigure(LogicSettings settings, Millis now) {
  return state_->Run(
      now, [&](Call* call) { state_->Reconfigure(call, std::move(settings)); });
}

std::optional<Millis> QueueLogic::NextDeadline() const {
  std::optional<Millis> next;
  for (std::optional<Millis> due :
       {state_->queues.NextDeadline(), state_->presence.NextDeadline(),
        state_->lists.NextDeadline(), state_->limits.NextDeadline()}) {
    if (due) next = next ? std::min(*next, *due) : *due;
  }
  return next;
}

size_t QueueLogic::WaitingCount() const {
  return state_->queues.WaitingCount();
}

std::vector<ChannelStatus> QueueLogic::Status(size_t max_clients) const {
  return state_->queues.Status(max_clients);
}

std::vector<std::string> QueueLogic::QueueOf(const std::string& channel) const {
  return state_->queues.QueueOf(channel);
}

}  // namespace pzservice
