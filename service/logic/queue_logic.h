// The queue logic of pzqueue-service: what the service does with one
// inbound IQ, one presence change or one tick, without any I/O.
//
// The logic owns the queues in memory. Each call returns an Output: the
// changes to persist and the stanzas to send. The caller must commit
// `changes` (all of them, in order, in one transaction) before it sends
// `stanzas` (in order). Nothing here reads a clock: every call takes the
// time from the caller, in milliseconds since the Unix epoch (UTC).
//
//   QueueLogic logic(config);
//   Output out = logic.Load(persisted, now);   // from the store
//   store.Commit(out.changes); Send(out.stanzas);
//   ...
//   out = logic.HandleIq(iq, now);             // per inbound stanza
//   out = logic.Tick(now);                     // at NextDeadline() or so
//
// Thread safety: a QueueLogic is not thread-safe; one thread owns it. Load
// and Restore move rows in on threads of their own as well, all joined
// before they return.
#ifndef PZQUEUE_SERVICE_LOGIC_QUEUE_LOGIC_H_
#define PZQUEUE_SERVICE_LOGIC_QUEUE_LOGIC_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "wire/stanza.h"

namespace pzservice {

// Milliseconds since 1970-01-01T00:00:00Z, as given by the caller.
using Millis = int64_t;

// ---- Changes to persist ----------------------------------------------

// A customer waiting in a channel. `seq` orders a channel's queue (lower
// is earlier) and is unique across all channels. `leave_at` is 0, or the
// time at which the customer leaves because no resource of theirs is
// online.
struct WaitingRow {
  std::string client;  // bare JID; the key
  std::string channel;
  std::string name;
  Millis joined = 0;
  int64_t seq = 0;
  Millis leave_at = 0;
};
struct WaitingDelete {
  std::string client;
};
// What an agent resource was last shown: `client` is (or may be) in that
// resource's list, for its wait `seq` in `channel`. `dirty`: the list may
// hold another entry for the client (it left, or came back), so the next
// snapshot cancels it first. `gone_at`: 0, or when the client's departure
// was pushed to that resource.
struct ShownRow {
  std::string resource;  // full JID of the agent resource
  std::string client;
  std::string channel;
  int64_t seq = 0;
  bool dirty = false;
  Millis gone_at = 0;
};
struct ShownDelete {
  std::string resource;
  std::string client;
};
// An online resource (any sender that sent available presence).
struct ResourceRow {
  std::string jid;  // full JID; the key
  std::string nick;
};
struct ResourceDelete {
  std::string jid;
};
// A channel's wait estimate: the weighted average wait from join to ack,
// and how many acks fed it.
struct EstimateRow {
  std::string channel;
  double average_wait_ms = 0;
  int64_t acks = 0;
};

// One change. Rows are upserts by their key; deletes remove by key and do
// nothing when the key is absent.
using Change = std::variant<WaitingRow, WaitingDelete, ShownRow, ShownDelete,
                            ResourceRow, ResourceDelete, EstimateRow>;

// Everything the store holds, as loaded at start-up. Order of rows is
// free.
struct PersistedState {
  std::vector<WaitingRow> waiting;
  std::vector<ShownRow> shown;
  std::vector<ResourceRow> resources;
  std::vector<EstimateRow> estimates;
};

// ---- What happened -----------------------------------------------------

// One thing a call did that an operator counts or reads in the log. Not
// persisted; the caller may drop them. Every text is a bare or full JID, a
// configured channel name or one of the fixed words below, never other
// text from a stanza.
struct Event {
  enum class Kind {
    kJoin,       // `client` began to wait in `channel`
    kLeave,      // `client` left `channel`: `detail` says why (below)
    kAck,        // `agent` acknowledged `client` in `channel`
    kRefusal,    // a request of `client` was refused: `detail`
    kPushError,  // the resource `client` answered a push with an error
  };
  Kind kind = Kind::kJoin;
  std::string channel;  // join, leave, ack; else empty
  // The customer's bare JID; for a refusal the sender's bare JID; for a
  // push error the full JID that answered.
  std::string client;
  std::string agent;  // ack: the agent's bare JID
  // leave: "cancel" (asked to), "moved" (joined another channel), "grace"
  // (no resource came back in time) or "closed" (a reload removed the
  // channel); refusal: its condition
  // ("bad-request", "item-not-found", ...); push error: its condition, or
  // "undefined-condition" when it names none.
  std::string detail;
  // refusal: the request's act ("request", "cancel", "ack"), "disco", or
  // empty for anything else.
  std::string request;
  Millis waited_ms = 0;  // leave, ack: from join to now
};

// What one call produced. Commit `changes` in one transaction, then send
// `stanzas` (each a complete <iq> with from, to, id and type set, in the
// stream's namespace: the root carries no "xmlns") in order:
// replies and status pushes first, the item pushes to agents' resources
// last. `events` say what happened, in order.
struct Output {
  std::vector<Change> changes;
  std::vector<pzwire::Stanza> stanzas;
  std::vector<Event> events;
};

// One channel as the status page shows it: read-only, at one time.
struct ChannelStatus {
  std::string name;
  size_t waiting = 0;
  size_t max_waiting = 0;
  Millis oldest_joined = 0;  // 0 when nobody waits
  size_t agents = 0;         // configured agents (bare JIDs)
  size_t agent_resources_online = 0;
  // The wait a newcomer is told, in minutes; absent while the channel has
  // too few acks to estimate.
  std::optional<int64_t> estimate_minutes;
  struct Client {
    std::string client;  // bare JID
    std::string name;
    Millis joined = 0;
  };
  // The first customers in queue order, at most as many as asked for.
  std::vector<Client> first;
};

// ---- Settings ----------------------------------------------------------

struct ChannelSettings {
  std::vector<std::string> agents;  // bare JIDs
  size_t max_waiting = 1000;
};

struct LogicSettings {
  std::string component_jid;  // e.g. "queue.example.com"
  std::map<std::string, ChannelSettings> channels;
  // How long a customer with no online resource keeps their place.
  Millis grace_ms = Millis{120} * 1000;
  // The least time between two position updates to one customer
  // (config key "position_update_seconds").
  Millis position_update_ms = Millis{3} * 1000;
  // How often each online resource is sent an XEP-0199 ping (config key
  // "liveness_seconds"); 0: never.
  Millis liveness_ms = Millis{60} * 1000;
  // The token bucket per sender (bare JID): refill rate and capacity.
  double rate_per_second = 10;
  double rate_burst = 30;
  // Prefix of the ids of the pushes this logic sends; the caller makes it
  // differ between runs (e.g. from the start time).
  std::string id_prefix = "pzs";
  // Upper bound on the serialised size of one outbound stanza.
  size_t max_stanza_bytes = size_t{64} * 1024;
};

// The longest parameter value a request may carry, in bytes.
inline constexpr size_t kMaxParamBytes = 1023;

// ---- The logic ---------------------------------------------------------

class QueueLogic {
 public:
  explicit QueueLogic(LogicSettings settings);
  ~QueueLogic();
  QueueLogic(const QueueLogic&) = delete;
  QueueLogic& operator=(const QueueLogic&) = delete;

