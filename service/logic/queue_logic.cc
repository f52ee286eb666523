#include "service/logic/queue_logic.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>
#include <limits>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "service/logic/jid.h"
#include "wire/xml_text.h"

namespace pzservice {
namespace {

// Weight of the newest wait in the channel's average.
constexpr double kEstimateWeight = 0.25;
// Acks a channel needs before it gives an estimate.
constexpr int64_t kEstimateMinAcks = 3;
// How long the record that a departure was pushed to an agent resource is
// kept, in case the push was lost with a dying connection.
constexpr Millis kKeepDepartedMs = Millis{10} * 60 * 1000;
// How often idle token buckets are dropped.
constexpr Millis kBucketSweepMs = Millis{60} * 1000;

constexpr Millis kNever = std::numeric_limits<Millis>::min();

// A channel's queue: seq -> client, with the rank of a key in O(log n).
using OrderedQueue =
    __gnu_pbds::tree<int64_t, std::string, std::less<int64_t>,
                     __gnu_pbds::rb_tree_tag,
                     __gnu_pbds::tree_order_statistics_node_update>;

struct Customer {
  std::string channel;
  std::string name;
  Millis joined = 0;
  int64_t seq = 0;
  Millis leave_at = 0;
  Millis last_hold_sent = kNever;
  Millis hold_due = 0;  // 0: no position update pending
};

struct Channel {
  ChannelSettings settings;
  std::vector<std::string> agents;  // bare JIDs, compared form
  OrderedQueue queue;
  double average_wait_ms = 0;
  int64_t acks = 0;
};

// What an agent resource may hold for one client. `dirty`: it may hold an
// entry that is not the client's current wait in its place (the client
// left, or came back with a new wait), so its next snapshot cancels the
// client first. `gone_at`: when the client's departure was pushed to it.
struct Shown {
  std::string channel;
  int64_t seq = 0;
  bool dirty = false;
  Millis gone_at = 0;

  bool operator==(const Shown& other) const {
    return channel == other.channel && seq == other.seq &&
           dirty == other.dirty && gone_at == other.gone_at;
  }
};

struct Bucket {
  double tokens = 0;
  Millis last = 0;
};

// The liveness of one online resource. Its pings fall at `phase` plus a
// multiple of the period. Not persisted: after a restart no resource has
// answered a ping of this run, so none of an earlier run counts as missed.
struct Liveness {
  Millis phase = 0;
  Millis due = 0;         // its next ping time
  std::string pending;    // the id of its unanswered ping, or empty
  bool answered = false;  // has answered one of this run's pings with a result
};

// Nick changes of one bare JID not yet passed on. They are written (and a
// waiting customer's new name shown to the agents) at most once per
// position_update_ms: `last` is when they last were, `due` (0: nothing
// pending) when the pending ones will be.
struct NickChanges {
  Millis last = kNever;
  Millis due = 0;
  std::set<std::string> resources;  // online full JIDs whose nick changed
  std::optional<std::string> name;  // the waiting customer's next name
};

Element Make(std::string name, std::string ns = std::string()) {
  Element element;
  element.name = std::move(name);
  element.ns = std::move(ns);
  return element;
}

void Set(Element* element, const char* name, std::string value) {
  element->attributes.emplace_back(name, std::move(value));
}

// Calls fn(std::move(row)) for each row of *rows in order, and frees the
// vector's storage as it goes, so that the rows are not held twice while
// they are moved elsewhere. *rows is left empty.
template <typename Row, typename Fn>
void Drain(std::vector<Row>* rows, Fn fn) {
  constexpr size_t kLeastShrink = 4096;
  std::reverse(rows->begin(), rows->end());
  while (!rows->empty()) {
    fn(std::move(rows->back()));
    rows->pop_back();
    if (rows->capacity() > kLeastShrink &&
        rows->size() < rows->capacity() / 2) {
      rows->shrink_to_fit();
    }
  }
  rows->shrink_to_fit();
}

}  // namespace

const std::string* Element::Attribute(const std::string& attribute) const {
  for (const auto& [key, value] : attributes) {
    if (key == attribute) return &value;
  }
  return nullptr;
}

size_t SerializedSizeBound(const Element& element) {
  using pzwire::EscapedSize;
  // <name xmlns="ns" a="v"> ... </name>
  size_t size = 1 + element.name.size();
  if (!element.ns.empty()) size += 9 + EscapedSize(element.ns, true);
  for (const auto& [key, value] : element.attributes) {
    size += 4 + key.size() + EscapedSize(value, true);
  }
  size += 1 + EscapedSize(element.text, false);
  for (const Element& child : element.children) {
    size += SerializedSizeBound(child);
  }
  size += 3 + element.name.size();
  return size;
}

std::string FormatUtc(Millis time) {
  int64_t seconds = time / 1000;
  if (time % 1000 < 0) --seconds;
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t year = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) ++year;
  char buffer[64];
  std::snprintf(
      buffer, sizeof(buffer), "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
      static_cast<long long>(year), static_cast<long long>(month),
      static_cast<long long>(day), static_cast<long long>(rest / 3600),
      static_cast<long long>(rest / 60 % 60),
      static_cast<long long>(rest % 60));
  return buffer;
}

