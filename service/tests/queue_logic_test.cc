// The queue logic, scenario by scenario: stanzas in, stanzas out, with the
// time given by each step.
#include "service/logic/queue_logic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "service/logic/inbound.h"
#include "testing/service_test_support.h"
#include "wire/namespaces.h"
#include "wire/stanza.h"
#include "wire/xml_text.h"

namespace pzservice {
namespace {

using pztest::AckIq;
using pztest::Available;
using pztest::Briefs;
using pztest::CancelIq;
using pztest::kT0;
using pztest::QueueIq;
using pztest::RequestIq;
using pztest::Unavailable;

const char kAlice[] = "alice@example.com/desk";
const char kAlicePhone[] = "alice@example.com/phone";
const char kBob[] = "bob@example.com/laptop";
const char kFrank[] = "frank@example.com/desk";
const char kCarol[] = "carol@example.com/pc";
const char kCarol2[] = "carol@example.com/phone";
const char kDave[] = "dave@example.com/pc";
const char kErin[] = "erin@example.com/pc";

LogicSettings Settings() {
  LogicSettings settings;
  settings.component_jid = "queue.example.com";
  settings.channels["support"].agents = {"alice@example.com",
                                         "bob@example.com"};
  settings.channels["support"].max_waiting = 3;
  settings.channels["billing"].agents = {"bob@example.com",
                                         "frank@example.com"};
  settings.grace_ms = Millis{120} * 1000;
  settings.position_update_ms = 3000;
  settings.rate_per_second = 1000;
  settings.rate_burst = 1000;
  settings.liveness_ms = 0;  // pings have scenarios of their own
  return settings;
}

// `iq` without its children.
pzwire::Stanza WithoutPayload(pzwire::Stanza iq) {
  iq.mutable_children().clear();
  return iq;
}

// An error reply from `from`, with the stanza error `condition`.
pzwire::Stanza ErrorIq(const std::string& from, const std::string& id,
                       const std::string& condition) {
  pzwire::Stanza iq = WithoutPayload(QueueIq(from, "error", {}, id));
  pzwire::Stanza& error = iq.AddChild(pzwire::Stanza("error"));
  error.SetAttribute("type", "cancel");
  error.AddChild(pzwire::Stanza(condition, pzwire::kStanzasNs));
  return iq;
}

// One input: an IQ, a presence, a tick, a resync (the connection to the
// server came back), `from`'s answer to the last push it was sent (a
// result, or an error with `condition`), or a reload of the settings
// (Settings() as `change` leaves them).
struct Input {
  enum Kind { kIq, kPresence, kTick, kResync, kAnswer, kReload } kind = kTick;
  pzwire::Stanza iq;
  pzwire::Stanza presence;
  std::string from;
  std::string condition;  // empty: a result
  void (*change)(LogicSettings*) = nullptr;
};
Input In(pzwire::Stanza stanza) {
  Input input;
  if (stanza.name() == "iq") {
    input.kind = Input::kIq;
    input.iq = std::move(stanza);
  } else {
    input.kind = Input::kPresence;
    input.presence = std::move(stanza);
  }
  return input;
}
Input Tick() { return Input(); }
Input Resync() {
  Input input;
  input.kind = Input::kResync;
  return input;
}
Input Reload(void (*change)(LogicSettings*)) {
  Input input;
  input.kind = Input::kReload;
  input.change = change;
  return input;
}
Input Answer(const std::string& from, const std::string& condition = "") {
  Input input;
  input.kind = Input::kAnswer;
  input.from = from;
  input.condition = condition;
  return input;
}

struct Step {
  Millis at;  // after kT0
  Input input;
  std::vector<std::string> expect;
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
  void (*adjust)(LogicSettings*) = nullptr;
};

// `from` comes online, waiting nowhere, and is told so.
Step Online(Millis at, const std::string& from) {
  return {at, In(Available(from)), {from + " <- none 'not waiting'"}};
}

// `from` asks to wait in `channel` and is told `position`; `also` is what
// else goes out (agents' items, other resources' statuses).
Step Joins(Millis at, const std::string& from, const std::string& channel,
           const std::string& position, std::vector<std::string> also = {}) {
  std::vector<std::string> expect = {from + " <- result q1",
                                     from + " <- hold '" + position + "'"};
  expect.insert(expect.end(), also.begin(), also.end());
  return {at, In(RequestIq(from, channel)), std::move(expect)};
}

// `from` cancels in `channel` and is told it waits nowhere; `also` as above.
Step Leaves(Millis at, const std::string& from, const std::string& channel,
            std::vector<std::string> also = {}) {
  std::vector<std::string> expect = {from + " <- result q1",
                                     from + " <- none 'not waiting'"};
  expect.insert(expect.end(), also.begin(), also.end());
  return {at, In(CancelIq(from, channel)), std::move(expect)};
}

// The id of the last push (or ping) each resource was sent.
using LastPushes = std::map<std::string, std::string>;

Output Feed(QueueLogic* logic, const Input& input, Millis now,
            LastPushes* pushes) {
  Output out;
  switch (input.kind) {
    case Input::kIq:
      out = logic->HandleIq(input.iq, now);
      break;
    case Input::kPresence:
      out = logic->HandlePresence(input.presence, now);
      break;
    case Input::kTick:
      out = logic->Tick(now);
      break;
    case Input::kResync:
      out = logic->Resync(now);
      break;
    case Input::kReload: {
      LogicSettings settings = Settings();
      input.change(&settings);
      out = logic->Reconfigure(std::move(settings), now);
      break;
    }
    case Input::kAnswer: {
      const std::string& id = (*pushes)[input.from];
      if (input.condition.empty()) {
        out = logic->HandleIq(
            WithoutPayload(QueueIq(input.from, "result", {}, id)), now);
      } else {
        out = logic->HandleIq(ErrorIq(input.from, id, input.condition), now);
      }
      break;
    }
  }
  for (const pzwire::Stanza& stanza : out.stanzas) {
    const std::string& type = *stanza.FindAttribute("type");
    if (type == "set" || type == "get") {
      (*pushes)[*stanza.FindAttribute("to")] = *stanza.FindAttribute("id");
    }
  }
  return out;
}

// Lines per recipient, in the order each recipient gets them; the order
// between recipients is free.
std::map<std::string, std::vector<std::string>> ByRecipient(
    const std::vector<std::string>& lines) {
  std::map<std::string, std::vector<std::string>> grouped;
  for (const std::string& line : lines) {
    grouped[line.substr(0, line.find(" <- "))].push_back(line);
  }
  return grouped;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "\n  " + line;
  return text;
}

const Scenario kScenarios[] = {
    {"JoinTellsEveryResourceAndEveryAgent",
     {
         {0, In(Available(kAlice)), {}},
         {0,
          In(Available(kCarol, "Carol")),
          {"carol@example.com/pc <- none 'not waiting'"}},
         Online(0, kCarol2),
         Joins(1000, kCarol, "support", "position 1 of 1",
               {"carol@example.com/phone <- hold 'position 1 of 1'",
                "alice@example.com/desk <- items request carol@example.com "
                "'Carol' support 2024-05-01T12:34:57Z"}),
         // No presence from dave: the asking resource alone hears, and the
         // name is the local part.
         Joins(2000, kDave, "support", "position 2 of 2",
               {"alice@example.com/desk <- items request dave@example.com "
                "'dave' support 2024-05-01T12:34:58Z"}),
         // Asking again keeps the place; agents hear nothing new.
         {3000,
          In(RequestIq(kCarol2, "support", "q2")),
          {"carol@example.com/phone <- result q2",
           "carol@example.com/pc <- hold 'position 1 of 2'",
           "carol@example.com/phone <- hold 'position 1 of 2'"}},
     }},
    {"UnknownAndFullChannels",
     {
         {0,
          In(RequestIq(kCarol, "sales")),
          {"carol@example.com/pc <- error q1 item-not-found"}},
         {0,
          In(CancelIq(kCarol, "sales")),
          {"carol@example.com/pc <- error q1 item-not-found"}},
         Joins(0, "c1@example.com/x", "support", "position 1 of 1"),
         Joins(0, "c2@example.com/x", "support", "position 2 of 2"),
         Joins(0, "c3@example.com/x", "support", "position 3 of 3"),
         {0,
          In(RequestIq(kCarol, "support")),
          {"carol@example.com/pc <- error q1 resource-constraint"}},
         // A waiting customer may still ask again in a full channel.
         Joins(0, "c3@example.com/x", "support", "position 3 of 3"),
     }},
    {"RequestForAnotherChannelMoves",
     {
         {0, In(Available(kAlice)), {}},
         {0, In(Available(kBob)), {}},
         Joins(0, kCarol, "support", "position 1 of 1",
               {"alice@example.com/desk <- items request carol@example.com "
                "'carol' support 2024-05-01T12:34:56Z",
                "bob@example.com/laptop <- items request carol@example.com "
                "'carol' support 2024-05-01T12:34:56Z"}),
         Joins(5000, kCarol, "billing", "position 1 of 1",
               {"alice@example.com/desk <- items cancel carol@example.com "
                "support",
                "bob@example.com/laptop <- items cancel carol@example.com "
                "support; request carol@example.com 'carol' billing "
                "2024-05-01T12:35:01Z"}),
     }},
    {"Cancel",
     {
         {0, In(Available(kAlice)), {}},
         Online(0, kCarol),
         Joins(0, kCarol, "support", "position 1 of 1",
               {"alice@example.com/desk <- items request carol@example.com "
                "'carol' support 2024-05-01T12:34:56Z"}),
         // A cancel for another channel leaves the wait and its status.
         {1000,
          In(CancelIq(kCarol, "billing")),
          {"carol@example.com/pc <- result q1",
           "carol@example.com/pc <- hold 'position 1 of 1'"}},
         Leaves(2000, kCarol, "support",
                {"alice@example.com/desk <- items cancel carol@example.com "
                 "support"}),
         // Not waiting: result and "none", no agent push.
         Leaves(3000, kCarol, "support"),
     }},
    {"AckFirstWinsAndOnlyAgentsOfTheChannel",
     {
         {0, In(Available(kAlice)), {}},
         {0, In(Available(kBob)), {}},
         Online(0, kCarol),
         Joins(0, kCarol, "support", "position 1 of 1",
               {"alice@example.com/desk <- items request carol@example.com "
                "'carol' support 2024-05-01T12:34:56Z",
                "bob@example.com/laptop <- items request carol@example.com "
                "'carol' support 2024-05-01T12:34:56Z"}),
         {1000,
          In(AckIq(kErin, "carol@example.com")),
          {"erin@example.com/pc <- error q1 forbidden"}},
         // An agent of billing only, for a client waiting in support: as
         // if the client waited nowhere, so that no agent can probe other
         // channels.
         {1000,
          In(AckIq(kFrank, "carol@example.com")),
          {"frank@example.com/desk <- error q1 item-not-found"}},
         {1000,
          In(AckIq(kFrank, "nobody@example.com")),
          {"frank@example.com/desk <- error q1 item-not-found"}},
         // A sender who is no agent at all, for a client who waits nowhere.
         {1000,
          In(AckIq(kErin, "nobody@example.com")),
          {"erin@example.com/pc <- error q1 forbidden"}},
         {1000,
          In(AckIq(kAlice, "dave@example.com")),
          {"alice@example.com/desk <- error q1 item-not-found"}},
         // The customer cannot ack itself, whatever the payload claims.
         {1000,
          In(QueueIq(kCarol, "set",
                     {{"act", "ack"},
                      {"client", "carol@example.com"},
                      {"agent", "alice@example.com"}})),
          {"carol@example.com/pc <- error q1 forbidden"}},
         {2000,
          In(AckIq(kAlice, "carol@example.com")),
          {"alice@example.com/desk <- result q1",
           "carol@example.com/pc <- ack alice@example.com carol@example.com "
           "'accepted by alice@example.com'",
           "alice@example.com/desk <- items acked carol@example.com support",
           "bob@example.com/laptop <- items acked carol@example.com support"}},
         {2001,
          In(AckIq(kBob, "carol@example.com")),
          {"bob@example.com/laptop <- error q1 item-not-found"}},
     }},
    {"PositionUpdatesAreCoalesced",
     {
         Online(0, "c1@example.com/x"),
         Online(0, "c2@example.com/x"),
         Online(0, "c3@example.com/x"),
         Joins(0, "c1@example.com/x", "billing", "position 1 of 1"),
         Joins(0, "c2@example.com/x", "billing", "position 2 of 2"),
         Joins(0, "c3@example.com/x", "billing", "position 3 of 3"),
         Joins(0, "c4@example.com/x", "billing", "position 4 of 4"),
         // c2 and c3 heard at 0 s, so what c1 leaving changes waits until
         // 3 s. c4 has no online resource and is not told.
         Leaves(1000, "c1@example.com/x", "billing"),
         // A second departure ahead of c3 within its interval.
         Leaves(2000, "c2@example.com/x", "billing"),
         {2999, Tick(), {}},
         // One update, the latest.
         {3000, Tick(), {"c3@example.com/x <- hold 'position 1 of 2'"}},
         Online(4000, "c5@example.com/x"),
         Joins(4000, "c5@example.com/x", "billing", "position 3 of 3"),
         // Behind c3, ahead of c5: c3 hears nothing, c5 at 7 s.
         Leaves(5000, "c4@example.com/x", "billing"),
         {6999, Tick(), {}},
         {7000, Tick(), {"c5@example.com/x <- hold 'position 2 of 2'"}},
         // Long enough since the last one: at once.
         Leaves(10500, "c3@example.com/x", "billing",
                {"c5@example.com/x <- hold 'position 1 of 1'"}),
         {20000, Tick(), {}},
     }},
    {"WaitEstimateAfterThreeAcks",
     {
         Online(0, "c1@example.com/x"),
         Joins(0, "c1@example.com/x", "billing", "position 1 of 1"),
         Joins(0, "c2@example.com/x", "billing", "position 2 of 2"),
         Joins(0, "c3@example.com/x", "billing", "position 3 of 3"),
         Online(0, "c4@example.com/x"),
         Joins(0, "c4@example.com/x", "billing", "position 4 of 4"),
         {60000,
          In(AckIq(kFrank, "c1@example.com")),
          {"frank@example.com/desk <- result q1",
           "c1@example.com/x <- ack frank@example.com c1@example.com "
           "'accepted by frank@example.com'",
           "c4@example.com/x <- hold 'position 3 of 3'"}},
         {120000,
          In(AckIq(kFrank, "c2@example.com")),
          {"frank@example.com/desk <- result q1",
           "c4@example.com/x <- hold 'position 2 of 2'"}},
         // Waits of 1, 2 and 3 min weighted: 101.25 s, "about 2 min".
         {180000,
          In(AckIq(kFrank, "c3@example.com")),
          {"frank@example.com/desk <- result q1",
           "c4@example.com/x <- hold 'position 1 of 1, about 2 min'"}},
         Joins(181000, "c4@example.com/x", "billing",
               "position 1 of 1, about 2 min"),
     }},
    {"AgentSnapshotCancelsWhatLeftWhileAway",
     {
         {0, In(Available(kAlice)), {}},
         Joins(0, kCarol, "support", "position 1 of 1",
               {"alice@example.com/desk <- items request carol@example.com "
                "'carol' support 2024-05-01T12:34:56Z"}),
         Joins(1000, kDave, "support", "position 2 of 2",
               {"alice@example.com/desk <- items request dave@example.com "
                "'dave' support 2024-05-01T12:34:57Z"}),
         {2000, In(Unavailable(kAlice)), {}},
         Leaves(3000, kDave, "support"),
         Joins(4000, kErin, "support", "position 2 of 2"),
         {5000,
          In(Available(kAlice)),
          {"alice@example.com/desk <- items cancel dave@example.com support; "
           "request carol@example.com 'carol' support 2024-05-01T12:34:56Z; "
           "request erin@example.com 'erin' support 2024-05-01T12:35:00Z"}},
         // A resource never shown anything gets no cancels.
         {6000,
          In(Available("alice@example.com/phone")),
          {"alice@example.com/phone <- items request carol@example.com 'carol' "
           "support 2024-05-01T12:34:56Z; request erin@example.com 'erin' "
           "support 2024-05-01T12:35:00Z"}},
         // An agent of two channels gets both, channel by channel.
         Joins(7000, kDave, "billing", "position 1 of 1"),
         {8000,
          In(Available(kBob)),
          {"bob@example.com/laptop <- items request dave@example.com 'dave' "
           "billing 2024-05-01T12:35:03Z; request carol@example.com 'carol' "
           "support 2024-05-01T12:34:56Z; request erin@example.com 'erin' "
           "support 2024-05-01T12:35:00Z"}},
     }},
    {"GraceKeepsThePlaceThenLeaves",
     {
         {0, In(Available(kAlice)), {}},
         Online(0, kCarol),
         Online(0, kDave),
         Joins(0, kCarol, "support", "position 1 of 1",
               {"alice@example.com/desk <- items request carol@example.com "
                "'carol' support 2024-05-01T12:34:56Z"}),
         Joins(0, kDave, "support", "position 2 of 2",
               {"alice@example.com/desk <- items request dave@example.com "
                "'dave' support 2024-05-01T12:34:56Z"}),
         // Back within the grace: same place.
         {10000, In(Unavailable(kCarol)), {}},
         {50000,
          In(Available(kCarol)),
          {"carol@example.com/pc <- hold 'position 1 of 2'"}},
         {200000, Tick(), {}},
         // Gone for good: leaves when the grace runs out.
         {300000, In(Unavailable(kCarol)), {}},
         {419999, Tick(), {}},
         {420000,
          Tick(),
          {"alice@example.com/desk <- items cancel carol@example.com support",
           "dave@example.com/pc <- hold 'position 1 of 1'"}},
         Online(420001, kCarol),
     }},
    {"RateLimitPerSender",
     {
         {0,
          In(RequestIq(kCarol, "support", "r1")),
          {"carol@example.com/pc <- result r1",
           "carol@example.com/pc <- hold 'position 1 of 1'"}},
         {0,
          In(RequestIq(kCarol2, "support", "r2")),
          {"carol@example.com/phone <- result r2",
           "carol@example.com/phone <- hold 'position 1 of 1'"}},
         // The bucket is per bare JID: the second resource shares it.
         {0,
          In(RequestIq(kCarol, "support", "r3")),
          {"carol@example.com/pc <- result r3",
           "carol@example.com/pc <- hold 'position 1 of 1'"}},
         {0,
          In(RequestIq(kCarol2, "support", "r4")),
          {"carol@example.com/phone <- error r4 policy-violation"}},
         {0,
          In(RequestIq(kDave, "support", "r5")),
          {"dave@example.com/pc <- result r5",
           "dave@example.com/pc <- hold 'position 2 of 2'"}},
         {999,
          In(RequestIq(kCarol, "support", "r6")),
          {"carol@example.com/pc <- error r6 policy-violation"}},
         {1500,
          In(RequestIq(kCarol, "support", "r7")),
          {"carol@example.com/pc <- result r7",
           "carol@example.com/pc <- hold 'position 1 of 2'"}},
     },
     [](LogicSettings* settings) {
       settings->rate_per_second = 1;
       settings->rate_burst = 3;
     }},
    {"IdentityIsTheStampedSender",
     {
         {0, In(Available(kAlice)), {}},
         // Case folded to the form the server stamps; the payload's client
         // claims nothing.
         {0,
          In(QueueIq("Carol@Example.COM/pc", "get",
                     {{"act", "request"},
                      {"channel", "support"},
                      {"client", "mallory@example.com"}})),
          {"Carol@Example.COM/pc <- result q1",
           "carol@example.com/pc <- hold 'position 1 of 1'",
           "alice@example.com/desk <- items request carol@example.com 'carol' "
           "support 2024-05-01T12:34:56Z"}},
         {1000,
          In(AckIq(kAlice, "CAROL@example.com")),
          {"alice@example.com/desk <- result q1",
           "alice@example.com/desk <- items acked carol@example.com support"}},
     }},
    {"NickChangeUpdatesTheAgentsEntry",
     {
         {0, In(Available(kAlice)), {}},
         {0,
          In(Available(kCarol, "Carol")),
          {"carol@example.com/pc <- none 'not waiting'"}},
         Joins(0, kCarol, "support", "position 1 of 1",
               {"alice@example.com/desk <- items request carol@example.com "
                "'Carol' support 2024-05-01T12:34:56Z"}),
         {1000,
          In(Available(kCarol, "Carol & Co <3")),
          {"alice@example.com/desk <- items request carol@example.com "
           "'Carol & Co <3' support 2024-05-01T12:34:56Z"}},
         // A presence without a nick keeps the name.
         {2000, In(Available(kCarol)), {}},
     }},
    // After the server restarted, the service cannot tell which sessions
    // survived: an error to a resync push that says the resource is gone
    // is its unavailable presence.
    {"ResyncDropsResourcesWhosePushesBounce",
     {
         {0, In(Available(kAlice)), {}},
         {0, In(Available(kAlicePhone)), {}},
         Online(0, kCarol),
         Online(0, kDave),
         Joins(0, kCarol, "support", "position 1 of 1",
               {"alice@example.com/desk <- items request carol@example.com "
                "'carol' support 2024-05-01T12:34:56Z",
                "alice@example.com/phone <- items request carol@example.com "
                "'carol' support 2024-05-01T12:34:56Z"}),
         Joins(0, kDave, "support", "position 2 of 2",
               {"alice@example.com/desk <- items request dave@example.com "
                "'dave' support 2024-05-01T12:34:56Z",
                "alice@example.com/phone <- items request dave@example.com "
                "'dave' support 2024-05-01T12:34:56Z"}),
         {10000,
          Resync(),
          {"alice@example.com/desk <- items request carol@example.com 'carol' "
           "support 2024-05-01T12:34:56Z; request dave@example.com 'dave' "
           "support 2024-05-01T12:34:56Z",
           "alice@example.com/phone <- items request carol@example.com "
           "'carol' support 2024-05-01T12:34:56Z; request dave@example.com "
           "'dave' support 2024-05-01T12:34:56Z",
           "carol@example.com/pc <- hold 'position 1 of 2'",
           "dave@example.com/pc <- hold 'position 2 of 2'"}},
         // Carol's and the phone's sessions ended while the server was away.
         {10000, Answer(kCarol, "service-unavailable"), {}},
         {10000, Answer(kAlicePhone, "recipient-unavailable"), {}},
         // Errors that are not answers to our pushes, or from a bare JID,
         // or that do not say the resource is gone, drop nobody.
         {10000, In(ErrorIq(kDave, "q7", "service-unavailable")), {}},
         {10000, In(ErrorIq("dave@example.com", "pzs9", "item-not-found")), {}},
         {10000, Answer(kDave, "resource-constraint"), {}},
         {10000, Answer(kAlice, "not-a-condition"), {}},
         // Once a resource has answered, it is known to be there: its own
         // client refusing a push does not drop it.
         {10000, Answer(kDave), {}},
         {10000, Answer(kDave, "service-unavailable"), {}},
         // The phone hears no more pushes.
         Joins(11000, kErin, "support", "position 3 of 3",
               {"alice@example.com/desk <- items request erin@example.com "
                "'erin' support 2024-05-01T12:35:07Z"}),
         // Carol's grace ran from the bounce; Dave is still online.
         {129999, Tick(), {}},
         {130000,
          Tick(),
          {"alice@example.com/desk <- items cancel carol@example.com support",
           "dave@example.com/pc <- hold 'position 1 of 2'"}},
         // The phone comes back and is shown its list again.
         {140000,
          In(Available(kAlicePhone)),
          {"alice@example.com/phone <- items cancel carol@example.com "
           "support; request dave@example.com 'dave' support "
           "2024-05-01T12:34:56Z; request erin@example.com 'erin' support "
           "2024-05-01T12:35:07Z"}},
         // Only the resync makes a resource unconfirmed.
         {150000, Answer(kAlicePhone, "service-unavailable"), {}},
         Leaves(
             150000, kErin, "support",
             {"alice@example.com/desk <- items cancel erin@example.com support",
              "alice@example.com/phone <- items cancel erin@example.com "
              "support"}),
     }},
    // Ticks a whole period apart: each resource is pinged once in each,
    // whenever in it its own time falls.
    {"PingsJudgeOnlyResourcesThatAnsweredThem",
     {
         {0, In(Available(kAlice)), {}},
         {0, In(Available(kBob)), {}},
         Online(0, kCarol),
         Online(0, kDave),
         Online(0, kErin),
         Joins(0, kCarol, "support", "position 1 of 1",
               {"alice@example.com/desk <- items request carol@example.com "
                "'carol' support 2024-05-01T12:34:56Z",
                "bob@example.com/laptop <- items request carol@example.com "
                "'carol' support 2024-05-01T12:34:56Z"}),
         Joins(0, kDave, "support", "position 2 of 2",
               {"alice@example.com/desk <- items request dave@example.com "
                "'dave' support 2024-05-01T12:34:56Z",
                "bob@example.com/laptop <- items request dave@example.com "
                "'dave' support 2024-05-01T12:34:56Z"}),
         {10000,
          Tick(),
          {"alice@example.com/desk <- ping", "bob@example.com/laptop <- ping",
           "carol@example.com/pc <- ping", "dave@example.com/pc <- ping",
           "erin@example.com/pc <- ping"}},
         {10000, Answer(kAlice), {}},
         {10000, Answer(kCarol), {}},
         {10000, Answer(kDave), {}},
         // Bob never answers and Erin refuses pings: neither is judged.
         {10000, Answer(kErin, "service-unavailable"), {}},
         {20000,
          Tick(),
          {"alice@example.com/desk <- ping", "bob@example.com/laptop <- ping",
           "carol@example.com/pc <- ping", "dave@example.com/pc <- ping",
           "erin@example.com/pc <- ping"}},
         {20000, Answer(kAlice), {}},
         {20000, Answer(kCarol), {}},
         {20000, Answer(kErin, "service-unavailable"), {}},
         // Dave answered before: an error now is his unavailable presence.
         {20000, Answer(kDave, "service-unavailable"), {}},
         // Alice's and Carol's sessions end unseen: they answer no more.
         {30000,
          Tick(),
          {"alice@example.com/desk <- ping", "bob@example.com/laptop <- ping",
           "carol@example.com/pc <- ping", "erin@example.com/pc <- ping"}},
         // A ping left unanswered for a period is their unavailable
         // presence.
         {40000,
          Tick(),
          {"bob@example.com/laptop <- ping", "erin@example.com/pc <- ping"}},
         // The graces run: Dave's from his error, Carol's from her miss.
         {140000,
          Tick(),
          {"bob@example.com/laptop <- ping", "erin@example.com/pc <- ping",
           "bob@example.com/laptop <- items cancel dave@example.com support"}},
         {160000,
          Tick(),
          {"bob@example.com/laptop <- ping", "erin@example.com/pc <- ping",
           "bob@example.com/laptop <- items cancel carol@example.com "
           "support"}},
         // Back, Alice is shown her list afresh.
         {160000,
          In(Available(kAlice)),
          {"alice@example.com/desk <- items cancel carol@example.com "
           "support; cancel dave@example.com support"}},
     },
     [](LogicSettings* settings) { settings->liveness_ms = 10000; }},
    // A ping in flight when the stream to the server drops is not missed.
    {"PingInFlightAtAReconnectIsNotMissed",
     {
         Online(0, kCarol),
         {10000, Tick(), {"carol@example.com/pc <- ping"}},
         {10000, Answer(kCarol), {}},
         {20000, Tick(), {"carol@example.com/pc <- ping"}},
         {25000, Resync(), {"carol@example.com/pc <- none 'not waiting'"}},
         {30000, Tick(), {"carol@example.com/pc <- ping"}},
         {30000, Answer(kCarol), {}},
         {40000, Tick(), {"carol@example.com/pc <- ping"}},
         // Missed: Carol is offline, and her next presence is news.
         {50000, Tick(), {}},
         Online(50000, kCarol),
     },
     [](LogicSettings* settings) { settings->liveness_ms = 10000; }},
    // Bob stays an agent of billing; Alice keeps support.
    {"ReloadTakingAnAgentOffAChannelCancelsItsEntries",
     {
         {0, In(Available(kAlice)), {}},
         {0, In(Available(kBob)), {}},
         {0, In(Available("bob@example.com/phone")), {}},
         Joins(0, kCarol, "support", "position 1 of 1",
               {"alice@example.com/desk <- items request carol@example.com "
                "'carol' support 2024-05-01T12:34:56Z",
                "bob@example.com/laptop <- items request carol@example.com "
                "'carol' support 2024-05-01T12:34:56Z",
                "bob@example.com/phone <- items request carol@example.com "
                "'carol' support 2024-05-01T12:34:56Z"}),
         Joins(0, kDave, "support", "position 2 of 2",
               {"alice@example.com/desk <- items request dave@example.com "
                "'dave' support 2024-05-01T12:34:56Z",
                "bob@example.com/laptop <- items request dave@example.com "
                "'dave' support 2024-05-01T12:34:56Z",
                "bob@example.com/phone <- items request dave@example.com "
                "'dave' support 2024-05-01T12:34:56Z"}),
         Joins(0, kErin, "billing", "position 1 of 1",
               {"bob@example.com/laptop <- items request erin@example.com "
                "'erin' billing 2024-05-01T12:34:56Z",
                "bob@example.com/phone <- items request erin@example.com "
                "'erin' billing 2024-05-01T12:34:56Z"}),
         {1000,
          Reload(
              [](LogicSettings* settings) {
                settings->channels["support"].agents = {"alice@example.com"};
              }),
          {"bob@example.com/laptop <- items cancel carol@example.com support; "
           "cancel dave@example.com support",
           "bob@example.com/phone <- items cancel carol@example.com support; "
           "cancel dave@example.com support"}},
         // Support's changes reach Alice alone; Bob may no longer ack there.
         Leaves(2000, kCarol, "support",
                {"alice@example.com/desk <- items cancel carol@example.com "
                 "support"}),
         {3000,
          In(AckIq(kBob, "dave@example.com")),
          {"bob@example.com/laptop <- error q1 item-not-found"}},
         // Back, Bob's laptop is shown billing; the cancels of the reload
         // are sent again, in case they were lost.
         {4000, In(Unavailable(kBob)), {}},
         {5000,
          In(Available(kBob)),
          {"bob@example.com/laptop <- items cancel carol@example.com support; "
           "cancel dave@example.com support; request erin@example.com 'erin' "
           "billing 2024-05-01T12:34:56Z"}},
     }},
    {"ReloadTakingTheLastChannelOfAnAgentLeavesItAClient",
     {
         {0, In(Available(kAlice)), {}},
         Joins(0, kCarol, "support", "position 1 of 1",
               {"alice@example.com/desk <- items request carol@example.com "
                "'carol' support 2024-05-01T12:34:56Z"}),
         {1000,
          Reload(
              [](LogicSettings* settings) {
                settings->channels["support"].agents = {"bob@example.com"};
              }),
          {"alice@example.com/desk <- items cancel carol@example.com "
           "support"}},
         {2000,
          In(AckIq(kAlice, "carol@example.com")),
          {"alice@example.com/desk <- error q1 forbidden"}},
         {3000, In(Unavailable(kAlice)), {}},
         Online(4000, kAlice),
     }},
    {"ReloadGivingAnAgentAChannelSendsItsSnapshot",
     {
         {0, In(Available(kAlice)), {}},
         {0, In(Available(kFrank)), {}},
         Joins(0, kCarol, "support", "position 1 of 1",
               {"alice@example.com/desk <- items request carol@example.com "
                "'carol' support 2024-05-01T12:34:56Z"}),
         Joins(0, kDave, "billing", "position 1 of 1",
               {"frank@example.com/desk <- items request dave@example.com "
                "'dave' billing 2024-05-01T12:34:56Z"}),
         // Erin, online but no agent, becomes one; Alice hears nothing.
         Online(0, kErin),
         {1000,
          Reload(
              [](LogicSettings* settings) {
                settings->channels["support"].agents.push_back(
                    "frank@example.com");
                settings->channels["support"].agents.push_back(
                    "erin@example.com");
              }),
          {"frank@example.com/desk <- items request dave@example.com 'dave' "
           "billing 2024-05-01T12:34:56Z; request carol@example.com 'carol' "
           "support 2024-05-01T12:34:56Z",
           "erin@example.com/pc <- items request carol@example.com 'carol' "
           "support 2024-05-01T12:34:56Z"}},
         {2000,
          In(AckIq(kFrank, "carol@example.com")),
          {"frank@example.com/desk <- result q1",
           "alice@example.com/desk <- items acked carol@example.com support",
           "erin@example.com/pc <- items acked carol@example.com support",
           "frank@example.com/desk <- items acked carol@example.com "
           "support"}},
     }},
    {"ReloadDroppingAChannelSendsItsCustomersAway",
     {
         {0, In(Available(kBob)), {}},
         {0, In(Available(kFrank)), {}},
         Online(0, kDave),
         Online(0, kErin),
         Joins(0, kDave, "billing", "position 1 of 1",
               {"bob@example.com/laptop <- items request dave@example.com "
                "'dave' billing 2024-05-01T12:34:56Z",
                "frank@example.com/desk <- items request dave@example.com "
                "'dave' billing 2024-05-01T12:34:56Z"}),
         Joins(0, kErin, "billing", "position 2 of 2",
               {"bob@example.com/laptop <- items request erin@example.com "
                "'erin' billing 2024-05-01T12:34:56Z",
                "frank@example.com/desk <- items request erin@example.com "
                "'erin' billing 2024-05-01T12:34:56Z"}),
         Joins(0, kCarol, "support", "position 1 of 1",
               {"bob@example.com/laptop <- items request carol@example.com "
                "'carol' support 2024-05-01T12:34:56Z"}),
         // Sales is new, and Frank its agent.
         {1000,
          Reload(
              [](LogicSettings* settings) {
                settings->channels.erase("billing");
                settings->channels["sales"].agents = {"frank@example.com"};
              }),
          {"dave@example.com/pc <- none 'not waiting'",
           "erin@example.com/pc <- none 'not waiting'",
           "bob@example.com/laptop <- items cancel erin@example.com billing; "
           "cancel dave@example.com billing",
           "frank@example.com/desk <- items cancel erin@example.com billing; "
           "cancel dave@example.com billing"}},
         {2000,
          In(RequestIq(kDave, "billing")),
          {"dave@example.com/pc <- error q1 item-not-found"}},
         Joins(3000, kDave, "sales", "position 1 of 1",
               {"frank@example.com/desk <- items request dave@example.com "
                "'dave' sales 2024-05-01T12:34:59Z"}),
     }},
    {"ReloadLoweringMaxWaitingKeepsWhoWaits",
     {
         Joins(0, kCarol, "support", "position 1 of 1"),
         Joins(0, kDave, "support", "position 2 of 2"),
         {1000,
          Reload(
              [](LogicSettings* settings) {
                settings->channels["support"].max_waiting = 1;
              }),
          {}},
         {2000,
          In(RequestIq(kErin, "support")),
          {"erin@example.com/pc <- error q1 resource-constraint"}},
         Joins(3000, kDave, "support", "position 2 of 2"),
         Leaves(4000, kCarol, "support"),
         {5000,
          In(RequestIq(kErin, "support")),
          {"erin@example.com/pc <- error q1 resource-constraint"}},
     }},
    {"RepliesToOurPushesAreIgnored",
     {
         {0, In(QueueIq(kAlice, "result", {})), {}},
         {0, In(QueueIq(kAlice, "error", {{"act", "request"}})), {}},
         {0,
          In(QueueIq("", "get", {{"act", "request"}, {"channel", "support"}})),
          {}},
     }},
};

class ScenarioTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(ScenarioTest, StanzasOut) {
  const Scenario& scenario = GetParam();
  LogicSettings settings = Settings();
  if (scenario.adjust != nullptr) scenario.adjust(&settings);
  QueueLogic logic(settings);
  LastPushes pushes;
  int index = 0;
  for (const Step& step : scenario.steps) {
    Output out = Feed(&logic, step.input, kT0 + step.at, &pushes);
    std::vector<std::string> lines = Briefs(out);
    EXPECT_EQ(ByRecipient(lines), ByRecipient(step.expect))
        << "step " << index << " at +" << step.at << " ms gave:" << Join(lines)
        << "\nexpected:" << Join(step.expect);
    ++index;
  }
}

INSTANTIATE_TEST_SUITE_P(Logic, ScenarioTest, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& param) {
                           return std::string(param.param.name);
                         });

// ---- requests the service turns away ----------------------------------

struct BadRequest {
  const char* name;
  pzwire::Stanza iq;
  const char* expect;
};

pzwire::Stanza WithPayload(const char* type, const char* name, const char* ns) {
  pzwire::Stanza iq = WithoutPayload(QueueIq(kCarol, type, {}));
  iq.AddChild(pzwire::Stanza(name, ns));
  return iq;
}

pzwire::Stanza NoPayload() {
  return WithoutPayload(QueueIq(kCarol, "get", {}));
}

const BadRequest kBadRequests[] = {
    {"OtherNamespace", WithPayload("get", "ping", "urn:xmpp:ping"),
     "carol@example.com/pc <- error q1 service-unavailable"},
    {"DiscoItems",
     WithPayload("get", "query", "http://jabber.org/protocol/disco#items"),
     "carol@example.com/pc <- error q1 service-unavailable"},
    {"NoPayload", NoPayload(), "carol@example.com/pc <- error q1 bad-request"},
    {"OtherElementInQueueNamespace",
     WithPayload("get", "query", pzwire::kQueueNs),
     "carol@example.com/pc <- error q1 bad-request"},
    {"NoAct", QueueIq(kCarol, "get", {{"channel", "support"}}),
     "carol@example.com/pc <- error q1 bad-request"},
    {"UnknownAct", QueueIq(kCarol, "set", {{"act", "hold"}}),
     "carol@example.com/pc <- error q1 bad-request"},
    {"ActInCapitals",
     QueueIq(kCarol, "get", {{"act", "Request"}, {"channel", "support"}}),
     "carol@example.com/pc <- error q1 bad-request"},
    {"RequestWithoutChannel", QueueIq(kCarol, "get", {{"act", "request"}}),
     "carol@example.com/pc <- error q1 bad-request"},
    {"RequestWithEmptyChannel",
     QueueIq(kCarol, "get", {{"act", "request"}, {"channel", ""}}),
     "carol@example.com/pc <- error q1 bad-request"},
    {"RequestAsSet",
     QueueIq(kCarol, "set", {{"act", "request"}, {"channel", "support"}}),
     "carol@example.com/pc <- error q1 bad-request"},
    {"CancelWithoutChannel", QueueIq(kCarol, "set", {{"act", "cancel"}}),
     "carol@example.com/pc <- error q1 bad-request"},
    {"AckWithEmptyClient", AckIq(kAlice, ""),
     "alice@example.com/desk <- error q1 bad-request"},
    {"ChannelOf1024Bytes", RequestIq(kCarol, std::string(1024, 's')),
     "carol@example.com/pc <- error q1 bad-request"},
    // 1,023 bytes pass the length check and name no channel.
    {"ChannelOf1023Bytes", RequestIq(kCarol, std::string(1023, 's')),
     "carol@example.com/pc <- error q1 item-not-found"},
    {"ClientOf1024Bytes", AckIq(kAlice, std::string(1024, 'c')),
     "alice@example.com/desk <- error q1 bad-request"},
    {"DiscoInfoAsSet", WithPayload("set", "query", pzwire::kDiscoInfoNs),
     "carol@example.com/pc <- error q1 bad-request"},
};

class BadRequestTest : public ::testing::TestWithParam<BadRequest> {};

TEST_P(BadRequestTest, GetsItsError) {
  QueueLogic logic(Settings());
  Output out = logic.HandleIq(GetParam().iq, kT0);
  EXPECT_EQ(Briefs(out), std::vector<std::string>{GetParam().expect});
  EXPECT_TRUE(out.changes.empty());
  EXPECT_EQ(logic.WaitingCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Logic, BadRequestTest,
                         ::testing::ValuesIn(kBadRequests),
                         [](const ::testing::TestParamInfo<BadRequest>& param) {
                           return std::string(param.param.name);
                         });

TEST(QueueLogicTest, DiscoInfoNamesTheFeature) {
  QueueLogic logic(Settings());
  Output out =
      logic.HandleIq(WithPayload("get", "query", pzwire::kDiscoInfoNs), kT0);
  ASSERT_EQ(out.stanzas.size(), 1u);
  EXPECT_EQ(pztest::Brief(out.stanzas[0]),
            "carol@example.com/pc <- result q1 disco "
            "identity=component/generic "
            "feature=http://jabber.org/protocol/disco#info feature=pz:queue");
  EXPECT_EQ(*out.stanzas[0].FindAttribute("from"), "queue.example.com");
  pzwire::Stanza with_node = WithPayload("get", "query", pzwire::kDiscoInfoNs);
  with_node.mutable_children().at(0).SetAttribute("node", "x");
  EXPECT_EQ(Briefs(logic.HandleIq(with_node, kT0)),
            std::vector<std::string>{
                "carol@example.com/pc <- error q1 item-not-found"});
}

// The reply and the status first, the agents' items last (the order in
// which Prosody gets the agents' push out first).
TEST(QueueLogicTest, PushesComeFromTheComponentWithFreshIds) {
  QueueLogic logic(Settings());
  logic.HandlePresence(Available(kAlice), kT0);
  Output out = logic.HandleIq(RequestIq(kCarol, "support", "abc"), kT0);
  EXPECT_EQ(Briefs(out),
            (std::vector<std::string>{
                "carol@example.com/pc <- result abc",
                "carol@example.com/pc <- hold 'position 1 of 1'",
                "alice@example.com/desk <- items request carol@example.com "
                "'carol' support 2024-05-01T12:34:56Z"}));
  ASSERT_EQ(out.stanzas.size(), 3u);
  std::vector<std::string> ids;
  for (const pzwire::Stanza& stanza : out.stanzas) {
    EXPECT_EQ(*stanza.FindAttribute("from"), "queue.example.com");
    ids.push_back(*stanza.FindAttribute("id"));
  }
  EXPECT_EQ(ids[0], "abc");
  EXPECT_NE(ids[1], ids[2]);
  EXPECT_NE(ids[1], "abc");
}

// A snapshot too large for one stanza is split, every part within the
// limit, with every item once and in queue order: for names that grow most
// when escaped, and for names of bytes that are not UTF-8, which grow
// threefold when written.
TEST(QueueLogicTest, SnapshotSplitsUnder64KB) {
  for (char grows : {'&', '\xFF'}) {
    SCOPED_TRACE(grows == '&' ? "escaped" : "not UTF-8");
    LogicSettings settings = Settings();
    settings.channels["support"].max_waiting = 1000;
    QueueLogic logic(settings);
    const int kCustomers = 300;
    for (int i = 0; i < kCustomers; ++i) {
      std::string from = "c" + std::to_string(i) + "@example.com/x";
      logic.HandlePresence(Available(from, std::string(1000, grows)), kT0);
      logic.HandleIq(RequestIq(from, "support"), kT0 + i);
    }
    Output out = logic.HandlePresence(Available(kAlice), kT0 + kCustomers);
    ASSERT_GT(out.stanzas.size(), 1u);
    std::vector<std::string> clients;
    for (const pzwire::Stanza& stanza : out.stanzas) {
      EXPECT_LE(pztest::Xml(stanza).size(), 64u * 1024u);
      EXPECT_LE(pztest::Xml(stanza).size(),
                pzwire::SerializedSizeBound(stanza));
      for (const pzwire::Stanza& item : stanza.children().at(0).children()) {
        clients.push_back(*item.FindAttribute("client"));
      }
    }
    ASSERT_EQ(clients.size(), static_cast<size_t>(kCustomers));
    for (int i = 0; i < kCustomers; ++i) {
      EXPECT_EQ(clients[i], "c" + std::to_string(i) + "@example.com");
    }
  }
}

// The bound holds for every value the writer changes: escapes, bytes that
// are not UTF-8 and characters XML cannot carry (both written as U+FFFD).
TEST(QueueLogicTest, SizeBoundCoversTheWriter) {
  const std::string kValues[] = {
      "plain",
      "&<>\"'",
      "\t\n\r",
      "\xFF\xFE\x80",
      "\xC0\x80",
      "\xED\xA0\x80",
      "\xF4\x90\x80\x80",
      "\xE2\x82",
      std::string("\x01\x08\x0B\x1F\x7F", 5) + std::string(1, '\0'),
      "\xEF\xBF\xBE\xEF\xBF\xBF",
      "\xF0\x9F\x98\x80",
      "\xC3\xA9\xE2\x82\xAC",
  };
  for (const std::string& value : kValues) {
    pzwire::Stanza element("item", value);
    element.SetAttribute("name", value);
    element.AddText(value);
    pzwire::Stanza child("child");
    child.SetAttribute("a", value);
    element.AddChild(child);
    EXPECT_LE(pztest::Xml(element).size(), pzwire::SerializedSizeBound(element))
        << pztest::Xml(element);
    element.mutable_children().clear();
    EXPECT_LE(pztest::Xml(element).size(), pzwire::SerializedSizeBound(element))
        << pztest::Xml(element);
  }
}

// One word per event: its kind, then its fields in the order of Event.
std::vector<std::string> Events(const Output& out) {
  static const char* const kKinds[] = {"join", "leave", "ack", "refusal",
                                       "push-error"};
  std::vector<std::string> words;
  for (const Event& event : out.events) {
    std::string word = kKinds[static_cast<int>(event.kind)];
    for (const std::string* field :
         {&event.channel, &event.client, &event.agent, &event.detail,
          &event.request}) {
      if (!field->empty()) word += " " + *field;
    }
    if (event.kind == Event::Kind::kLeave || event.kind == Event::Kind::kAck) {
      word += " " + std::to_string(event.waited_ms);
    }
    words.push_back(word);
  }
  return words;
}

// Every change says what happened, once, with the customer's bare JID;
// replies and pushes that change nothing say nothing.
TEST(QueueLogicTest, EachChangeSaysWhatHappened) {
  QueueLogic logic(Settings());
  for (const char* who : {kAlice, kCarol, kDave}) {
    logic.HandlePresence(Available(who), kT0);
  }
  struct IqStep {
    Millis at;
    pzwire::Stanza iq;
    std::vector<std::string> events;
  };
  const std::vector<IqStep> steps = {
      {0, RequestIq(kCarol, "support"), {"join support carol@example.com"}},
      {0, RequestIq(kCarol, "support"), {}},  // already waiting there
      {1000, RequestIq(kDave, "support"), {"join support dave@example.com"}},
      {2000,
       RequestIq(kCarol, "billing"),
       {"leave support carol@example.com moved 2000",
        "join billing carol@example.com"}},
      {5000,
       AckIq(kAlice, "dave@example.com"),
       {"ack support dave@example.com alice@example.com 4000"}},
      {5000,
       AckIq(kDave, "carol@example.com"),
       {"refusal dave@example.com forbidden ack"}},
      {5000,
       RequestIq(kDave, "nowhere"),
       {"refusal dave@example.com item-not-found request"}},
      {6000,
       CancelIq(kCarol, "billing"),
       {"leave billing carol@example.com cancel 4000"}},
      {6000, CancelIq(kCarol, "billing"), {}},  // waiting nowhere
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(Events(logic.HandleIq(steps[i].iq, kT0 + steps[i].at)),
              steps[i].events)
        << "step " << i << ": " << pztest::Xml(steps[i].iq);
  }

  // Dave waits, goes offline and never comes back: he leaves for grace.
  logic.HandleIq(RequestIq(kDave, "support"), kT0 + 10000);
  EXPECT_TRUE(
      Events(logic.HandlePresence(Unavailable(kDave), kT0 + 11000)).empty());
  EXPECT_EQ(Events(logic.Tick(kT0 + 11000 + 120000)),
            (std::vector<std::string>{
                "leave support dave@example.com grace 121000"}));

  // An error to one of our pushes is counted with its condition; one to an
  // id that is not ours is not.
  Output hold = logic.HandleIq(RequestIq(kCarol, "support"), kT0 + 200000);
  std::string push_id;
  for (const pzwire::Stanza& stanza : hold.stanzas) {
    if (*stanza.FindAttribute("type") == "set" &&
        *stanza.FindAttribute("to") == kCarol) {
      push_id = *stanza.FindAttribute("id");
    }
  }
  ASSERT_FALSE(push_id.empty());
  EXPECT_EQ(Events(logic.HandleIq(ErrorIq(kCarol, push_id, "not-acceptable"),
                                  kT0 + 200001)),
            (std::vector<std::string>{
                "push-error carol@example.com/pc not-acceptable"}));
  EXPECT_TRUE(Events(logic.HandleIq(ErrorIq(kCarol, "q7", "not-acceptable"),
                                    kT0 + 200001))
                  .empty());
}

// The status view: counts, the oldest wait, online agent resources and
// the estimate, with at most the customers asked for.
TEST(QueueLogicTest, StatusShowsEachChannel) {
  QueueLogic logic(Settings());
  for (const char* who : {kAlice, kAlicePhone, kBob, kCarol, kDave, kErin}) {
    logic.HandlePresence(Available(who), kT0);
  }
  logic.HandleIq(RequestIq(kCarol, "support"), kT0 + 1000);
  logic.HandleIq(RequestIq(kDave, "support"), kT0 + 2000);
  logic.HandleIq(RequestIq(kErin, "support"), kT0 + 3000);
  std::vector<ChannelStatus> status = logic.Status(2);
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0].name, "billing");
  EXPECT_EQ(status[0].waiting, 0u);
  EXPECT_EQ(status[0].oldest_joined, 0);
  EXPECT_EQ(status[0].agent_resources_online, 1u);  // bob; frank is offline
  ChannelStatus support = status[1];
  EXPECT_EQ(support.waiting, 3u);
  EXPECT_EQ(support.max_waiting, 3u);
  EXPECT_EQ(support.oldest_joined, kT0 + 1000);
  EXPECT_EQ(support.agents, 2u);
  EXPECT_EQ(support.agent_resources_online, 3u);
  EXPECT_FALSE(support.estimate_minutes.has_value());
  ASSERT_EQ(support.first.size(), 2u);
  EXPECT_EQ(support.first[0].client, "carol@example.com");
  EXPECT_EQ(support.first[1].client, "dave@example.com");
  EXPECT_EQ(support.first[1].joined, kT0 + 2000);

