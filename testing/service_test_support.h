// Helpers shared by the service's tests: building the stanzas it is sent,
// writing the ones it sends as XML or as one short line each, and a
// plug-in's list replayed from the item pushes it was sent.
#ifndef PZQUEUE_TESTING_SERVICE_TEST_SUPPORT_H_
#define PZQUEUE_TESTING_SERVICE_TEST_SUPPORT_H_

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "service/logic/queue_logic.h"
#include "wire/stanza.h"

namespace pztest {

// 2024-05-01T12:34:56Z
inline constexpr pzservice::Millis kT0 = 1714566896000;

// An inbound <iq from=`from` to="queue.example.com" type=`type` id=`id`>
// around <pz xmlns="pz:queue"/> with `params` as its attributes.
pzwire::Stanza QueueIq(const std::string& from, const std::string& type,
                       std::vector<std::pair<std::string, std::string>> params,
                       const std::string& id = "q1");
// The same <pz/> in <iq type=`type` to=`service`>, as a client sends it
// to a running service (its connection gives it an id).
pzwire::Stanza QueueIqTo(
    const std::string& service, const std::string& type,
    std::vector<std::pair<std::string, std::string>> params);
pzwire::Stanza RequestIq(const std::string& from, const std::string& channel,
                         const std::string& id = "q1");
pzwire::Stanza CancelIq(const std::string& from, const std::string& channel,
                        const std::string& id = "q1");
pzwire::Stanza AckIq(const std::string& from, const std::string& client,
                     const std::string& id = "q1");
pzwire::Stanza Available(const std::string& from,
                         const std::string& nick = std::string());
pzwire::Stanza Unavailable(const std::string& from);

// The XML text of `stanza` as the service sends it: through the wire
// layer's own writer.
std::string Xml(const pzwire::Stanza& stanza);

// One line per stanza, without the ids of pushes:
//   "carol@example.com/pc <- result q1"
//   "carol@example.com/pc <- error q1 item-not-found"
//   "carol@example.com/pc <- hold 'position 1 of 1'"
//   "carol@example.com/pc <- ack alice@example.com carol@example.com"
//   "carol@example.com/pc <- ping"
//   "alice@example.com/desk <- items request carol@example.com 'Carol'
//        support 2024-05-01T12:34:56Z; cancel dave@example.com support"
std::string Brief(const pzwire::Stanza& stanza);
std::vector<std::string> Briefs(const pzservice::Output& output);

// An agent's plug-in list as it would hold it: "request" adds at the end
// or updates in place, "acked" and "cancel" remove; status pushes are
// remembered as the last status.
struct PluginView {
  struct Entry {
    std::string client, name, group, time;
  };
  std::vector<Entry> list;
  std::string last_act;  // "" before any status push
  std::string last_msg;
  std::string last_agent, last_client;

  void Apply(const pzwire::Stanza& stanza);
};

// Routes each stanza of `output` to views[to].
void Deliver(const pzservice::Output& output,
             std::map<std::string, PluginView>* views);

}  // namespace pztest

#endif  // PZQUEUE_TESTING_SERVICE_TEST_SUPPORT_H_