struct QueueLogic::State {
  LogicSettings settings;
  std::map<std::string, Channel> channels;
  // agent bare JID -> its channels, in the settings' order.
  std::map<std::string, std::vector<std::string>> agent_channels;
  // client bare JID -> the customer, while waiting.
  std::unordered_map<std::string, Customer> waiting;
  // bare JID -> online full JIDs -> nick ("" when none).
  std::unordered_map<std::string, std::map<std::string, std::string>> online;
  // Online resources not heard from since the last resync. Their sessions
  // may have ended while the server or this service was away, with no
  // unavailable presence to tell us; the resync's pushes reach each of
  // them, and a push error saying that one is gone ends it (see
  // OnPushError). Always a subset of `online`.
  std::unordered_set<std::string> unconfirmed;
  // agent resource -> client -> the wait it was shown (channel, seq).
  std::unordered_map<std::string, std::unordered_map<std::string, Shown>> shown;
  // (resource, client) pairs whose rows are to be made less cautious
  // (cleaned or dropped). The next call writes them as `shown` holds them
  // then, so that a crash between a commit and its pushes leaves cautious
  // rows in place.
  std::set<std::pair<std::string, std::string>> sync_later;
  // (time, resource, client): departed rows to forget after
  // kKeepDepartedMs.
  std::set<std::tuple<Millis, std::string, std::string>> forget_due;
  std::set<std::pair<Millis, std::string>> holds_due;
  std::set<std::pair<Millis, std::string>> leaves_due;
  std::unordered_map<std::string, Bucket> buckets;
  std::unordered_map<std::string, NickChanges> nicks;
  std::set<std::pair<Millis, std::string>> nicks_due;
  // Online resource -> its liveness (empty when liveness_ms is 0), and the
  // ping times.
  std::unordered_map<std::string, Liveness> liveness;
  std::set<std::pair<Millis, std::string>> pings_due;
  uint64_t next_ping_slot = 0;
  Millis last_sweep = 0;
  int64_t next_seq = 1;
  uint64_t next_id = 0;

  // The output of the call in progress.
  Output* out = nullptr;
  // Item pushes of the call in progress, per agent resource, flushed into
  // stanzas at its end. Resources in first-use order.
  std::vector<std::string> item_order;
  std::unordered_map<std::string, std::vector<Element>> items;
  // Position updates due at once, sent at the end of the call in progress
  // so that they tell the position after all of its departures.
  std::vector<std::string> hold_now_order;
  std::unordered_set<std::string> hold_now;
  Millis call_time = 0;

  explicit State(LogicSettings s) : settings(std::move(s)) { Configure(); }

  void Configure() {
    for (const auto& [name, channel] : settings.channels) {
      Channel& state = channels[name];
      state.settings = channel;
      for (const std::string& agent : channel.agents) {
        Jid jid;
        std::string bare = ParseJid(agent, &jid) ? jid.Bare() : agent;
        if (std::find(state.agents.begin(), state.agents.end(), bare) !=
            state.agents.end()) {
          continue;
        }
        state.agents.push_back(bare);
        agent_channels[bare].push_back(name);
      }
    }
  }

  // ---- output helpers -------------------------------------------------

  std::string NextId() {
    return settings.id_prefix + std::to_string(++next_id);
  }

  Element Iq(const std::string& type, const std::string& from,
             const std::string& to, const std::string& id) {
    Element iq = Make("iq");
    Set(&iq, "type", type);
    Set(&iq, "from", from);
    Set(&iq, "to", to);
    Set(&iq, "id", id);
    return iq;
  }

  void Begin(Output* output) {
    out = output;
    for (const auto& [resource, client] : sync_later) {
      const Shown* row = FindShown(resource, client);
      if (row == nullptr) {
        out->changes.push_back(ShownDelete{resource, client});
      } else {
        out->changes.push_back(ShownRowOf(resource, client, *row));
      }
    }
    sync_later.clear();
  }

  void End() {
    for (const std::string& client : hold_now_order) {
      if (hold_now.count(client) == 0) continue;
      auto it = waiting.find(client);
      if (it != waiting.end() && HasOnline(client)) {
        SendHold(client, &it->second, std::string(), call_time);
      }
    }
    hold_now_order.clear();
    hold_now.clear();
    // The agents' item pushes go last. Prosody (0.12) writes the stanzas
    // that one read of ours routed to several sockets last-routed first, so
    // the agents are sent theirs before the customer's reply and status.
    for (const std::string& resource : item_order) {
      FlushItems(resource, &items[resource]);
    }
    item_order.clear();
    items.clear();
    out = nullptr;
  }

  void FlushItems(const std::string& resource, std::vector<Element>* list) {
    size_t i = 0;
    while (i < list->size()) {
      Element iq = Iq("set", settings.component_jid, resource, NextId());
      Element pz = Make("pz", kQueueNs);
      size_t size = SerializedSizeBound(iq) + SerializedSizeBound(pz);
      while (i < list->size()) {
        size_t item = SerializedSizeBound((*list)[i]);
        if (!pz.children.empty() && size + item > settings.max_stanza_bytes) {
          break;
        }
        size += item;
        pz.children.push_back(std::move((*list)[i]));
        ++i;
      }
      iq.children.push_back(std::move(pz));
      out->stanzas.push_back(std::move(iq));
    }
  }

  void AddItem(const std::string& resource, Element item) {
    auto [it, inserted] = items.try_emplace(resource);
    if (inserted) item_order.push_back(resource);
    it->second.push_back(std::move(item));
  }

  void Reply(const InboundIq& iq, std::optional<Element> payload) {
    Element reply = Iq("result", iq.to.empty() ? settings.component_jid : iq.to,
                       iq.from, iq.id);
    if (payload) reply.children.push_back(std::move(*payload));
    out->stanzas.push_back(std::move(reply));
  }

  void ReplyError(const InboundIq& iq, const char* type,
                  const char* condition) {
    Element reply = Iq("error", iq.to.empty() ? settings.component_jid : iq.to,
                       iq.from, iq.id);
    Element error = Make("error");
    Set(&error, "type", type);
    error.children.push_back(Make(condition, kStanzasNs));
    reply.children.push_back(std::move(error));
    out->stanzas.push_back(std::move(reply));
  }

  // A status push to one resource.
  void Status(const std::string& to, const Element& pz) {
    Element iq = Iq("set", settings.component_jid, to, NextId());
    iq.children.push_back(pz);
    out->stanzas.push_back(std::move(iq));
  }