  // Three acks give an estimate: waits of 1, 2 and 3 minutes.
  for (const char* who :
       {"carol@example.com", "dave@example.com", "erin@example.com"}) {
    logic.HandleIq(AckIq(kAlice, who), kT0 + 61000);
  }
  support = logic.Status(0)[1];
  EXPECT_EQ(support.waiting, 0u);
  EXPECT_TRUE(support.first.empty());
  ASSERT_TRUE(support.estimate_minutes.has_value());
  EXPECT_EQ(*support.estimate_minutes, 1);
}

TEST(QueueLogicTest, NextDeadlineCoversGraceAndPositionUpdates) {
  QueueLogic logic(Settings());
  EXPECT_FALSE(logic.NextDeadline().has_value());
  logic.HandlePresence(Available(kCarol), kT0);
  logic.HandlePresence(Available(kDave), kT0);
  logic.HandleIq(RequestIq(kCarol, "support"), kT0);
  logic.HandleIq(RequestIq(kDave, "support"), kT0);
  logic.HandleIq(CancelIq(kCarol, "support"), kT0 + 1000);
  EXPECT_EQ(logic.NextDeadline(), kT0 + 3000);
  logic.HandlePresence(Unavailable(kDave), kT0 + 2000);
  EXPECT_EQ(logic.NextDeadline(), kT0 + 3000);
  logic.Tick(kT0 + 3000);
  // Idle rate-limit buckets are dropped a minute after the first.
  EXPECT_EQ(logic.NextDeadline(), kT0 + 60000);
  logic.Tick(kT0 + 60000);
  EXPECT_EQ(logic.NextDeadline(), kT0 + 2000 + 120000);
}

