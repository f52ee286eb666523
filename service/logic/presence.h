// Presence: which resources are online and their nicks, which of them are
// unconfirmed since the last resync, coalesced nick changes, and the
// liveness pings that find sessions that ended unseen. A customer's last
// resource going offline starts their grace; one coming back ends it.
//
// Thread safety: as QueueLogic (one thread owns it).
#ifndef PZQUEUE_SERVICE_LOGIC_PRESENCE_H_
#define PZQUEUE_SERVICE_LOGIC_PRESENCE_H_

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "service/logic/call.h"
#include "service/logic/inbound.h"
#include "service/logic/queue_logic.h"
#include "wire/jid.h"

namespace pzservice {

class AgentLists;
class Outbox;
class Queues;

class Presence {
 public:
  // full JID -> nick ("" when none).
  using Resources = std::map<std::string, std::string>;

  // The siblings must outlive this object; they are not used before the
  // first call.
  Presence(const LogicSettings& settings, Outbox* outbox, Queues* queues,
           AgentLists* lists);
  Presence(const Presence&) = delete;
  Presence& operator=(const Presence&) = delete;

  // ---- reading ----
  bool HasOnline(const std::string& bare) const;
  // The online resources of `bare`, or nullptr when none.
  const Resources* ResourcesOf(const std::string& bare) const;
  // (bare, full) of every online resource, sorted.
  std::vector<std::pair<std::string, std::string>> AllResources() const;
  // The name a customer joining from `from` gets: its resource's nick, else
  // another online resource's, else its local part (or domain).
  std::string NameFor(const pzwire::Jid& from) const;

  // A status push to every online resource of `bare`, and to `also` (the
  // asking resource) when it is not among them.
  void PushToCustomer(Call* call, const std::string& bare,
                      const std::string& also, const pzwire::Stanza& pz);

  // ---- inputs ----
  void Handle(Call* call, const PresenceChange& presence);
  // `full` sent something: its session is alive.
  void Confirm(const std::string& full) { unconfirmed_.erase(full); }
  // An answer to a ping: true when `iq` is one. A result shows that the
  // resource answers pings; an error from one that did counts as its
  // unavailable presence. An error from one that never did (a client
  // without ping support) changes nothing.
  bool OnPingAnswer(Call* call, const InboundIq& iq, const pzwire::Jid& from);
  // An error answering one of this run's pushes (see QueueLogic::HandleIq).
  void OnPushError(Call* call, const InboundIq& iq, const pzwire::Jid& from);
  // Forgets the pending name change of `client`, who left its queue.
  void DropPendingName(const std::string& client);
  // After the connection came back: every online resource is unconfirmed,
  // and a ping in flight when the stream dropped may have been lost.
  void Unconfirm();

  // After liveness_ms changed: each online resource gets ping times in the
  // new period (none when it is 0). Whether it answered a ping is kept; a
  // ping in flight is no longer waited for.
  void RetimeLiveness(Millis now);

  // ---- time ----
  // Due nick changes, then due pings.
  void Tick(Call* call);
  std::optional<Millis> NextDeadline() const;

  // ---- loading ----
  void Clear();
  // Moves the rows in, freeing their storage as it goes; rows that name no
  // JID are deleted.
  void Restore(Call* call, std::vector<ResourceRow>* rows);

 private:
  // The liveness of one online resource. Its pings fall at `phase` plus a
  // multiple of the period. Not persisted: after a restart no resource has
  // answered a ping of this run, so none of an earlier run counts as
  // missed.
  struct Liveness {
    Millis phase = 0;
    Millis due = 0;         // its next ping time
    std::string pending;    // the id of its unanswered ping, or empty
    bool answered = false;  // answered one of this run's pings with a result
  };

  // Nick changes of one bare JID not yet passed on. They are written (and
  // a waiting customer's new name shown to the agents) at most once per
  // position_update_ms: `last` is when they last were, `due` (0: nothing
  // pending) when the pending ones will be.
  struct NickChanges {
    Millis last = kNever;
    Millis due = 0;
    std::set<std::string> resources;  // online full JIDs whose nick changed
    std::optional<std::string> name;  // the waiting customer's next name
  };

  void Unavailable(Call* call, const std::string& bare,
                   const std::string& full);
  void ScheduleNicks(Call* call, const std::string& bare);
  void FlushNicks(Call* call, const std::string& bare);
  Millis PingPhase(uint64_t slot) const;
  Millis NextPingTime(Millis phase, Millis now) const;
  void TrackLiveness(const std::string& full, Millis now);
  void UntrackLiveness(const std::string& full);
  void PingDue(Call* call);
  // The unavailable presence of `full`, whose session ended unseen.
  void GoneUnseen(Call* call, const std::string& full);

  const LogicSettings& settings_;
  Outbox* const outbox_;
  Queues* const queues_;
  AgentLists* const lists_;

  // bare JID -> its online resources.
  std::unordered_map<std::string, Resources> online_;
  // Online resources not heard from since the last resync. Their sessions
  // may have ended while the server or this service was away, with no
  // unavailable presence to tell us; the resync's pushes reach each of
  // them, and a push error saying that one is gone ends it (see
  // OnPushError). Always a subset of `online_`.
  std::unordered_set<std::string> unconfirmed_;
  std::unordered_map<std::string, NickChanges> nicks_;
  std::set<std::pair<Millis, std::string>> nicks_due_;
  // Online resource -> its liveness (empty when liveness_ms is 0), and the
  // ping times.
  std::unordered_map<std::string, Liveness> liveness_;
  std::set<std::pair<Millis, std::string>> pings_due_;
  uint64_t next_ping_slot_ = 0;
};

}  // namespace pzservice

#endif  // PZQUEUE_SERVICE_LOGIC_PRESENCE_H_
