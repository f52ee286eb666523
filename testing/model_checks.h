// A model of the queue service kept the simple way, and the invariants that
// tie what agents and customers were sent to it. Shared by the model test
// (random sequences) and the inbound-path fuzz target (fuzzed streams).
//
// The model takes the same inputs as the logic (requests, cancels, acks,
// presence changes, ticks) and says what the reply must be. The checks
// compare a resource's PluginView, replayed from the pushes it was sent,
// with the model; each returns one readable line per violation, none when
// the view agrees.
#ifndef PZQUEUE_TESTING_MODEL_CHECKS_H_
#define PZQUEUE_TESTING_MODEL_CHECKS_H_

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "service/logic/queue_logic.h"
#include "testing/service_test_support.h"

namespace pztest {

struct Model {
  explicit Model(pzservice::LogicSettings logic_settings)
      : settings(std::move(logic_settings)) {}

  pzservice::LogicSettings settings;
  std::map<std::string, std::vector<std::string>> queues;  // channel -> clients
  std::map<std::string, std::string> channel_of;           // waiting client
  std::map<std::string, std::string> name_of;
  std::map<std::string, pzservice::Millis> joined;
  std::map<std::string, pzservice::Millis> leave_at;
  // bare JID -> full JID -> nick, of every online resource.
  std::map<std::string, std::map<std::string, std::string>> online;
  // The status each customer resource must have heard last.
  std::map<std::string, std::string> status;

  bool IsAgent(const std::string& bare) const;
  std::vector<std::string> ChannelsOf(const std::string& agent) const;
  // The client's place in its queue, from 1.
  size_t Position(const std::string& client) const;

  // Each takes a bare or full JID as the server stamped it (lower case) and
  // returns the expected reply: "result" or the error condition.
  std::string Request(const std::string& full, const std::string& channel,
                      pzservice::Millis now);
  std::string Cancel(const std::string& full, const std::string& channel);
  std::string Ack(const std::string& full, const std::string& client);
  // *newly: the resource was not online before.
  void Available(const std::string& full, const std::string& nick, bool* newly);
  void Unavailable(const std::string& full, pzservice::Millis now);
  void Tick(pzservice::Millis now);
  // The settings were reloaded: the customers of a channel that is gone
  // leave it and are told "none".
  void Reconfigure(pzservice::LogicSettings next);
  // The service restarted or resynced: every online customer resource is
  // told its status again.
  void Restarted();
  // After a restart: nick changes not yet passed on may be lost, so the
  // names and nicks are the persisted ones.
  void Adopt(const pzservice::PersistedState& state);

 private:
  void TellCustomer(const std::string& bare, const std::string& also,
                    const std::string& act);
  void Depart(const std::string& client);
  std::string NameFor(const std::string& full) const;
};

// The reply with `id` among `out`'s stanzas: "result", the error's
// condition, or "(no reply)".
std::string ReplyOf(const pzservice::Output& out, const std::string& id);

// The online agent resource `full` (of `bare`): its list holds exactly the
// model's queues of the agent's channels, in order, with each entry's join
// time and, when `settled` (nick changes are coalesced like position
// updates), its name.
std::vector<std::string> AgentMismatches(const Model& model,
                                         const std::string& bare,
                                         const std::string& full,
                                         const PluginView& view, bool settled);

// The online customer resource `full` (of `bare`): its last status is the
// model's; while it holds, the position it was shown is at least its place
// (exactly its place when `exact_positions`, after the updates are due).
std::vector<std::string> CustomerMismatches(const Model& model,
                                            const std::string& bare,
                                            const std::string& full,
                                            const PluginView& view,
                                            bool exact_positions);

// Both checks over every online resource of the model but those in
// `silent` (sessions that ended unseen: they receive nothing); `views`
// holds what each resource was sent (a missing one was sent nothing).
// `exact_positions`: settled, with every coalesced update sent.
std::vector<std::string> ModelMismatches(
    const Model& model, const std::map<std::string, PluginView>& views,
    bool exact_positions, const std::set<std::string>& silent = {});

}  // namespace pztest

#endif  // PZQUEUE_TESTING_MODEL_CHECKS_H_