// One waiting customer floods the service with nick changes (3,000 in
// 2.4 s) while four agent resources are online. Ticks come as the
// service's loop gives them: every 200 ms, when NextDeadline has come.
// The agents hear the first change at once and the latest one within
// position_update_ms plus a tick; each hearing is one commit.
TEST(QueueLogicTest, NickFloodIsCoalesced) {
  QueueLogic logic(Settings());
  std::map<std::string, pztest::PluginView> views;
  const std::vector<std::string> agents = {kAlice, kAlicePhone, kBob,
                                           "bob@example.com/phone"};
  for (const std::string& agent : agents) {
    pztest::Deliver(logic.HandlePresence(Available(agent), kT0), &views);
  }
  pztest::Deliver(logic.HandlePresence(Available(kCarol, "Carol"), kT0),
                  &views);
  pztest::Deliver(logic.HandleIq(RequestIq(kCarol, "support"), kT0), &views);
  int pushes = 0;
  int commits = 0;
  auto count = [&](const Output& out) {
    for (const pzwire::Stanza& stanza : out.stanzas) {
      const std::string& to = *stanza.FindAttribute("to");
      if (std::find(agents.begin(), agents.end(), to) != agents.end()) {
        ++pushes;
      }
    }
    if (!out.changes.empty()) ++commits;
    pztest::Deliver(out, &views);
  };
  constexpr int kChanges = 3000;
  constexpr Millis kFloodMs = 2400;
  const Millis start = kT0 + 1000;
  Millis next_tick = start;
  Millis now = start;
  std::string latest;
  for (int i = 0; i < kChanges; ++i) {
    now = start + i * kFloodMs / kChanges;
    for (; next_tick <= now; next_tick += 200) {
      std::optional<Millis> due = logic.NextDeadline();
      if (due && *due <= next_tick) count(logic.Tick(next_tick));
    }
    latest = "Carol " + std::to_string(i);
    count(logic.HandlePresence(Available(kCarol, latest), now));
  }
  const Millis last_change = now;
  const Millis promised = last_change + Settings().position_update_ms + 200;
  for (; next_tick <= promised; next_tick += 200) {
    std::optional<Millis> due = logic.NextDeadline();
    if (due && *due <= next_tick) count(logic.Tick(next_tick));
  }
  for (const std::string& agent : agents) {
    ASSERT_EQ(views[agent].list.size(), 1u) << agent;
    EXPECT_EQ(views[agent].list[0].name, latest) << agent;
  }
  // The first change at once, the latest one an interval later. Each
  // showing is a commit, and the next call writes one more: the rows it
  // made cautious, cleaned.
  EXPECT_EQ(pushes, 2 * static_cast<int>(agents.size()))
      << "pushes " << pushes << ", commits " << commits;
  EXPECT_LE(commits, 4) << "pushes " << pushes << ", commits " << commits;
}