  // A status push to every online resource of `bare`, and to `also` (the
  // asking resource) when it is not among them.
  void StatusToCustomer(const std::string& bare, const std::string& also,
                        const Element& pz) {
    bool also_sent = also.empty();
    auto it = online.find(bare);
    if (it != online.end()) {
      for (const auto& [resource, nick] : it->second) {
        Status(resource, pz);
        if (resource == also) also_sent = true;
      }
    }
    if (!also_sent) Status(also, pz);
  }

  bool HasOnline(const std::string& bare) const {
    auto it = online.find(bare);
    return it != online.end() && !it->second.empty();
  }

  // ---- status texts ---------------------------------------------------

  Element NonePz() {
    Element pz = Make("pz", kQueueNs);
    Set(&pz, "act", "none");
    Set(&pz, "msg", "not waiting");
    return pz;
  }

  Element HoldPz(const Customer& customer) {
    const Channel& channel = channels.at(customer.channel);
    size_t position = channel.queue.order_of_key(customer.seq) + 1;
    std::string msg = "position " + std::to_string(position) + " of " +
                      std::to_string(channel.queue.size());
    if (channel.acks >= kEstimateMinAcks) {
      auto minutes =
          static_cast<int64_t>(std::ceil(channel.average_wait_ms / 60000.0));
      msg +=
          ", about " + std::to_string(std::max<int64_t>(1, minutes)) + " min";
    }
    Element pz = Make("pz", kQueueNs);
    Set(&pz, "act", "hold");
    Set(&pz, "msg", std::move(msg));
    return pz;
  }

  // Sends `client` its position now, to every online resource and `also`.
  void SendHold(const std::string& client, Customer* customer,
                const std::string& also, Millis now) {
    StatusToCustomer(client, also, HoldPz(*customer));
    hold_now.erase(client);
    customer->last_hold_sent = now;
    if (customer->hold_due != 0) {
      holds_due.erase({customer->hold_due, client});
      customer->hold_due = 0;
    }
  }

  // A position update after a departure: now, or when the customer's
  // last one is old enough.
  void ScheduleHold(const std::string& client, Customer* customer, Millis now) {
    if (customer->hold_due != 0 || hold_now.count(client) != 0 ||
        !HasOnline(client)) {
      return;
    }
    Millis interval = settings.position_update_ms;
    if (customer->last_hold_sent == kNever ||
        now - customer->last_hold_sent >= interval) {
      hold_now.insert(client);
      hold_now_order.push_back(client);
      call_time = now;
      return;
    }
    customer->hold_due = customer->last_hold_sent + interval;
    holds_due.insert({customer->hold_due, client});
  }

  // Passes on the nick changes of `bare` now, or when the last ones are
  // position_update_ms old.
  void ScheduleNicks(const std::string& bare, Millis now) {
    NickChanges& changes = nicks[bare];
    if (changes.due != 0) return;
    Millis interval = settings.position_update_ms;
    if (changes.last == kNever || now - changes.last >= interval) {
      return FlushNicks(bare, now);
    }
    changes.due = changes.last + interval;
    nicks_due.insert({changes.due, bare});
  }

  // Writes the nicks of `bare`'s resources that are still online, and
  // gives a waiting customer its latest name (shown to the agents).
  void FlushNicks(const std::string& bare, Millis now) {
    auto it = nicks.find(bare);
    if (it == nicks.end()) return;
    NickChanges& changes = it->second;
    if (changes.due != 0) nicks_due.erase({changes.due, bare});
    changes.due = 0;
    changes.last = now;
    auto resources = online.find(bare);
    for (const std::string& full : changes.resources) {
      if (resources == online.end()) break;
      auto resource = resources->second.find(full);
      if (resource == resources->second.end()) continue;
      out->changes.push_back(ResourceRow{full, resource->second});
    }
    changes.resources.clear();
    auto customer = waiting.find(bare);
    if (changes.name && customer != waiting.end() &&
        *changes.name != customer->second.name) {
      customer->second.name = *changes.name;
      out->changes.push_back(Row(bare, customer->second));
      ShowRequest(bare, customer->second);
    }
    changes.name.reset();
    if (!HasOnline(bare)) nicks.erase(it);
  }

  // ---- liveness -------------------------------------------------------

  // The phase of the k-th resource: k times the golden ratio, modulo 1, as
  // a part of the period. Any run of consecutive slots is spread evenly
  // over the period, so resources that come online together (a restart, a
  // burst of logins) are pinged spread out, not in one burst.
  Millis PingPhase(uint64_t slot) const {
    uint64_t fraction = (slot * 0x9E3779B97F4A7C15ULL) >> 32;
    return static_cast<Millis>(
        (fraction * static_cast<uint64_t>(settings.liveness_ms)) >> 32);
  }

  // The first ping time of `phase` after `now`.
  Millis NextPingTime(Millis phase, Millis now) const {
    Millis period = settings.liveness_ms;
    Millis since = now - phase;
    Millis periods = since / period - (since % period < 0 ? 1 : 0);
    return phase + (periods + 1) * period;
  }

  void TrackLiveness(const std::string& full, Millis now) {
    if (settings.liveness_ms <= 0 || liveness.count(full) != 0) return;
    Liveness& state = liveness[full];
    state.phase = PingPhase(next_ping_slot++);
    state.due = NextPingTime(state.phase, now);
    pings_due.insert({state.due, full});
  }

  void UntrackLiveness(const std::string& full) {
    auto it = liveness.find(full);
    if (it == liveness.end()) return;
    pings_due.erase({it->second.due, full});
    liveness.erase(it);
  }

  // At a resource's ping time: one that answered a ping with a result and
  // left the last one unanswered for a period counts as unavailable;
  // any other is pinged.
  void PingDue(Millis now) {
    while (!pings_due.empty() && pings_due.begin()->first <= now) {
      std::string full = pings_due.begin()->second;
      pings_due.erase(pings_due.begin());
      auto tracked = liveness.find(full);
      if (tracked == liveness.end()) continue;
      Liveness& state = tracked->second;
      if (state.answered && !state.pending.empty()) {
        GoneUnseen(full, now);
        continue;
      }
      state.pending = NextId();
      Element iq = Iq("get", settings.component_jid, full, state.pending);
      iq.children.push_back(Make("ping", kPingNs));
      out->stanzas.push_back(std::move(iq));
      state.due = NextPingTime(state.phase, now);
      pings_due.insert({state.due, full});
    }
  }

