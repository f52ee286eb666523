/*
 * Keeps the waiting customers of each channel in arrival order and answers the requests that add,
 * remove or accept them. A customer lives in waiting_, while the channel's tree holds a sequence
 * number and a pointer to the map's key, so Join fills the map first and Depart empties the tree
 * first. Each departure goes through Depart, which schedules position updates for those behind: at
 * once through the call's holds_now, or later through holds_due_. Running graces sit in
 * leaves_due_. Tick works off both timed sets, and NextDeadline tells when it next has work.
 */
#include "service/logic/queues.h"

#include <algorithm>
#include <cmath>

#include "service/logic/agent_lists.h"
#include "service/logic/drain.h"
#include "service/logic/presence.h"
#include "service/logic/stanzas.h"

namespace pzservice {
namespace {

// Weight of the newest wait in the channel's average.
constexpr double kEstimateWeight = 0.25;
// Acks a channel needs before it gives an estimate.
constexpr int64_t kEstimateMinAcks = 3;

// Reads a required parameter; false when it is absent, empty or too long.
bool Param(const pzwire::Stanza& pz, const char* name, std::string* value) {
  const std::string* found = pz.FindAttribute(name);
  // A value of exactly kMaxParamBytes still passes. On false, `value` is left as it was.
  if (found == nullptr || found->empty() || found->size() > kMaxParamBytes) {
    return false;
  }
  *value = *found;
  return true;
}

// Channel, client and wait stay unset here, since Depart fills them in.
Event Leave(const char* reason) {
  Event event;
  event.kind = Event::Kind::kLeave;
  event.detail = reason;
  return event;
}

// The agents of `channel`, compared form, each once, in the settings' order.
std::vector<std::string> AgentsOf(const ChannelSettings& channel) {
  std::vector<std::string> agents;
  for (const std::string& agent : channel.agents) {
    pzwire::Jid jid;
    // An entry that does not parse is kept as written. Two entries that differ only in the
    // resource give the same bare form, and the second is dropped.
    std::string bare = pzwire::ParseJid(agent, &jid) ? jid.Bare() : agent;
    if (std::find(agents.begin(), agents.end(), bare) == agents.end()) {
      agents.push_back(bare);
    }
  }
  return agents;
}

}  // namespace

Queues::Queues(const LogicSettings& settings, Outbox* outbox,
               Presence* presence, AgentLists* lists)
    : settings_(settings), outbox_(outbox), presence_(presence), lists_(lists) {
  // Reads only the settings, so the siblings need not be ready yet.
  Configure();
}

Queues::AgentChannels Queues::AgentChannelsOf(const LogicSettings& settings) {
  AgentChannels agents;
  for (const auto& [name, channel] : settings.channels) {
    for (const std::string& agent : AgentsOf(channel)) {
      // AgentsOf has removed repeats, so a channel is added at most once per agent.
      agents[agent].push_back(name);
    }
  }
  return agents;
}

// The pointer survives later joins, because the map does not move its entries when it grows, but
// Depart of this client ends its life.
Customer* Queues::Find(const std::string& client) {
  auto it = waiting_.find(client);
  return it == waiting_.end() ? nullptr : &it->second;
}

const Channel& Queues::ChannelNamed(const std::string& name) const {
  // Throws for a name that is not configured, so the caller must know that the channel exists.
  return channels_.at(name);
}

bool Queues::IsAgent(const std::string& bare) const {
  return agent_channels_.count(bare) != 0;
}

const std::vector<std::string>& Queues::ChannelsOf(
    const std::string& bare) const {
  // Throws for anyone who is not an agent, so ask IsAgent first, as OnAck does.
  return agent_channels_.at(bare);
}

std::vector<std::string> Queues::QueueOf(const std::string& channel) const {
  std::vector<std::string> clients;
  auto it = channels_.find(channel);
  if (it == channels_.end()) return clients;
  // The tree iterates by ascending seq, which is the order of joining.
  for (const auto& [seq, client] : it->second.queue) clients.push_back(*client);
  return clients;
}

pzwire::Stanza Queues::HoldPz(const Customer& customer) const {
  const Channel& channel = channels_.at(customer.channel);
  // order_of_key counts the smaller keys, hence the + 1: with seqs 4, 7 and 9 waiting, seq 7 has
  // one key before it and is position 2 of 3.
  size_t position = channel.queue.order_of_key(customer.seq) + 1;
  return pzservice::HoldPz(position, channel.queue.size(),
                           EstimateMinutes(channel));
}

std::optional<int64_t> Queues::EstimateMinutes(const Channel& channel) {
  if (channel.acks < kEstimateMinAcks) return std::nullopt;
  // Rounded up to whole minutes and never below 1: an average of 150000 ms is 2.5 and gives 3, an
  // average of 0 gives 1.
  auto ceiling =
      static_cast<int64_t>(std::ceil(channel.average_wait_ms / 60000.0));
  return std::max<int64_t>(1, ceiling);
}

std::vector<ChannelStatus> Queues::Status(size_t max_clients) const {
  std::vector<ChannelStatus> all;
  all.reserve(channels_.size());
  for (const auto& [name, channel] : channels_) {
    ChannelStatus& status = all.emplace_back();
    status.name = name;
    status.waiting = channel.queue.size();
    status.max_waiting = channel.settings.max_waiting;
    status.agents = channel.agents.size();
    for (const std::string& agent : channel.agents) {
      if (const Presence::Resources* online = presence_->ResourcesOf(agent)) {
        // Counts resources, not agents: an agent online twice adds 2, and one who serves two
        // channels is counted in both.
        status.agent_resources_online += online->size();
      }
    }
    status.estimate_minutes = EstimateMinutes(channel);
    for (const auto& [seq, client] : channel.queue) {
      const Customer& customer = waiting_.at(*client);
      // Taken from the head of the queue before the limit is tested, so it is filled in even when
      // max_clients is 0.
      if (status.oldest_joined == 0) status.oldest_joined = customer.joined;
      if (status.first.size() >= max_clients) break;
      status.first.push_back({*client, customer.name, customer.joined});
    }
  }
  return all;
}

WaitingRow Queues::Row(const std::string& client,
                       const Customer& customer) const {
  // last_hold_sent and hold_due are not part of the row, so a restored customer starts with no
  // update sent and none pending.
  return WaitingRow{client,          customer.channel, customer.name,
                    customer.joined, customer.seq,     customer.leave_at};
}

// ---- the requests ------------------------------------------------------

void Queues::OnRequest(Call* call, const InboundIq& iq,
                       const pzwire::Jid& from) {
  std::string channel_name;
  if (iq.type != "get" || !Param(*iq.payload, "channel", &channel_name)) {
    return outbox_->ReplyError(call, iq, "modify", "bad-request");
  }
  auto channel = channels_.find(channel_name);
  if (channel == channels_.end()) {
    return outbox_->ReplyError(call, iq, "cancel", "item-not-found");
  }
  std::string client = from.Bare();
  Customer* customer = Find(client);
  // Asking again for the same channel keeps the place in the queue: it only ends a running grace
  // and sends the position again.
  if (customer != nullptr && customer->channel == channel_name) {
    EndGrace(call, client, customer);
    outbox_->Reply(call, iq, std::nullopt);
    SendHold(call, client, customer, from.Full());
    return;
  }
  // Tested before the customer leaves the old channel, so a full target refuses the move and costs
  // them nothing. With max_waiting 2, the third customer is refused.
  if (channel->second.queue.size() >= channel->second.settings.max_waiting) {
    return outbox_->ReplyError(call, iq, "wait", "resource-constraint");
  }
  if (customer != nullptr) {
    // `customer` dangles after this call. No "none" is pushed, because the position in the new
    // channel follows below.
    Depart(call, client, "cancel", Leave("moved"));
  }
  Join(call, from, channel_name);
  outbox_->Reply(call, iq, std::nullopt);
  // The requesting resource is named as well, so it gets the position even if it is not known to
  // be online.
  SendHold(call, client, &waiting_.at(client), from.Full());
}

void Queues::OnCancel(Call* call, const InboundIq& iq,
                      const pzwire::Jid& from) {
  std::string channel_name;
  if (iq.type != "set" || !Param(*iq.payload, "channel", &channel_name)) {
    return outbox_->ReplyError(call, iq, "modify", "bad-request");
  }
  if (channels_.count(channel_name) == 0) {
    return outbox_->ReplyError(call, iq, "cancel", "item-not-found");
  }
  std::string client = from.Bare();
  Customer* customer = Find(client);
  if (customer != nullptr && customer->channel != channel_name) {
    // Waiting elsewhere: nothing to cancel here, and the status stays.
    outbox_->Reply(call, iq, std::nullopt);
    SendHold(call, client, customer, from.Full());
    return;
  }
  // A client who waits nowhere skips this and still gets a result and "none", so cancelling twice
  // gives the same answer.
  if (customer != nullptr) {
    Depart(call, client, "cancel", Leave("cancel"));
  }
  outbox_->Reply(call, iq, std::nullopt);
  presence_->PushToCustomer(call, client, from.Full(), NonePz());
}

void Queues::OnAck(Call* call, const InboundIq& iq, const pzwire::Jid& from) {
  std::string client_param;
  if (iq.type != "set" || !Param(*iq.payload, "client", &client_param)) {
    return outbox_->ReplyError(call, iq, "modify", "bad-request");
  }
  std::string agent = from.Bare();
  if (!IsAgent(agent)) {
    return outbox_->ReplyError(call, iq, "auth", "forbidden");
  }
  pzwire::Jid client_jid;
  if (!pzwire::ParseJid(client_param, &client_jid)) {
    return outbox_->ReplyError(call, iq, "cancel", "item-not-found");
  }
  // A client waiting outside the agent's channels gets the same answer as
  // one waiting nowhere: an agent learns nothing of other channels.
  std::string client = client_jid.Bare();
  Customer* customer = Find(client);
  // Must come after the IsAgent check, as ChannelsOf throws for others.
  const std::vector<std::string>& mine = ChannelsOf(agent);
  if (customer == nullptr ||
      std::find(mine.begin(), mine.end(), customer->channel) == mine.end()) {
    return outbox_->ReplyError(call, iq, "cancel", "item-not-found");
  }
  std::string channel_name = customer->channel;
  Channel& channel = channels_.at(channel_name);
  // Read before Depart erases the customer. The floor of 0 covers a clock that went back since the
  // join.
  auto wait =
      static_cast<double>(std::max<Millis>(0, call->now - customer->joined));
  // The first ack sets the average, later ones move it by a quarter of the difference: after
  // 60000, a wait of 120000 gives 0.25 * 120000 + 0.75 * 60000 = 75000. The count is raised
  // afterwards, because 0 selects the first case.
  channel.average_wait_ms =
      channel.acks == 0 ? wait
                        : kEstimateWeight * wait +
                              (1 - kEstimateWeight) * channel.average_wait_ms;
  ++channel.acks;
  call->Persist(
      EstimateRow{channel_name, channel.average_wait_ms, channel.acks});
  Event acked;
  acked.kind = Event::Kind::kAck;
  acked.agent = agent;
  // Ends the life of `customer`; from here on only the copied strings are used.
  Depart(call, client, "acked", std::move(acked));
  outbox_->Reply(call, iq, std::nullopt);
  presence_->PushToCustomer(call, client, std::string(), AckPz(agent, client));
}

// ---- changes -----------------------------------------------------------

void Queues::Join(Call* call, const pzwire::Jid& from,
                  const std::string& channel_name) {
  std::string client = from.Bare();
  Customer customer;
  customer.channel = channel_name;
  customer.name = presence_->NameFor(from);
  customer.joined = call->now;
  // One counter serves all channels and only grows, so a new customer sorts last in any queue,
  // whatever the clock says.
  customer.seq = next_seq_++;
  // The client must not be waiting already: emplace would keep the old entry, and its old seq
  // would go into this queue. OnRequest calls Depart first for that reason.
  auto [it, inserted] = waiting_.emplace(client, std::move(customer));
  (void)inserted;
  // Points at the key inside the map, not at the local `client`, which is gone on return.
  channels_.at(channel_name).queue.insert({it->second.seq, &it->first});
  call->Persist(Row(client, it->second));
  Event joined;
  joined.kind = Event::Kind::kJoin;
  joined.channel = channel_name;
  joined.client = client;
  call->Note(std::move(joined));
  lists_->ShowRequest(call, client, it->second);
}

// `client` must be the caller's own copy, not a reference to the map's key or to an entry of a due
// set: it is still read after those are erased. A client who is not waiting is ignored, and `why`
// is then not noted.
void Queues::Depart(Call* call, const std::string& client, const char* act,
                    Event why) {
  auto it = waiting_.find(client);
  if (it == waiting_.end()) return;
  Customer& customer = it->second;
  // Copied, because the agents are told after the customer has been erased.
  std::string channel_name = customer.channel;
  why.channel = channel_name;
  why.client = client;
  why.waited_ms = std::max<Millis>(0, call->now - customer.joined);
  call->Note(std::move(why));
  Channel& channel = channels_.at(channel_name);
  // The rank has to be taken before the erase. Afterwards it is the place of the first customer
  // behind: when 5 leaves 3, 5, 8, its rank is 1, and rank 1 is then 8.
  size_t rank = channel.queue.order_of_key(customer.seq);
  channel.queue.erase(customer.seq);
  // The due sets are keyed by time and client, so the stored time is needed to find the entry. An
  // entry left behind could act on the same client after a new join.
  if (customer.hold_due != 0) holds_due_.erase({customer.hold_due, client});
  if (customer.leave_at != 0) leaves_due_.erase({customer.leave_at, client});
  presence_->DropPendingName(client);
  waiting_.erase(it);
  call->Persist(WaitingDelete{client});
  lists_->ShowDeparture(call, client, channel_name, act);
  // Those ahead keep their position and get no update. When the last customer leaves, the search
  // gives end() and the loop does nothing.
  for (auto behind = channel.queue.find_by_order(rank);
       behind != channel.queue.end(); ++behind) {
    ScheduleHold(call, *behind->second, &waiting_.at(*behind->second));
  }
}

void Queues::Rename(Call* call, const std::string& client,
                    const std::string& name) {
  Customer* customer = Find(client);
  // An unchanged name causes neither a write to the store nor new items for the agents.
  if (customer == nullptr || customer->name == name) return;
  customer->name = name;
  call->Persist(Row(client, *customer));
  lists_->ShowRequest(call, client, *customer);
}

void Queues::SendHold(Call* call, const std::string& client, Customer* customer,
                      const std::string& also) {
  presence_->PushToCustomer(call, client, also, HoldPz(*customer));
  // Takes the client out of the updates due in this call, so SendHoldsNow does not send the
  // position twice.
  call->holds_now.erase(client);
  HoldSent(client, customer, call->now);
}

void Queues::HoldSent(const std::string& client, Customer* customer,
                      Millis now) {
  customer->last_hold_sent = now;
  if (customer->hold_due != 0) {
    // Erased while hold_due still has the old time, which is part of the key.
    holds_due_.erase({customer->hold_due, client});
    customer->hold_due = 0;
  }
}

// A position update after a departure: now, or when the customer's last
// one is old enough.
void Queues::ScheduleHold(Call* call, const std::string& client,
                          Customer* customer) {
  // One pending update is enough for several departures, because the position is worked out when
  // it is sent, not here.
  if (customer->hold_due != 0 || call->holds_now.count(client) != 0 ||
      !presence_->HasOnline(client)) {
    return;
  }
  Millis interval = settings_.position_update_ms;
  // kNever is tested by itself first, so that it does not enter the subtraction.
  if (customer->last_hold_sent == kNever ||
      call->now - customer->last_hold_sent >= interval) {
    // The set answers whether a client is due, the vector keeps the order of sending.
    call->holds_now.insert(client);
    call->holds_now_order.push_back(client);
    return;
  }
  // With an interval of 5000 and the last update at 10000, a departure at 12000 makes the next one
  // due at 15000.
  customer->hold_due = customer->last_hold_sent + interval;
  holds_due_.insert({customer->hold_due, client});
}

void Queues::StartGrace(Call* call, const std::string& client) {
  Customer* customer = Find(client);
  // A grace that is already running keeps its first deadline.
  if (customer == nullptr || customer->leave_at != 0) return;
  customer->leave_at = call->now + settings_.grace_ms;
  leaves_due_.insert({customer->leave_at, client});
  // Stored, so that Restore can take up the same deadline.
  call->Persist(Row(client, *customer));
}

void Queues::EndGrace(Call* call, const std::string& client,
                      Customer* customer) {
  if (customer->leave_at == 0) return;
  // Must precede the reset below, as leave_at is part of the key.
  leaves_due_.erase({customer->leave_at, client});
  customer->leave_at = 0;
  call->Persist(Row(client, *customer));
}

// ---- time --------------------------------------------------------------

void Queues::Tick(Call* call) {
  // Graces come before position updates, so that an update sent below already counts these
  // departures. A deadline equal to now is due.
  while (!leaves_due_.empty() && leaves_due_.begin()->first <= call->now) {
    std::string client = leaves_due_.begin()->second;
    leaves_due_.erase(leaves_due_.begin());
    Customer* customer = Find(client);
    if (customer == nullptr) continue;
    // The set entry is already gone; the field is cleared to agree with it before Depart looks at
    // it.
    customer->leave_at = 0;
    Depart(call, client, "cancel", Leave("grace"));
    presence_->PushToCustomer(call, client, std::string(), NonePz());
  }
  while (!holds_due_.empty() && holds_due_.begin()->first <= call->now) {
    std::string client = holds_due_.begin()->second;
    holds_due_.erase(holds_due_.begin());
    Customer* customer = Find(client);
    if (customer == nullptr) continue;
    customer->hold_due = 0;
    // For a customer who went offline in the meantime the update is dropped, not put off.
    if (presence_->HasOnline(client)) {
      SendHold(call, client, customer, std::string());
    }
  }
}

void Queues::SendHoldsNow(Call* call) {
  for (const std::string& client : call->holds_now_order) {
    // The vector may still name clients whose position went out earlier in the call; SendHold
    // removed those from the set only.
    if (call->holds_now.count(client) == 0) continue;
    Customer* customer = Find(client);
    if (customer != nullptr && presence_->HasOnline(client)) {
      SendHold(call, client, customer, std::string());
    }
  }
  call->holds_now_order.clear();
  call->holds_now.clear();
}

std::optional<Millis> Queues::NextDeadline() const {
  std::optional<Millis> next;
  // Both sets are sorted by time, so their first entries are the earliest. With both empty there
  // is no deadline.
  if (!holds_due_.empty()) next = holds_due_.begin()->first;
  if (!leaves_due_.empty()) {
    Millis leave = leaves_due_.begin()->first;
    next = next ? std::min(*next, leave) : leave;
  }
  return next;
}

// ---- settings ----------------------------------------------------------

// Last first, so that nobody behind is sent a position update on the way.
void Queues::Close(Call* call, const std::string& channel) {
  OrderedQueue& queue = channels_.at(channel).queue;
  while (!queue.empty()) {
    // Copied, because Depart erases the key that the queue entry points to.
    std::string client = *queue.find_by_order(queue.size() - 1)->second;
    Depart(call, client, "cancel", Leave("closed"));
    presence_->PushToCustomer(call, client, std::string(), NonePz());
  }
}

void Queues::Configure() {
  // A channel erased here with customers in its queue would leave them in waiting_ under a name
  // that at() can no longer find, so Close has to run before the settings change takes effect
  // here.
  for (auto it = channels_.begin(); it != channels_.end();) {
    if (settings_.channels.count(it->first) == 0) {
      it = channels_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [name, channel] : settings_.channels) {
    // Finds the old state or creates an empty one. A queue longer than a lowered max_waiting stays
    // whole; only new customers are refused.
    Channel& state = channels_[name];
    state.settings = channel;
    state.agents = AgentsOf(channel);
  }
  // Replaced as a whole, so references obtained from ChannelsOf do not outlast this call.
  agent_channels_ = AgentChannelsOf(settings_);
}

// ---- loading -----------------------------------------------------------

void Queues::Clear() {
  // The channels themselves stay, with their settings and agents; only what Restore and
  // RestoreEstimates load is reset.
  for (auto& [name, channel] : channels_) {
    channel.queue.clear();
    channel.average_wait_ms = 0;
    channel.acks = 0;
  }
  waiting_.clear();
  holds_due_.clear();
  leaves_due_.clear();
  next_seq_ = 1;
}

void Queues::Restore(Call* call, std::vector<WaitingRow>* rows) {
  // The queue entries, inserted at the end in queue order: a tree grown at
  // its right end stays in the cache, one grown in the store's order (by
  // client) misses it at every level.
  struct Entry {
    int64_t seq;
    OrderedQueue* queue;
    const std::string* client;
  };
  std::vector<Entry> entries;
  entries.reserve(rows->size());
  waiting_.reserve(rows->size());
  Drain(rows, [&](WaitingRow&& row) {
    // Done before the channel is looked up, so rows about to be deleted count too. Seqs 5 and 9
    // make the next one 10.
    next_seq_ = std::max(next_seq_, row.seq + 1);
    auto channel = channels_.find(row.channel);
    if (channel == channels_.end()) {
      call->Persist(WaitingDelete{std::move(row.client)});
      return;
    }
    Customer customer;
    customer.name = std::move(row.name);
    customer.joined = row.joined;
    customer.seq = row.seq;
    customer.leave_at = row.leave_at;
    customer.channel = std::move(row.channel);
    auto [it, inserted] =
        waiting_.try_emplace(std::move(row.client), std::move(customer));
    // For a repeated client the first row wins, and no second queue entry is made.
    if (!inserted) return;
    entries.push_back(Entry{row.seq, &channel->second.queue, &it->first});
    // A deadline that has already passed is handled by the next Tick.
    if (row.leave_at != 0) leaves_due_.insert({row.leave_at, it->first});
  });
  // One sort serves all channels: each queue receives its own entries in ascending order.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.seq < b.seq; });
  for (const Entry& entry : entries) {
    entry.queue->insert({entry.seq, entry.client});
  }
}

void Queues::RestoreEstimates(const std::vector<EstimateRow>& rows) {
  for (const EstimateRow& row : rows) {
    auto channel = channels_.find(row.channel);
    // The channels must be configured before this; estimates for others are skipped.
    if (channel == channels_.end()) continue;
    channel->second.average_wait_ms = row.average_wait_ms;
    channel->second.acks = row.acks;
  }
}

}  // namespace pzservice