// After a resync, the server's answer to Carol's push says her session
// is gone, with the <error> first or after an echo of the push's payload
// (ejabberd's order). Either way her grace starts.
TEST(InboundTest, ErrorIqIsReadWhereverItsErrorStands) {
  const std::string error =
      "<error type='cancel'><service-unavailable "
      "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>";
  const std::string echo =
      "<pz xmlns='pz:queue' act='hold' msg='position 1 of 1'/>";
  for (bool echo_first : {false, true}) {
    SCOPED_TRACE(echo_first ? "echo first" : "error first");
    QueueLogic logic(Settings());
    logic.HandlePresence(Available(kAlice), kT0);
    logic.HandlePresence(Available(kCarol), kT0);
    logic.HandleIq(RequestIq(kCarol, "support"), kT0);
    std::string id;
    for (const pzwire::Stanza& stanza : logic.Resync(kT0 + 1000).stanzas) {
      if (*stanza.FindAttribute("to") == kCarol)
        id = *stanza.FindAttribute("id");
    }
    ASSERT_FALSE(id.empty());
    std::optional<pzwire::Stanza> stanza = pzwire::ParseStanza(
        "<iq type='error' from='carol@example.com/pc' "
        "to='queue.example.com' id='" +
        id + "'>" + (echo_first ? echo + error : error + echo) + "</iq>");
    ASSERT_TRUE(stanza.has_value());
    std::optional<InboundIq> iq = ReadIq(*stanza);
    ASSERT_TRUE(iq.has_value() && iq->payload != nullptr);
    EXPECT_EQ(iq->payload->name(), "error");
    logic.HandleIq(*stanza, kT0 + 1000);
    EXPECT_EQ(Briefs(logic.Tick(kT0 + 1000 + Settings().grace_ms)),
              std::vector<std::string>{"alice@example.com/desk <- items "
                                       "cancel carol@example.com support"});
  }
}