  // An answer to a ping: true when `iq` is one. A result shows that the
  // resource answers pings; an error from one that did counts as its
  // unavailable presence. An error from one that never did (a client
  // without ping support) changes nothing.
  bool OnPingAnswer(const InboundIq& iq, const Jid& from, Millis now) {
    std::string full = from.Full();
    auto it = liveness.find(full);
    if (it == liveness.end() || it->second.pending.empty() ||
        it->second.pending != iq.id) {
      return false;
    }
    it->second.pending.clear();
    if (iq.type == "result") {
      it->second.answered = true;
    } else if (it->second.answered) {
      GoneUnseen(full, now);
    }
    return true;
  }

  // The unavailable presence of `full`, whose session ended unseen.
  void GoneUnseen(const std::string& full, Millis now) {
    PresenceChange gone;
    gone.from = full;
    gone.type = "unavailable";
    HandlePresence(gone, now);
  }

  // ---- items ----------------------------------------------------------

  Element RequestItem(const std::string& client, const Customer& customer) {
    Element item = Make("item");
    Set(&item, "act", "request");
    Set(&item, "client", client);
    Set(&item, "name", customer.name);
    Set(&item, "group", customer.channel);
    Set(&item, "time", FormatUtc(customer.joined));
    return item;
  }

  Element RemoveItem(const char* act, const std::string& client,
                     const std::string& channel) {
    Element item = Make("item");
    Set(&item, "act", act);
    Set(&item, "client", client);
    Set(&item, "group", channel);
    return item;
  }

  // Calls fn(resource) for every online resource of every agent of
  // `channel`.
  template <typename Fn>
  void ForEachAgentResource(const std::string& channel, Fn fn) {
    for (const std::string& bare : channels.at(channel).agents) {
      auto it = online.find(bare);
      if (it == online.end()) continue;
      for (const auto& [resource, nick] : it->second) fn(resource);
    }
  }

  const Shown* FindShown(const std::string& resource,
                         const std::string& client) const {
    auto it = shown.find(resource);
    if (it == shown.end()) return nullptr;
    auto row = it->second.find(client);
    return row == it->second.end() ? nullptr : &row->second;
  }

  static ShownRow ShownRowOf(const std::string& resource,
                             const std::string& client, const Shown& row) {
    return ShownRow{resource, client,    row.channel,
                    row.seq,  row.dirty, row.gone_at};
  }

  // Records what a push shows `resource`. The store gets the row as dirty
  // at once, and as it is from the next call on: a crash before the push
  // went out leaves a row that makes the next snapshot send it again.
  void PutShown(const std::string& resource, const std::string& client,
                const Shown& row) {
    shown[resource][client] = row;
    Shown cautious = row;
    cautious.dirty = true;
    out->changes.push_back(ShownRowOf(resource, client, cautious));
    if (!row.dirty) sync_later.insert({resource, client});
  }

  void ShowRequest(const std::string& client, const Customer& customer) {
    ForEachAgentResource(customer.channel, [&](const std::string& resource) {
      AddItem(resource, RequestItem(client, customer));
      const Shown* was = FindShown(resource, client);
      Shown row{customer.channel, customer.seq, false, 0};
      // Another wait of this client may still sit in that list, in its old
      // place, if a push went astray.
      row.dirty = was != nullptr && (was->dirty || was->seq != customer.seq);
      PutShown(resource, client, row);
    });
  }

  void ShowDeparture(const std::string& resource, const std::string& client,
                     Millis now) {
    const Shown* was = FindShown(resource, client);
    Shown row = was != nullptr ? *was : Shown{};
    row.dirty = true;
    row.gone_at = now;
    PutShown(resource, client, row);
    forget_due.insert({now + kKeepDepartedMs, resource, client});
  }

  // Drops the record of a snapshot's cancel; written by the next call.
  void Unshow(const std::string& resource, const std::string& client) {
    auto it = shown.find(resource);
    if (it == shown.end()) return;
    if (it->second.erase(client) != 0) sync_later.insert({resource, client});
    if (it->second.empty()) shown.erase(it);
  }

  void ForgetDeparted(Millis now) {
    while (!forget_due.empty() && std::get<0>(*forget_due.begin()) <= now) {
      auto [at, resource, client] = *forget_due.begin();
      forget_due.erase(forget_due.begin());
      const Shown* row = FindShown(resource, client);
      if (row == nullptr || row->gone_at == 0 ||
          row->gone_at + kKeepDepartedMs > now) {
        continue;
      }
      auto it = shown.find(resource);
      it->second.erase(client);
      if (it->second.empty()) shown.erase(it);
      sync_later.erase({resource, client});
      out->changes.push_back(ShownDelete{resource, client});
    }
  }

  // ---- queue changes --------------------------------------------------

  WaitingRow Row(const std::string& client, const Customer& customer) {
    return WaitingRow{client,          customer.channel, customer.name,
                      customer.joined, customer.seq,     customer.leave_at};
  }

  std::string NameFor(const Jid& from) {
    auto it = online.find(from.Bare());
    if (it != online.end()) {
      auto own = it->second.find(from.Full());
      if (own != it->second.end() && !own->second.empty()) return own->second;
      for (const auto& [resource, nick] : it->second) {
        if (!nick.empty()) return nick;
      }
    }
    return from.local.empty() ? from.domain : from.local;
  }

