// The call in progress: one QueueLogic input (an IQ, a presence, a tick, a
// load or a resync) and everything it has produced so far.
//
// The parts of the logic write their changes and stanzas here, never to a
// member of their own, so that each function's effects are the `Call` it
// was given. A Call lives for one input, on the stack of the QueueLogic
// method that handles it; its `out` is what that method returns.
#ifndef PZQUEUE_SERVICE_LOGIC_CALL_H_
#define PZQUEUE_SERVICE_LOGIC_CALL_H_

#include <limits>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "service/logic/queue_logic.h"

namespace pzservice {

// Earlier than any time a caller gives: "never happened".
inline constexpr Millis kNever = std::numeric_limits<Millis>::min();

struct Call {
  explicit Call(Millis time) : now(time) {}
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  void Persist(Change change) { out.changes.push_back(std::move(change)); }
  void Send(pzwire::Stanza stanza) { out.stanzas.push_back(std::move(stanza)); }
  void Note(Event event) { out.events.push_back(std::move(event)); }

  // Queues an item push to an agent resource. Items are sent at the end
  // of the call, all of a resource's in as few stanzas as fit (see
  // Outbox::FlushItems), resources in the order of their first item.
  void AddItem(const std::string& resource, pzwire::Stanza item) {
    auto [it, inserted] = items.try_emplace(resource);
    if (inserted) item_order.push_back(resource);
    it->second.push_back(std::move(item));
  }

  // The time the caller gave for this input.
  const Millis now;
  Output out;

  std::vector<std::string> item_order;
  std::unordered_map<std::string, std::vector<pzwire::Stanza>> items;
  // Customers whose position update is due at once. They are sent at the
  // end of the call, so that they tell the position after all of its
  // departures; a client is in `holds_now` until its update is sent.
  std::vector<std::string> holds_now_order;
  std::unordered_set<std::string> holds_now;
  // (agent resource, client) pairs sent a departure item in this call, so
  // that a snapshot later in the call does not send another.
  std::set<std::pair<std::string, std::string>> departures_told;
};

}  // namespace pzservice

#endif  // PZQUEUE_SERVICE_LOGIC_CALL_H_