// Any other IQ's payload is its first child.
TEST(InboundTest, PayloadIsTheFirstChildOfOtherIqs) {
  std::optional<pzwire::Stanza> stanza = pzwire::ParseStanza(
      "<iq type='get' from='carol@example.com/pc' id='q1'>"
      "<pz xmlns='pz:queue' act='request' channel='support'/>"
      "<error type='cancel'/></iq>");
  ASSERT_TRUE(stanza.has_value());
  std::optional<InboundIq> iq = ReadIq(*stanza);
  ASSERT_TRUE(iq.has_value() && iq->payload != nullptr);
  EXPECT_EQ(iq->payload->name(), "pz");
  EXPECT_EQ(iq->payload_ns, pzwire::kQueueNs);
}

// Ping state is not persisted. After a restart nobody has answered a ping
// of the new run, so nobody is judged: neither an earlier run's unanswered
// ping nor a late answer to it counts.
TEST(QueueLogicTest, ARestartCountsNoOldPingAsMissed) {
  LogicSettings settings = Settings();
  settings.liveness_ms = 10000;
  PersistedState state;
  state.waiting.push_back(
      WaitingRow{"carol@example.com", "support", "Carol", kT0, 1, 0});
  state.resources.push_back(ResourceRow{kCarol, "Carol"});
  state.resources.push_back(ResourceRow{kAlice, ""});
  std::string old_ping;
  {
    settings.id_prefix = "one-";
    QueueLogic logic(settings);
    logic.Load(state, kT0);
    for (Millis at : {10000, 20000}) {
      for (const pzwire::Stanza& ping : logic.Tick(kT0 + at).stanzas) {
        if (*ping.FindAttribute("to") != kCarol) continue;
        old_ping = *ping.FindAttribute("id");
        if (at == 10000) {
          logic.HandleIq(
              WithoutPayload(QueueIq(kCarol, "result", {}, old_ping)),
              kT0 + at);
        }
      }
    }
  }
  settings.id_prefix = "two-";
  QueueLogic logic(settings);
  logic.Load(state, kT0 + 25000);
  pzwire::Stanza late = WithoutPayload(QueueIq(kCarol, "error", {}, old_ping));
  late.AddChild(pzwire::Stanza("error"));
  logic.HandleIq(late, kT0 + 25000);
  std::vector<std::string> lines;
  for (Millis at = 30000; at <= 30000 + settings.grace_ms * 2; at += 10000) {
    for (const std::string& line : Briefs(logic.Tick(kT0 + at))) {
      if (line.find(" <- ping") == std::string::npos) lines.push_back(line);
    }
  }
  EXPECT_EQ(lines, std::vector<std::string>{});
  EXPECT_EQ(logic.WaitingCount(), 1u);
}