  void Join(const Jid& from, const std::string& channel_name, Millis now) {
    std::string client = from.Bare();
    Customer customer;
    customer.channel = channel_name;
    customer.name = NameFor(from);
    customer.joined = now;
    customer.seq = next_seq++;
    auto [it, inserted] = waiting.emplace(client, std::move(customer));
    (void)inserted;
    channels.at(channel_name).queue.insert({it->second.seq, client});
    out->changes.push_back(Row(client, it->second));
    ShowRequest(client, it->second);
  }

  // Removes `client` from its queue: `act` ("cancel" or "acked") items to
  // the channel's agents, position updates to those behind.
  void Depart(const std::string& client, const char* act, Millis now) {
    auto it = waiting.find(client);
    if (it == waiting.end()) return;
    Customer& customer = it->second;
    std::string channel_name = customer.channel;
    Channel& channel = channels.at(channel_name);
    size_t rank = channel.queue.order_of_key(customer.seq);
    channel.queue.erase(customer.seq);
    if (customer.hold_due != 0) holds_due.erase({customer.hold_due, client});
    if (customer.leave_at != 0) leaves_due.erase({customer.leave_at, client});
    auto pending = nicks.find(client);
    if (pending != nicks.end()) pending->second.name.reset();
    waiting.erase(it);
    out->changes.push_back(WaitingDelete{client});
    ForEachAgentResource(channel_name, [&](const std::string& resource) {
      AddItem(resource, RemoveItem(act, client, channel_name));
      ShowDeparture(resource, client, now);
    });
    for (auto behind = channel.queue.find_by_order(rank);
         behind != channel.queue.end(); ++behind) {
      ScheduleHold(behind->second, &waiting.at(behind->second), now);
    }
  }

  // The snapshot of an agent resource: cancels for what it was shown and
  // is gone, then every waiting customer of its channels in queue order.
  // A client shown under an earlier wait (who left and came back) is
  // cancelled too, so that the new request goes to the end of the list
  // instead of updating the old entry in place.
  void Snapshot(const std::string& resource, const std::string& bare) {
    const std::vector<std::string>& mine = agent_channels.at(bare);
    auto still_shown = [&](const std::string& client, const Shown& was) {
      auto it = waiting.find(client);
      return !was.dirty && it != waiting.end() && it->second.seq == was.seq &&
             std::find(mine.begin(), mine.end(), it->second.channel) !=
                 mine.end();
    };
    // A request for a client the list holds updates the entry in place; one
    // for a client it lacks goes to the end. So the entries kept must be a
    // prefix of each queue: behind the first client that the list lacks (or
    // holds wrongly), every entry is cancelled and sent again.
    std::vector<std::pair<std::string, std::string>> gone;
    auto shown_it = shown.find(resource);
    if (shown_it != shown.end()) {
      for (const auto& [client, was] : shown_it->second) {
        if (!still_shown(client, was)) gone.emplace_back(client, was.channel);
      }
      for (const std::string& channel_name : mine) {
        bool broken = false;
        for (const auto& [seq, client] : channels.at(channel_name).queue) {
          auto was = shown_it->second.find(client);
          bool kept =
              was != shown_it->second.end() && still_shown(client, was->second);
          if (kept && broken) gone.emplace_back(client, channel_name);
          if (!kept) broken = true;
        }
      }
    }
    std::sort(gone.begin(), gone.end());
    for (const auto& [client, channel] : gone) {
      AddItem(resource, RemoveItem("cancel", client, channel));
      Unshow(resource, client);
    }
    for (const std::string& channel_name : mine) {
      for (const auto& [seq, client] : channels.at(channel_name).queue) {
        const Customer& customer = waiting.at(client);
        AddItem(resource, RequestItem(client, customer));
        Shown row{channel_name, seq, false, 0};
        const Shown* was = FindShown(resource, client);
        if (was == nullptr || !(*was == row)) PutShown(resource, client, row);
      }
    }
  }

  // ---- rate limit -----------------------------------------------------

  bool Allow(const std::string& sender, Millis now) {
    auto [it, inserted] = buckets.try_emplace(sender);
    Bucket& bucket = it->second;
    if (inserted) {
      bucket.tokens = settings.rate_burst;
      bucket.last = now;
      if (buckets.size() == 1) last_sweep = now;
    }
    Millis elapsed = std::max<Millis>(0, now - bucket.last);
    bucket.last = std::max(bucket.last, now);
    bucket.tokens =
        std::min(settings.rate_burst,
                 bucket.tokens + static_cast<double>(elapsed) *
                                     settings.rate_per_second / 1000.0);
    if (bucket.tokens < 1.0) return false;
    bucket.tokens -= 1.0;
    return true;
  }

  void SweepBuckets(Millis now) {
    if (now - last_sweep < kBucketSweepMs) return;
    last_sweep = now;
    double refill_ms =
        settings.rate_per_second > 0
            ? settings.rate_burst / settings.rate_per_second * 1000.0
            : std::numeric_limits<double>::infinity();
    for (auto it = buckets.begin(); it != buckets.end();) {
      if (static_cast<double>(now - it->second.last) >= refill_ms) {
        it = buckets.erase(it);
      } else {
        ++it;
      }
    }
  }

  // ---- requests -------------------------------------------------------

  // Reads a required parameter; false when it is absent, empty or too
  // long.
  static bool Param(const Element& pz, const char* name, std::string* value) {
    const std::string* found = pz.Attribute(name);
    if (found == nullptr || found->empty() || found->size() > kMaxParamBytes) {
      return false;
    }
    *value = *found;
    return true;
  }