  // Replaces the state with `state` (as loaded from the store) and returns
  // a resync (see Resync) plus the changes that drop what the settings no
  // longer allow (customers of channels that are gone). Pass the state
  // with std::move to have its rows moved in, not copied.
  Output Load(PersistedState state, Millis now);

  // Load without the resync: only the changes that drop what the settings
  // no longer allow. For a caller that sends nothing before its first
  // Resync (the service, which resyncs when connected).
  Output Restore(PersistedState state, Millis now);

  // Handles one inbound stanza `iq` as the server delivered it (its "from"
  // stamped); any other than an <iq> is ignored. Replies go to its sender.
  // Its payload is its first child element; in an error, the <error> child
  // wherever it stands. Answers to our pushes produce no stanzas: a result
  // shows that its sender is there; an error to one of this run's pushes, from
  // a full JID not heard from since the last Resync, whose condition says the
  // addressee is gone
  // ("service-unavailable", "recipient-unavailable", "item-not-found",
  // "remote-server-not-found"), counts as that resource's unavailable
  // presence. Other errors change nothing. Answers to pings: see Tick.
  Output HandleIq(const pzwire::Stanza& iq, Millis now);

  // Handles one presence change from a client: an inbound stanza, of which
  // any other than a <presence> is ignored. Its type is "" (available) or
  // "unavailable" (others are ignored); an XEP-0172 <nick> gives the
  // resource's nick. Nick changes of an online resource are written, and a
  // waiting customer's new name shown to the agents, at most once per
  // position_update_ms per bare JID: the first at once, the latest at the
  // next Tick after the interval.
  Output HandlePresence(const pzwire::Stanza& presence, Millis now);

  // Sends due position updates and lets customers whose grace has run out
  // leave. Call it at NextDeadline() (or more often; extra ticks are free).
  //
  // It also pings: each online resource is sent an XEP-0199 ping once per
  // liveness_ms, at its own phase of the period (phases of resources that
  // came online together are spread evenly over it). A resource that has
  // answered one of this run's pings with a result, and then answers one
  // with an error or leaves it unanswered until its next ping time (one
  // period), counts as unavailable: its session ended unseen. One that
  // never answered with a result is not judged. Ping state is not
  // persisted, and a Resync forgets the pings in flight.
  Output Tick(Millis now);

  // Sends every online agent resource a snapshot of its channels, and every
  // other online resource its status ("hold" while waiting, else "none").
  // Call it after the connection to the server was re-established (Load
  // does it itself). Sessions may have ended unseen meanwhile, so every
  // resource then online is unconfirmed until it sends presence, an IQ or
  // a result, and an error to a push says it is gone (see HandleIq).
  Output Resync(Millis now);

  // Takes `settings` in place of the current ones (a reload of the
  // configuration) and returns what that changes. Channels, their agents
  // and max_waiting, the timings and the rate limit take effect;
  // component_jid, id_prefix and max_stanza_bytes stay as they were, for
  // the pushes already sent carry them. The customers of a channel that is
  // gone leave it and are told "none", as after a cancel, and its agents
  // get cancels. Each online resource of an agent taken off a channel gets
  // a cancel for each customer waiting there; each online resource of an
  // agent given a channel gets a snapshot (see Resync). A new channel
  // starts empty; a lower max_waiting only refuses new requests. A grace,
  // position update or nick change already scheduled keeps its time.
  Output Reconfigure(LogicSettings settings, Millis now);

  // The earliest time at which Tick has work (a position update, a nick
  // change, a grace that runs out, a ping, housekeeping), if any.
  std::optional<Millis> NextDeadline() const;

  // Read-only views for the CLI, the status page, tests and benchmarks.
  size_t WaitingCount() const;
  // Every channel, by name, with at most `max_clients` of its first
  // customers. O(channels + agent resources + max_clients) for each
  // channel: it never walks a whole queue.
  std::vector<ChannelStatus> Status(size_t max_clients) const;
  // The clients of `channel` in queue order.
  std::vector<std::string> QueueOf(const std::string& channel) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// "2024-05-01T12:34:56Z" for `time`.
std::string FormatUtc(Millis time);

}  // namespace pzservice

#endif  // PZQUEUE_SERVICE_LOGIC_QUEUE_LOGIC_H_