// Restore is Load without the resync: it only drops what the settings no
// longer allow, and a Resync after it sends what Load would have sent,
// the cancel for a stale entry included.
TEST(QueueLogicTest, RestoreThenResyncSendsWhatLoadSends) {
  PersistedState state;
  state.waiting.push_back(
      WaitingRow{"carol@example.com", "support", "Carol", kT0, 2, 0});
  state.waiting.push_back(
      WaitingRow{"dave@example.com", "closed", "Dave", kT0, 1, 0});
  state.resources.push_back(ResourceRow{kCarol, "Carol"});
  state.resources.push_back(ResourceRow{kAlice, ""});
  state.shown.push_back(
      ShownRow{kAlice, "erin@example.com", "support", 0, true, 0});
  QueueLogic loaded(Settings());
  Output load = loaded.Load(state, kT0);
  QueueLogic restored(Settings());
  Output restore = restored.Restore(state, kT0);
  EXPECT_TRUE(restore.stanzas.empty());
  ASSERT_EQ(restore.changes.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<WaitingDelete>(restore.changes[0]));
  EXPECT_EQ(std::get<WaitingDelete>(restore.changes[0]).client,
            "dave@example.com");
  std::vector<std::string> resync = Briefs(restored.Resync(kT0));
  EXPECT_EQ(resync, Briefs(load));
  EXPECT_EQ(resync, (std::vector<std::string>{
                        "carol@example.com/pc <- hold 'position 1 of 1'",
                        "alice@example.com/desk <- items cancel "
                        "erin@example.com support; request carol@example.com "
                        "'Carol' support 2024-05-01T12:34:56Z"}));
  EXPECT_EQ(restored.QueueOf("support"), loaded.QueueOf("support"));
  EXPECT_EQ(restored.WaitingCount(), 1u);
}

