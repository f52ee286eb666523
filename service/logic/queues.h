// The queues: who waits in which channel and in what order, the wait
// estimates, position updates, and the requests that change them (request,
// cancel, ack). A customer with no online resource keeps their place for
// the grace period (see Presence, which starts and ends it).
//
// Thread safety: as QueueLogic (one thread owns it).
#ifndef PZQUEUE_SERVICE_LOGIC_QUEUES_H_
#define PZQUEUE_SERVICE_LOGIC_QUEUES_H_

#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/logic/call.h"
#include "service/logic/inbound.h"
#include "service/logic/queue_logic.h"
#include "wire/jid.h"

namespace pzservice {

class AgentLists;
class Outbox;
class Presence;

// A channel's queue: seq -> client, with the rank of a key in O(log n). The
// client is the key of its entry in the waiting map, which a node-based map
// keeps in place until the entry is erased (after its queue entry is).
using OrderedQueue =
    __gnu_pbds::tree<int64_t, const std::string*, std::less<int64_t>,
                     __gnu_pbds::rb_tree_tag,
                     __gnu_pbds::tree_order_statistics_node_update>;

struct Customer {
  std::string channel;
  std::string name;
  Millis joined = 0;
  int64_t seq = 0;
  Millis leave_at = 0;  // 0, or when the grace runs out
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

class Queues {
 public:
  // agent bare JID (compared form) -> its channels, in the settings' order.
  using AgentChannels = std::map<std::string, std::vector<std::string>>;

  // The siblings must outlive this object; they are not used before the
  // first call.
  Queues(const LogicSettings& settings, Outbox* outbox, Presence* presence,
         AgentLists* lists);
  Queues(const Queues&) = delete;
  Queues& operator=(const Queues&) = delete;

  // ---- reading ----
  // The customer `client` (bare JID), or nullptr when not waiting.
  Customer* Find(const std::string& client);
  const Channel& ChannelNamed(const std::string& name) const;
  bool IsAgent(const std::string& bare) const;
  // The channels of agent `bare`, in the settings' order.
  const std::vector<std::string>& ChannelsOf(const std::string& bare) const;
  const AgentChannels& agent_channels() const { return agent_channels_; }
  // The agents of each channel of `settings`, as Configure takes them.
  static AgentChannels AgentChannelsOf(const LogicSettings& settings);
  size_t WaitingCount() const { return waiting_.size(); }
  std::vector<std::string> QueueOf(const std::string& channel) const;
  // The customer's status: its position and the estimate.
  pzwire::Stanza HoldPz(const Customer& customer) const;
  // The wait in minutes that `channel`'s customers are told, if any yet.
  static std::optional<int64_t> EstimateMinutes(const Channel& channel);
  std::vector<ChannelStatus> Status(size_t max_clients) const;
  WaitingRow Row(const std::string& client, const Customer& customer) const;

  // ---- the requests (iq.payload is the <pz/>) ----
  void OnRequest(Call* call, const InboundIq& iq, const pzwire::Jid& from);
  void OnCancel(Call* call, const InboundIq& iq, const pzwire::Jid& from);
  void OnAck(Call* call, const InboundIq& iq, const pzwire::Jid& from);

  // ---- changes ----
  // Removes `client` from its queue: `act` ("cancel" or "acked") items to
  // the channel's agents, position updates to those behind. Notes `why`
  // (a leave or an ack) with the channel, the client and the wait filled
  // in.
  void Depart(Call* call, const std::string& client, const char* act,
              Event why);
  // Gives a waiting customer a new name, shown to the agents.
  void Rename(Call* call, const std::string& client, const std::string& name);
  // Sends `client` its position now, to every online resource and `also`.
  void SendHold(Call* call, const std::string& client, Customer* customer,
                const std::string& also);
  // Records that `customer` was just sent its position by a resync.
  void HoldSent(const std::string& client, Customer* customer, Millis now);
  // The grace of `client`, whose last resource went offline: starts it, or
  // (EndGrace) ends it because one came back.
  void StartGrace(Call* call, const std::string& client);
  void EndGrace(Call* call, const std::string& client, Customer* customer);

  // ---- time ----
  // Customers whose grace ran out leave; due position updates are sent.
  void Tick(Call* call);
  // The position updates due at once in this call; at its end.
  void SendHoldsNow(Call* call);
  std::optional<Millis> NextDeadline() const;

  // ---- settings ----
  // Every customer of `channel` leaves it, as after a cancel, and is told
  // "none": for a channel that the settings are about to drop.
  void Close(Call* call, const std::string& channel);
  // Takes the channels and agents of the settings as they are now: new
  // channels start empty, the others keep their queues and estimates.
  // Channels that the settings dropped must have been closed.
  void Configure();

  // ---- loading ----
  void Clear();
  // Moves the rows in, freeing their storage as it goes; rows of channels
  // that are gone are deleted.
  void Restore(Call* call, std::vector<WaitingRow>* rows);
  void RestoreEstimates(const std::vector<EstimateRow>& rows);

 private:
  void Join(Call* call, const pzwire::Jid& from,
            const std::string& channel_name);
  void ScheduleHold(Call* call, const std::string& client, Customer* customer);

  const LogicSettings& settings_;
  Outbox* const outbox_;
  Presence* const presence_;
  AgentLists* const lists_;

  std::map<std::string, Channel> channels_;
  AgentChannels agent_channels_;
  // client bare JID -> the customer, while waiting.
  std::unordered_map<std::string, Customer> waiting_;
  std::set<std::pair<Millis, std::string>> holds_due_;
  std::set<std::pair<Millis, std::string>> leaves_due_;
  int64_t next_seq_ = 1;
};

}  // namespace pzservice

#endif  // PZQUEUE_SERVICE_LOGIC_QUEUES_H_
