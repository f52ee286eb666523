#include "service/logic/presence.h"

#include <algorithm>

#include "service/logic/agent_lists.h"
#include "service/logic/drain.h"
#include "service/logic/queues.h"
#include "service/logic/stanzas.h"

namespace pzservice {
namespace {

// The defined condition of the <error> in `iq`: the name of its first
// child in the stanzas namespace, or empty when it has none.
std::string_view ErrorCondition(const InboundIq& iq) {
  const pzwire::Stanza* error = iq.payload;
  if (error == nullptr || error->name() != "error") return {};
  std::string_view error_ns = iq.payload_ns.empty() ? iq.ns : iq.payload_ns;
  for (const pzwire::Stanza& condition : error->children()) {
    if (!condition.is_text() &&
        OwnNamespace(condition, error_ns) == pzwire::kStanzasNs) {
      return condition.name();
    }
  }
  return {};
}

// True when an error's `condition` says that the addressee is not there:
// the server's answer for a resource whose session has ended
// ("service-unavailable" from Prosody, from the full JID), or one of the
// conditions other servers give for it.
bool SaysRecipientGone(std::string_view condition) {
  for (const char* gone : {"service-unavailable", "recipient-unavailable",
                           "item-not-found", "remote-server-not-found"}) {
    if (condition == gone) return true;
  }
  return false;
}

}  // namespace

Presence::Presence(const LogicSettings& settings, Outbox* outbox,
                   Queues* queues, AgentLists* lists)
    : settings_(settings), outbox_(outbox), queues_(queues), lists_(lists) {}

// ---- reading -----------------------------------------------------------

bool Presence::HasOnline(const std::string& bare) const {
  auto it = online_.find(bare);
  return it != online_.end() && !it->second.empty();
}

const Presence::Resources* Presence::ResourcesOf(
    const std::string& bare) const {
  auto it = online_.find(bare);
  return it == online_.end() ? nullptr : &it->second;
}

std::vector<std::pair<std::string, std::string>> Presence::AllResources()
    const {
  std::vector<std::pair<std::string, std::string>> resources;
  for (const auto& [bare, list] : online_) {
    for (const auto& [full, nick] : list) resources.emplace_back(bare, full);
  }
  std::sort(resources.begin(), resources.end());
  return resources;
}

std::string Presence::NameFor(const pzwire::Jid& from) const {
  const Resources* resources = ResourcesOf(from.Bare());
  if (resources != nullptr) {
    auto own = resources->find(from.Full());
    if (own != resources->end() && !own->second.empty()) return own->second;
    for (const auto& [resource, nick] : *resources) {
      if (!nick.empty()) return nick;
    }
  }
  return from.local.empty() ? from.domain : from.local;
}

void Presence::PushToCustomer(Call* call, const std::string& bare,
                              const std::string& also,
                              const pzwire::Stanza& pz) {
  bool also_sent = also.empty();
  if (const Resources* resources = ResourcesOf(bare)) {
    for (const auto& [resource, nick] : *resources) {
      outbox_->Push(call, resource, pz);
      if (resource == also) also_sent = true;
    }
  }
  if (!also_sent) outbox_->Push(call, also, pz);
}

// ---- inputs ------------------------------------------------------------

void Presence::Handle(Call* call, const PresenceChange& presence) {
  pzwire::Jid from;
  if (!pzwire::ParseJid(presence.from, &from)) return;
  std::string bare = from.Bare();
  std::string full = from.Full();
  if (presence.type == "unavailable") return Unavailable(call, bare, full);
  if (!presence.type.empty()) return;
  unconfirmed_.erase(full);
  std::string nick;
  if (presence.nick && presence.nick->size() <= kMaxParamBytes) {
    nick = *presence.nick;
  }
  Resources& resources = online_[bare];
  auto known = resources.find(full);
  bool was_online = known != resources.end();
  // A new resource is written at once; nick changes are coalesced (see
  // ScheduleNicks), so that a flood of them costs a commit and a push per
  // interval.
  bool nick_changed = false;
  if (!was_online) {
    resources[full] = nick;
    call->Persist(ResourceRow{full, nick});
    TrackLiveness(full, call->now);
  } else if (known->second != nick) {
    known->second = nick;
    nicks_[bare].resources.insert(full);
    nick_changed = true;
  }
  bool is_agent = queues_->IsAgent(bare);
  if (Customer* customer = queues_->Find(bare)) {
    queues_->EndGrace(call, bare, customer);
    auto pending = nicks_.find(bare);
    bool name_pending = pending != nicks_.end() && pending->second.name;
    if (!nick.empty() && (name_pending || nick != customer->name)) {
      nicks_[bare].name = nick;
      nick_changed = true;
    }
    if (!was_online) outbox_->Push(call, full, queues_->HoldPz(*customer));
  } else if (!was_online && !is_agent) {
    outbox_->Push(call, full, NonePz());
  }
  // A resource that was already online keeps its list; presence updates
  // (away, back) change nothing there.
  if (!was_online && is_agent) lists_->Snapshot(call, full, bare);
  if (nick_changed) ScheduleNicks(call, bare);
}

void Presence::Unavailable(Call* call, const std::string& bare,
                           const std::string& full) {
  unconfirmed_.erase(full);
  auto it = online_.find(bare);
  if (it == online_.end() || it->second.erase(full) == 0) return;
  UntrackLiveness(full);
  call->Persist(ResourceDelete{full});
  if (!it->second.empty()) return;
  online_.erase(it);
  auto pending = nicks_.find(bare);
  if (pending != nicks_.end() && pending->second.due == 0) {
    nicks_.erase(pending);
  }
  queues_->StartGrace(call, bare);
}

// From an unconfirmed resource, and saying that it is gone, the error
// counts as that resource's unavailable presence. Anything else changes
// nothing: a resource heard from since the resync is known to be there (its
// own client may refuse a push with the same condition), and a later
// unavailable presence will tell when it goes.
void Presence::OnPushError(Call* call, const InboundIq& iq,
                           const pzwire::Jid& from) {
  if (!outbox_->IsOurId(iq.id)) return;
  std::string_view condition = ErrorCondition(iq);
  Event failed;
  failed.kind = Event::Kind::kPushError;
  failed.client = from.Full();
  failed.detail = condition.empty() ? "undefined-condition" : condition;
  call->Note(std::move(failed));
  if (from.resource.empty()) return;
  std::string full = from.Full();
  if (unconfirmed_.count(full) == 0 || !SaysRecipientGone(condition)) {
    return;
  }
  GoneUnseen(call, full);
}

void Presence::DropPendingName(const std::string& client) {
  auto pending = nicks_.find(client);
  if (pending != nicks_.end()) pending->second.name.reset();
}

void Presence::Unconfirm() {
  for (auto& [full, state] : liveness_) state.pending.clear();
  for (const auto& [bare, list] : online_) {
    for (const auto& [full, nick] : list) unconfirmed_.insert(full);
  }
}

// ---- nicks -------------------------------------------------------------

// Passes on the nick changes of `bare` now, or when the last ones are
// position_update_ms old.
void Presence::ScheduleNicks(Call* call, const std::string& bare) {
  NickChanges& changes = nicks_[bare];
  if (changes.due != 0) return;
  Millis interval = settings_.position_update_ms;
  if (changes.last == kNever || call->now - changes.last >= interval) {
    return FlushNicks(call, bare);
  }
  changes.due = changes.last + interval;
  nicks_due_.insert({changes.due, bare});
}

// Writes the nicks of `bare`'s resources that are still online, and gives a
// waiting customer its latest name (shown to the agents).
void Presence::FlushNicks(Call* call, const std::string& bare) {
  auto it = nicks_.find(bare);
  if (it == nicks_.end()) return;
  NickChanges& changes = it->second;
  if (changes.due != 0) nicks_due_.erase({changes.due, bare});
  changes.due = 0;
  changes.last = call->now;
  const Resources* resources = ResourcesOf(bare);
  for (const std::string& full : changes.resources) {
    if (resources == nullptr) break;
    auto resource = resources->find(full);
    if (resource == resources->end()) continue;
    call->Persist(ResourceRow{full, resource->second});
  }
  changes.resources.clear();
  if (changes.name) queues_->Rename(call, bare, *changes.name);
  changes.name.reset();
  if (!HasOnline(bare)) nicks_.erase(it);
}

// ---- liveness ----------------------------------------------------------

// The phase of the k-th resource: k times the golden ratio, modulo 1, as a
// part of the period. Any run of consecutive slots is spread evenly over
// the period, so resources that come online together (a restart, a burst of
// logins) are pinged spread out, not in one burst.
Millis Presence::PingPhase(uint64_t slot) const {
  uint64_t fraction = (slot * 0x9E3779B97F4A7C15ULL) >> 32;
  return static_cast<Millis>(
      (fraction * static_cast<uint64_t>(settings_.liveness_ms)) >> 32);
}

// The first ping time of `phase` after `now`.
Millis Presence::NextPingTime(Millis phase, Millis now) const {
  Millis period = settings_.liveness_ms;
  Millis since = now - phase;
  Millis periods = since / period - (since % period < 0 ? 1 : 0);
  return phase + (periods + 1) * period;
}

void Presence::TrackLiveness(const std::string& full, Millis now) {
  if (settings_.liveness_ms <= 0 || liveness_.count(full) != 0) return;
  Liveness& state = liveness_[full];
  state.phase = PingPhase(next_ping_slot_++);
  state.due = NextPingTime(state.phase, now);
  pings_due_.insert({state.due, full});
}

void Presence::UntrackLiveness(const std::string& full) {
  auto it = liveness_.find(full);
  if (it == liveness_.end()) return;
  pings_due_.erase({it->second.due, full});
  liveness_.erase(it);
}

void Presence::RetimeLiveness(Millis now) {
  std::unordered_set<std::string> answered;
  for (const auto& [full, state] : liveness_) {
    if (state.answered) answered.insert(full);
  }
  liveness_.clear();
  pings_due_.clear();
  for (const auto& [bare, full] : AllResources()) {
    TrackLiveness(full, now);
    auto tracked = liveness_.find(full);
    if (tracked != liveness_.end() && answered.count(full) != 0) {
      tracked->second.answered = true;
    }
  }
}

// At a resource's ping time: one that answered a ping with a result and
// left the last one unanswered for a period counts as unavailable; any
// other is pinged.
void Presence::PingDue(Call* call) {
  while (!pings_due_.empty() && pings_due_.begin()->first <= call->now) {
    std::string full = pings_due_.begin()->second;
    pings_due_.erase(pings_due_.begin());
    auto tracked = liveness_.find(full);
    if (tracked == liveness_.end()) continue;
    Liveness& state = tracked->second;
    if (state.answered && !state.pending.empty()) {
      GoneUnseen(call, full);
      continue;
    }
    state.pending = outbox_->Ping(call, full);
    state.due = NextPingTime(state.phase, call->now);
    pings_due_.insert({state.due, full});
  }
}

bool Presence::OnPingAnswer(Call* call, const InboundIq& iq,
                            const pzwire::Jid& from) {
  std::string full = from.Full();
  auto it = liveness_.find(full);
  if (it == liveness_.end() || it->second.pending.empty() ||
      it->second.pending != iq.id) {
    return false;
  }
  it->second.pending.clear();
  if (iq.type == "result") {
    it->second.answered = true;
  } else if (it->second.answered) {
    GoneUnseen(call, full);
  }
  return true;
}

void Presence::GoneUnseen(Call* call, const std::string& full) {
  PresenceChange gone;
  gone.from = full;
  gone.type = "unavailable";
  Handle(call, gone);
}

// ---- time --------------------------------------------------------------

void Presence::Tick(Call* call) {
  while (!nicks_due_.empty() && nicks_due_.begin()->first <= call->now) {
    std::string bare = nicks_due_.begin()->second;
    FlushNicks(call, bare);
  }
  PingDue(call);
}

std::optional<Millis> Presence::NextDeadline() const {
  std::optional<Millis> next;
  if (!nicks_due_.empty()) next = nicks_due_.begin()->first;
  if (!pings_due_.empty()) {
    Millis ping = pings_due_.begin()->first;
    next = next ? std::min(*next, ping) : ping;
  }
  return next;
}

// ---- loading -----------------------------------------------------------

void Presence::Clear() {
  online_.clear();
  unconfirmed_.clear();
  nicks_.clear();
  nicks_due_.clear();
  liveness_.clear();
  pings_due_.clear();
}

void Presence::Restore(Call* call, std::vector<ResourceRow>* rows) {
  Drain(rows, [&](ResourceRow&& row) {
    pzwire::Jid jid;
    if (!pzwire::ParseJid(row.jid, &jid)) {
      call->Persist(ResourceDelete{std::move(row.jid)});
      return;
    }
    TrackLiveness(row.jid, call->now);
    online_[jid.Bare()][std::move(row.jid)] = std::move(row.nick);
  });
}

}  // namespace pzservice