// Pings are spread over the period: resources that come online together
// get their pings at times spread evenly over it, so that within any tenth
// of the period about a tenth of them are pinged.
TEST(QueueLogicTest, PingsAreSpreadOverThePeriod) {
  constexpr Millis kPeriod = 60000;
  constexpr Millis kTickMs = 10;
  for (int count : {10, 100, 1000, 10000}) {
    LogicSettings settings = Settings();
    settings.liveness_ms = kPeriod;
    QueueLogic logic(settings);
    for (int i = 0; i < count; ++i) {
      logic.HandlePresence(
          Available("c" + std::to_string(i) + "@example.com/x"), kT0);
    }
    // Ping times over two periods, by the tick that sent them.
    std::vector<Millis> sent;
    std::map<std::string, int> per_resource;
    for (Millis at = kT0; at <= kT0 + 2 * kPeriod; at += kTickMs) {
      for (const pzwire::Stanza& stanza : logic.Tick(at).stanzas) {
        if (pztest::Brief(stanza).find(" <- ping") == std::string::npos) {
          continue;
        }
        sent.push_back(at);
        ++per_resource[*stanza.FindAttribute("to")];
      }
    }
    ASSERT_EQ(per_resource.size(), static_cast<size_t>(count));
    for (const auto& [resource, pings] : per_resource) {
      EXPECT_EQ(pings, 2) << resource;
    }
    // The most pings in any window of a tenth of the period.
    int most = 0;
    size_t first = 0;
    for (size_t last = 0; last < sent.size(); ++last) {
      while (sent[last] - sent[first] >= kPeriod / 10) ++first;
      most = std::max(most, static_cast<int>(last - first + 1));
    }
    EXPECT_LE(most, count / 10 + 2 + count / 200) << count << " resources";
    std::printf("%d resources: at most %d pings in a tenth of the period\n",
                count, most);
  }
}