  void OnRequest(const InboundIq& iq, const Jid& from, const Element& pz,
                 Millis now) {
    std::string channel_name;
    if (iq.type != "get" || !Param(pz, "channel", &channel_name)) {
      return ReplyError(iq, "modify", "bad-request");
    }
    auto channel = channels.find(channel_name);
    if (channel == channels.end()) {
      return ReplyError(iq, "cancel", "item-not-found");
    }
    std::string client = from.Bare();
    auto it = waiting.find(client);
    if (it != waiting.end() && it->second.channel == channel_name) {
      Customer& customer = it->second;
      if (customer.leave_at != 0) {
        leaves_due.erase({customer.leave_at, client});
        customer.leave_at = 0;
        out->changes.push_back(Row(client, customer));
      }
      Reply(iq, std::nullopt);
      SendHold(client, &customer, from.Full(), now);
      return;
    }
    if (channel->second.queue.size() >= channel->second.settings.max_waiting) {
      return ReplyError(iq, "wait", "resource-constraint");
    }
    if (it != waiting.end()) Depart(client, "cancel", now);
    Join(from, channel_name, now);
    Reply(iq, std::nullopt);
    SendHold(client, &waiting.at(client), from.Full(), now);
  }

  void OnCancel(const InboundIq& iq, const Jid& from, const Element& pz,
                Millis now) {
    std::string channel_name;
    if (iq.type != "set" || !Param(pz, "channel", &channel_name)) {
      return ReplyError(iq, "modify", "bad-request");
    }
    if (channels.count(channel_name) == 0) {
      return ReplyError(iq, "cancel", "item-not-found");
    }
    std::string client = from.Bare();
    auto it = waiting.find(client);
    if (it != waiting.end() && it->second.channel != channel_name) {
      // Waiting elsewhere: nothing to cancel here, and the status stays.
      Reply(iq, std::nullopt);
      SendHold(client, &it->second, from.Full(), now);
      return;
    }
    if (it != waiting.end()) Depart(client, "cancel", now);
    Reply(iq, std::nullopt);
    StatusToCustomer(client, from.Full(), NonePz());
  }

  void OnAck(const InboundIq& iq, const Jid& from, const Element& pz,
             Millis now) {
    std::string client_param;
    if (iq.type != "set" || !Param(pz, "client", &client_param)) {
      return ReplyError(iq, "modify", "bad-request");
    }
    std::string agent = from.Bare();
    if (agent_channels.count(agent) == 0) {
      return ReplyError(iq, "auth", "forbidden");
    }
    Jid client_jid;
    if (!ParseJid(client_param, &client_jid)) {
      return ReplyError(iq, "cancel", "item-not-found");
    }
    // A client waiting outside the agent's channels gets the same answer
    // as one waiting nowhere: an agent learns nothing of other channels.
    std::string client = client_jid.Bare();
    auto it = waiting.find(client);
    const std::vector<std::string>& mine = agent_channels.at(agent);
    if (it == waiting.end() ||
        std::find(mine.begin(), mine.end(), it->second.channel) == mine.end()) {
      return ReplyError(iq, "cancel", "item-not-found");
    }
    std::string channel_name = it->second.channel;
    Channel& channel = channels.at(channel_name);
    auto wait =
        static_cast<double>(std::max<Millis>(0, now - it->second.joined));
    channel.average_wait_ms =
        channel.acks == 0 ? wait
                          : kEstimateWeight * wait +
                                (1 - kEstimateWeight) * channel.average_wait_ms;
    ++channel.acks;
    out->changes.push_back(
        EstimateRow{channel_name, channel.average_wait_ms, channel.acks});
    Depart(client, "acked", now);
    Reply(iq, std::nullopt);
    Element status = Make("pz", kQueueNs);
    Set(&status, "act", "ack");
    Set(&status, "agent", agent);
    Set(&status, "client", client);
    Set(&status, "msg", "accepted by " + agent);
    StatusToCustomer(client, std::string(), status);
  }

  void OnDisco(const InboundIq& iq, const Element& query) {
    if (iq.type != "get" || query.name != "query") {
      return ReplyError(iq, "modify", "bad-request");
    }
    if (query.Attribute("node") != nullptr) {
      return ReplyError(iq, "cancel", "item-not-found");
    }
    Element result = Make("query", kDiscoInfoNs);
    Element identity = Make("identity");
    Set(&identity, "category", "component");
    Set(&identity, "type", "generic");
    Set(&identity, "name", "PZQueue");
    result.children.push_back(std::move(identity));
    for (const char* var : {kDiscoInfoNs, kQueueNs}) {
      Element feature = Make("feature");
      Set(&feature, "var", var);
      result.children.push_back(std::move(feature));
    }
    Reply(iq, std::move(result));
  }

  // True when `error` (the first child of an error reply) says that the
  // addressee is not there: the server's answer for a resource whose
  // session has ended ("service-unavailable" from Prosody, from the full
  // JID), or one of the conditions other servers give for it.
  static bool SaysRecipientGone(const std::optional<Element>& error) {
    if (!error || error->name != "error") return false;
    for (const Element& condition : error->children) {
      if (condition.ns != kStanzasNs) continue;
      for (const char* gone : {"service-unavailable", "recipient-unavailable",
                               "item-not-found", "remote-server-not-found"}) {
        if (condition.name == gone) return true;
      }
    }
    return false;
  }

  // An error answering one of this run's pushes. From an unconfirmed
  // resource, and saying that it is gone, it counts as that resource's
  // unavailable presence. Anything else changes nothing: a resource heard
  // from since the resync is known to be there (its own client may refuse
  // a push with the same condition), and a later unavailable presence will
  // tell when it goes.
  void OnPushError(const InboundIq& iq, const Jid& from, Millis now) {
    if (from.resource.empty()) return;
    const std::string& prefix = settings.id_prefix;
    if (iq.id.size() <= prefix.size() ||
        iq.id.compare(0, prefix.size(), prefix) != 0) {
      return;
    }
    if (unconfirmed.count(from.Full()) == 0 || !SaysRecipientGone(iq.payload)) {
      return;
    }
    GoneUnseen(from.Full(), now);
  }

