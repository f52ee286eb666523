// The agent lists: what each online agent resource was shown, kept in step
// with the queues by item pushes and, after a gap, by snapshots.
//
// Rows are written cautious first: a row says the list may hold a stale
// entry (dirty) until the call after the push that made it clean, so that
// a crash between a commit and its pushes leaves the next snapshot sending
// the entry again.
//
// Thread safety: as QueueLogic (one thread owns it).
#ifndef PZQUEUE_SERVICE_LOGIC_AGENT_LISTS_H_
#define PZQUEUE_SERVICE_LOGIC_AGENT_LISTS_H_

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/logic/call.h"
#include "service/logic/queue_logic.h"

namespace pzservice {

class Presence;
class Queues;
struct Customer;

class AgentLists {
 public:
  // The siblings must outlive this object; they are not used before the
  // first call.
  AgentLists(Queues* queues, Presence* presence);
  AgentLists(const AgentLists&) = delete;
  AgentLists& operator=(const AgentLists&) = delete;

  // At the start of each call: writes the rows that the previous call's
  // pushes made less cautious, as they are now.
  void WriteSettled(Call* call);

  // A request item for `client` to every online resource of the agents of
  // its channel (a new wait, or a new name).
  void ShowRequest(Call* call, const std::string& client,
                   const Customer& customer);
  // An `act` item ("cancel" or "acked") for `client`, who left `channel`,
  // to every online resource of the channel's agents.
  void ShowDeparture(Call* call, const std::string& client,
                     const std::string& channel, const char* act);
  // The snapshot of agent resource `resource` (of agent `bare`): cancels
  // for what it was shown and is gone, then every waiting customer of its
  // channels in queue order.
  void Snapshot(Call* call, const std::string& resource,
                const std::string& bare);

  // A cancel for each customer waiting in `channel` to agent resource
  // `resource`, which no longer shows that channel; recorded as departures
  // are, so that a snapshot soon after sends them again.
  void Withdraw(Call* call, const std::string& resource,
                const std::string& channel);

  // Forgets departures pushed long enough ago.
  void Tick(Call* call);
  std::optional<Millis> NextDeadline() const;

  void Clear();
  // Moves the rows in (grouped by resource, as the store gives them),
  // freeing their storage as it goes; rows whose resource names no JID are
  // deleted. Those of a resource that is no agent's now are kept: a reload
  // may make it one again, and its snapshot then cancels what it holds.
  void Restore(Call* call, std::vector<ShownRow>* rows);

 private:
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

  // Calls fn(resource) for every online resource of every agent of
  // `channel`.
  template <typename Fn>
  void ForEachAgentResource(const std::string& channel, Fn fn) const;
  static bool NamesJid(const std::string& resource);
  const Shown* Find(const std::string& resource,
                    const std::string& client) const;
  static ShownRow RowOf(const std::string& resource, const std::string& client,
                        const Shown& row);
  void Put(Call* call, const std::string& resource, const std::string& client,
           const Shown& row);
  // An `act` item for `client`, gone from `channel`, to `resource`.
  void ShowGone(Call* call, const std::string& resource,
                const std::string& client, const std::string& channel,
                const char* act);
  void Unshow(const std::string& resource, const std::string& client);

  Queues* const queues_;
  Presence* const presence_;

  // agent resource -> client -> the wait it was shown.
  std::unordered_map<std::string, std::unordered_map<std::string, Shown>>
      shown_;
  // (resource, client) pairs whose rows are to be made less cautious
  // (cleaned or dropped). The next call writes them as `shown_` holds them
  // then (see WriteSettled).
  std::set<std::pair<std::string, std::string>> settle_;
  // (time, resource, client): departed rows to forget after a while.
  std::set<std::tuple<Millis, std::string, std::string>> forget_due_;
};

}  // namespace pzservice

#endif  // PZQUEUE_SERVICE_LOGIC_AGENT_LISTS_H_