TEST(QueueLogicTest, NextDeadlineCoversPings) {
  LogicSettings settings = Settings();
  settings.liveness_ms = 10000;
  QueueLogic logic(settings);
  logic.HandlePresence(Available(kCarol), kT0);
  std::optional<Millis> first = logic.NextDeadline();
  ASSERT_TRUE(first.has_value());
  EXPECT_GT(*first, kT0);
  EXPECT_LE(*first, kT0 + 10000);
  EXPECT_EQ(Briefs(logic.Tick(*first - 1)), std::vector<std::string>{});
  EXPECT_EQ(Briefs(logic.Tick(*first)),
            std::vector<std::string>{"carol@example.com/pc <- ping"});
  EXPECT_EQ(logic.NextDeadline(), *first + 10000);
  logic.HandlePresence(Unavailable(kCarol), kT0 + 1);
  EXPECT_FALSE(logic.NextDeadline().has_value());
}

TEST(FormatUtcTest, KnownDates) {
  EXPECT_EQ(FormatUtc(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatUtc(kT0), "2024-05-01T12:34:56Z");
  EXPECT_EQ(FormatUtc(kT0 + 999), "2024-05-01T12:34:56Z");
  EXPECT_EQ(FormatUtc(951782400000), "2000-02-29T00:00:00Z");
  EXPECT_EQ(FormatUtc(4107542399000), "2100-02-28T23:59:59Z");
  EXPECT_EQ(FormatUtc(-1000), "1969-12-31T23:59:59Z");
}

TEST(FormatUtcTest, YearsPastFourDigitsKeepTheirDigits) {
  EXPECT_EQ(FormatUtc(253402300799000), "9999-12-31T23:59:59Z");
  EXPECT_EQ(FormatUtc(253402300800000), "10000-01-01T00:00:00Z");
}

}  // namespace
}  // namespace pzservice