  void HandleIq(const InboundIq& iq, Millis now) {
    Jid from;
    if (!ParseJid(iq.from, &from)) return;
    if (iq.type == "error") {
      if (OnPingAnswer(iq, from, now)) return;
      return OnPushError(iq, from, now);
    }
    if (iq.type != "get" && iq.type != "set" && iq.type != "result") return;
    // The sender's session is alive.
    unconfirmed.erase(from.Full());
    if (iq.type == "result") {
      OnPingAnswer(iq, from, now);
      return;
    }
    if (!Allow(from.Bare(), now)) {
      return ReplyError(iq, "modify", "policy-violation");
    }
    if (!iq.payload) return ReplyError(iq, "modify", "bad-request");
    const Element& payload = *iq.payload;
    if (payload.ns == kDiscoInfoNs) return OnDisco(iq, payload);
    if (payload.ns != kQueueNs) {
      return ReplyError(iq, "cancel", "service-unavailable");
    }
    const std::string* act = payload.Attribute("act");
    if (payload.name != "pz" || act == nullptr) {
      return ReplyError(iq, "modify", "bad-request");
    }
    if (*act == "request") return OnRequest(iq, from, payload, now);
    if (*act == "cancel") return OnCancel(iq, from, payload, now);
    if (*act == "ack") return OnAck(iq, from, payload, now);
    ReplyError(iq, "modify", "bad-request");
  }

  // ---- presence -------------------------------------------------------

  void HandlePresence(const PresenceChange& presence, Millis now) {
    Jid from;
    if (!ParseJid(presence.from, &from)) return;
    std::string bare = from.Bare();
    std::string full = from.Full();
    if (presence.type == "unavailable") {
      unconfirmed.erase(full);
      auto it = online.find(bare);
      if (it == online.end() || it->second.erase(full) == 0) return;
      UntrackLiveness(full);
      out->changes.push_back(ResourceDelete{full});
      if (!it->second.empty()) return;
      online.erase(it);
      auto pending = nicks.find(bare);
      if (pending != nicks.end() && pending->second.due == 0) {
        nicks.erase(pending);
      }
      auto customer = waiting.find(bare);
      if (customer != waiting.end() && customer->second.leave_at == 0) {
        customer->second.leave_at = now + settings.grace_ms;
        leaves_due.insert({customer->second.leave_at, bare});
        out->changes.push_back(Row(bare, customer->second));
      }
      return;
    }
    if (!presence.type.empty()) return;
    unconfirmed.erase(full);
    std::string nick;
    if (presence.nick && presence.nick->size() <= kMaxParamBytes) {
      nick = *presence.nick;
    }
    auto& resources = online[bare];
    auto known = resources.find(full);
    bool was_online = known != resources.end();
    // A new resource is written at once; nick changes are coalesced (see
    // ScheduleNicks), so that a flood of them costs a commit and a push
    // per interval.
    bool nick_changed = false;
    if (!was_online) {
      resources[full] = nick;
      out->changes.push_back(ResourceRow{full, nick});
      TrackLiveness(full, now);
    } else if (known->second != nick) {
      known->second = nick;
      nicks[bare].resources.insert(full);
      nick_changed = true;
    }
    auto customer = waiting.find(bare);
    if (customer != waiting.end()) {
      Customer& c = customer->second;
      if (c.leave_at != 0) {
        leaves_due.erase({c.leave_at, bare});
        c.leave_at = 0;
        out->changes.push_back(Row(bare, c));
      }
      auto pending = nicks.find(bare);
      bool name_pending = pending != nicks.end() && pending->second.name;
      if (!nick.empty() && (name_pending || nick != c.name)) {
        nicks[bare].name = nick;
        nick_changed = true;
      }
      if (!was_online) Status(full, HoldPz(c));
    } else if (!was_online && agent_channels.count(bare) == 0) {
      Status(full, NonePz());
    }
    // A resource that was already online keeps its list; presence updates
    // (away, back) change nothing there.
    if (!was_online && agent_channels.count(bare) != 0) Snapshot(full, bare);
    if (nick_changed) ScheduleNicks(bare, now);
  }

  // ---- time -----------------------------------------------------------

  void Tick(Millis now) {
    while (!leaves_due.empty() && leaves_due.begin()->first <= now) {
      std::string client = leaves_due.begin()->second;
      leaves_due.erase(leaves_due.begin());
      auto it = waiting.find(client);
      if (it == waiting.end()) continue;
      it->second.leave_at = 0;
      Depart(client, "cancel", now);
      StatusToCustomer(client, std::string(), NonePz());
    }
    while (!holds_due.empty() && holds_due.begin()->first <= now) {
      std::string client = holds_due.begin()->second;
      holds_due.erase(holds_due.begin());
      auto it = waiting.find(client);
      if (it == waiting.end()) continue;
      it->second.hold_due = 0;
      if (HasOnline(client)) SendHold(client, &it->second, std::string(), now);
    }
    while (!nicks_due.empty() && nicks_due.begin()->first <= now) {
      std::string bare = nicks_due.begin()->second;
      FlushNicks(bare, now);
    }
    PingDue(now);
    ForgetDeparted(now);
    SweepBuckets(now);
  }

  void Resync(Millis now) {
    std::vector<std::pair<std::string, std::string>> resources;
    for (const auto& [bare, list] : online) {
      for (const auto& [full, nick] : list) resources.emplace_back(bare, full);
    }
    std::sort(resources.begin(), resources.end());
    // A ping in flight when the stream dropped may have been lost.
    for (auto& [full, state] : liveness) state.pending.clear();
    for (const auto& [bare, full] : resources) {
      unconfirmed.insert(full);
      if (agent_channels.count(bare) != 0) Snapshot(full, bare);
      auto customer = waiting.find(bare);
      if (customer != waiting.end()) {
        Status(full, HoldPz(customer->second));
        customer->second.last_hold_sent = now;
        if (customer->second.hold_due != 0) {
          holds_due.erase({customer->second.hold_due, bare});
          customer->second.hold_due = 0;
        }
      } else if (agent_channels.count(bare) == 0) {
        Status(full, NonePz());
      }
    }
  }

  // Takes the rows out of *state, releasing its storage as it goes.
  void Load(PersistedState* state, Millis now) {
    for (auto& [name, channel] : channels) {
      channel.queue.clear();
      channel.average_wait_ms = 0;
      channel.acks = 0;
    }
    waiting.clear();
    online.clear();
    unconfirmed.clear();
    shown.clear();
    sync_later.clear();
    forget_due.clear();
    holds_due.clear();
    leaves_due.clear();
    buckets.clear();
    nicks.clear();
    nicks_due.clear();
    liveness.clear();
    pings_due.clear();
    next_seq = 1;
    waiting.reserve(state->waiting.size());
    Drain(&state->waiting, [&](WaitingRow&& row) {
      next_seq = std::max(next_seq, row.seq + 1);
      auto channel = channels.find(row.channel);
      if (channel == channels.end()) {
        out->changes.push_back(WaitingDelete{std::move(row.client)});
        return;
      }
      Customer customer;
      customer.name = std::move(row.name);
      customer.joined = row.joined;
      customer.seq = row.seq;
      customer.leave_at = row.leave_at;
      customer.channel = std::move(row.channel);
      auto [it, inserted] =
          waiting.try_emplace(std::move(row.client), std::move(customer));
      if (!inserted) return;
      channel->second.queue.insert({row.seq, it->first});
      if (row.leave_at != 0) leaves_due.insert({row.leave_at, it->first});
    });
    Drain(&state->resources, [&](ResourceRow&& row) {
      Jid jid;
      if (!ParseJid(row.jid, &jid)) {
        out->changes.push_back(ResourceDelete{std::move(row.jid)});
        return;
      }
      TrackLiveness(row.jid, now);
      online[jid.Bare()][std::move(row.jid)] = std::move(row.nick);
    });
    // Room for each resource's rows (the store gives them grouped).
    for (size_t i = 0; i < state->shown.size();) {
      size_t end = i;
      const std::string& resource = state->shown[i].resource;
      while (end < state->shown.size() &&
             state->shown[end].resource == resource) {
        ++end;
      }
      Jid jid;
      if (ParseJid(resource, &jid) && agent_channels.count(jid.Bare()) != 0) {
        auto& list = shown[resource];
        list.reserve(list.size() + (end - i));
      }
      i = end;
    }
    // The resource of the last row, and whether it is an agent's.
    std::string last_resource;
    bool last_is_agent = false;
    std::unordered_map<std::string, Shown>* last_list = nullptr;
    Drain(&state->shown, [&](ShownRow&& row) {
      if (last_list == nullptr || row.resource != last_resource) {
        Jid jid;
        last_resource = row.resource;
        last_is_agent = ParseJid(row.resource, &jid) &&
                        agent_channels.count(jid.Bare()) != 0;
        last_list = last_is_agent ? &shown[row.resource] : nullptr;
      }
      if (!last_is_agent) {
        out->changes.push_back(
            ShownDelete{std::move(row.resource), std::move(row.client)});
        return;
      }
      if (row.gone_at != 0) {
        forget_due.insert(
            {row.gone_at + kKeepDepartedMs, row.resource, row.client});
      }
      (*last_list)[std::move(row.client)] =
          Shown{std::move(row.channel), row.seq, row.dirty, row.gone_at};
    });
    for (const EstimateRow& row : state->estimates) {
      auto channel = channels.find(row.channel);
      if (channel == channels.end()) continue;
      channel->second.average_wait_ms = row.average_wait_ms;
      channel->second.acks = row.acks;
    }
  }
};

QueueLogic::QueueLogic(LogicSettings settings)
    : state_(std::make_unique<State>(std::move(settings))) {}

QueueLogic::~QueueLogic() = default;

namespace {

// Runs one input's `step` on `state` and returns everything it produced.
template <typename StateT, typename Step>
Output Collect(StateT& state, Step step) {
  Output out;
  state.Begin(&out);
  step(state);
  state.End();
  return out;
}

}  // namespace

Output QueueLogic::Load(PersistedState state, Millis now) {
  return Collect(*state_, [&](State& s) {
    s.Load(&state, now);
    s.Resync(now);
  });
}

Output QueueLogic::Restore(PersistedState state, Millis now) {
  return Collect(*state_, [&](State& s) { s.Load(&state, now); });
}

Output QueueLogic::HandleIq(const InboundIq& iq, Millis now) {
  return Collect(*state_, [&](State& s) { s.HandleIq(iq, now); });
}

Output QueueLogic::HandlePresence(const PresenceChange& presence, Millis now) {
  return Collect(*state_, [&](State& s) { s.HandlePresence(presence, now); });
}

Output QueueLogic::Tick(Millis now) {
  return Collect(*state_, [&](State& s) { s.Tick(now); });
}

Output QueueLogic::Resync(Millis now) {
  return Collect(*state_, [&](State& s) { s.Resync(now); });
}

std::optional<Millis> QueueLogic::NextDeadline() const {
  std::optional<Millis> next;
  auto consider = [&next](Millis due) {
    next = next ? std::min(*next, due) : due;
  };
  if (!state_->holds_due.empty()) consider(state_->holds_due.begin()->first);
  if (!state_->nicks_due.empty()) consider(state_->nicks_due.begin()->first);
  if (!state_->pings_due.empty()) consider(state_->pings_due.begin()->first);
  if (!state_->leaves_due.empty()) consider(state_->leaves_due.begin()->first);
  if (!state_->forget_due.empty()) {
    consider(std::get<0>(*state_->forget_due.begin()));
  }
  if (!state_->buckets.empty()) {
    consider(state_->last_sweep + kBucketSweepMs);
  }
  return next;
}

size_t QueueLogic::WaitingCount() const { return state_->waiting.size(); }

std::vector<std::string> QueueLogic::QueueOf(const std::string& channel) const {
  std::vector<std::string> clients;
  auto it = state_->channels.find(channel);
  if (it == state_->channels.end()) return clients;
  for (const auto& [seq, client] : it->second.queue) clients.push_back(client);
  return clients;
}

}  // namespace pzservice
