// The service's inbound path: stream bytes through the connection layer's
// stream parser, the conversion to the logic's inputs and the queue logic,
// to the stanzas the service would send, against the queue model.
//
// Input: two header bytes, then the bytes of a component stream after its
// opening tag, which the target feeds first.
//   byte 0  the time that passes before each stanza, in units of 250 ms
//   byte 1  0: the stream is fed in one piece; else in pieces of this many
//           bytes
// Each stanza's sender is the one of kSenders that its `from` names
// exactly, or else one picked by the bytes of its `from` (by the stanza's
// index when it has none); the target stamps it as the server would. Where
// the bytes stop being a well-formed stream, the service's stream drops and
// it reconnects: the rest of that piece is lost, the next piece starts a
// new stream, and the logic resyncs. The logic has two channels
// ("support", at most three waiting, with agents a1 and a2; "billing" with
// agent a2).
//
// After each stanza:
// - every stanza the logic sends is sendable, its text from the connection
//   layer's writer is well-formed XML with namespaces to Expat, and a push
//   is within the stanza bound;
// - an IQ get or set gets exactly one reply, a result or an error none;
// - a queue request, cancel or ack gets the model's reply;
// - an error to one of our pushes that says its sender is gone, from a
//   resource not heard from since the resync, counts as its unavailable
//   presence;
// - the logic's queues are the model's, and each online resource's view,
//   replayed from its pushes, agrees with the model.
// At the end the due position updates are sent and the positions must be
// exact. A stanza nested too deep reaches the target as the connection's
// error reply instead, which is checked like the logic's stanzas.
#include <expat.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "connection/stream_parser.h"
#include "fuzz/fuzz_support.h"
#include "service/logic/inbound.h"
#include "service/logic/queue_logic.h"
#include "testing/model_checks.h"
#include "testing/service_test_support.h"
#include "wire/jid.h"
#include "wire/namespaces.h"
#include "wire/stanza.h"
#include "wire/xml_text.h"

namespace {

using pzservice::InboundIq;
using pzservice::Millis;
using pzservice::Output;
using pzservice::PresenceChange;
using pztest::Model;
using pztest::PluginView;

constexpr char kComponent[] = "queue.example.com";
constexpr char kStreamHead[] =
    "<stream:stream xmlns='jabber:component:accept' "
    "xmlns:stream='http://etherx.jabber.org/streams' "
    "from='queue.example.com' id='fuzz'>";
constexpr Millis kStepUnitMs = 250;

const char* const kSenders[] = {"a1@example.com/desk",  "a2@example.com/desk",
                                "a2@example.com/phone", "c1@example.com/one",
                                "c1@example.com/two",   "c2@example.com/one",
                                "c3@example.com/one",   "c4@example.com/one"};
constexpr size_t kSenderCount = sizeof(kSenders) / sizeof(kSenders[0]);

pzservice::LogicSettings Settings() {
  pzservice::LogicSettings settings;
  settings.component_jid = kComponent;
  settings.channels["support"].agents = {"a1@example.com", "a2@example.com"};
  settings.channels["support"].max_waiting = 3;
  settings.channels["billing"].agents = {"a2@example.com"};
  settings.grace_ms = Millis{10} * 1000;
  settings.position_update_ms = Millis{3} * 1000;
  // The model knows no liveness pings; the model test covers them.
  settings.liveness_ms = 0;
  settings.rate_per_second = 1e12;
  settings.rate_burst = 1e12;
  settings.id_prefix = "fz";
  return settings;
}

std::string SenderFor(const pzwire::Stanza& stanza, size_t index) {
  const std::string* from = stanza.FindAttribute("from");
  if (from == nullptr) return kSenders[index % kSenderCount];
  size_t pick = 0;
  for (size_t i = 0; i < kSenderCount; ++i) {
    if (*from == kSenders[i]) return kSenders[i];
  }
  for (unsigned char byte : *from) pick = pick * 31 + byte;
  return kSenders[pick % kSenderCount];
}

// True when Expat, with namespace processing, reads `text` as one
// well-formed element.
bool WellFormed(const std::string& text) {
  XML_Parser parser = XML_ParserCreateNS("UTF-8", '|');
  PZFUZZ_CHECK(parser != nullptr, "out of memory");
  bool ok = XML_Parse(parser, text.data(), static_cast<int>(text.size()),
                      XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return ok;
}

// A request parameter as the logic takes it: present, not empty, not too
// long.
const std::string* Param(const pzwire::Stanza& pz, const char* name) {
  const std::string* value = pz.FindAttribute(name);
  if (value == nullptr || value->empty() ||
      value->size() > pzservice::kMaxParamBytes) {
    return nullptr;
  }
  return value;
}

class Run {
 public:
  explicit Run(Millis step)
      : settings_(Settings()),
        logic_(settings_),
        model_(settings_),
        step_(step) {
    Apply(logic_.Load(pzservice::PersistedState(), now_));
  }

  void OnStanza(const pzwire::Stanza& inbound) {
    if (IsConnectionsReply(inbound)) {
      CheckOutbound(inbound);
      return;
    }
    pzwire::Stanza stanza = inbound;
    const std::string sender = SenderFor(stanza, count_++);
    stanza.SetAttribute("from", sender);
    now_ += step_;
    std::optional<Millis> due = logic_.NextDeadline();
    if (due.has_value() && *due <= now_) {
      model_.Tick(now_);
      Apply(logic_.Tick(now_));
      Check(false, "tick");
    }
    if (std::optional<InboundIq> iq = pzservice::ReadIq(stanza)) {
      HandleIq(stanza, *iq);
    } else if (std::optional<PresenceChange> presence =
                   pzservice::ReadPresence(stanza)) {
      HandlePresence(stanza, *presence);
    }
    Check(false, sender);
  }

  // The due position updates go out; every position is exact.
  void Settle() {
    now_ += settings_.position_update_ms;
    model_.Tick(now_);
    Apply(logic_.Tick(now_));
    Check(true, "settle");
  }

  // A new session: every online resource is sent its list or status again
  // and is unconfirmed until it is heard from.
  void Reconnect() {
    now_ += step_;
    model_.Restarted();
    unconfirmed_.clear();
    for (const auto& [bare, resources] : model_.online) {
      for (const auto& [full, nick] : resources) unconfirmed_.insert(full);
    }
    Apply(logic_.Resync(now_));
    Check(false, "resync");
  }

 private:
  void HandleIq(const pzwire::Stanza& inbound, const InboundIq& iq) {
    const std::string expected = Expect(iq);
    Output out = logic_.HandleIq(inbound, now_);
    const std::string from(iq.from);
    const std::string id_sent(iq.id);
    size_t replies = 0;
    for (const pzwire::Stanza& stanza : out.stanzas) {
      const std::string* type = stanza.FindAttribute("type");
      const std::string* id = stanza.FindAttribute("id");
      if (type != nullptr && (*type == "result" || *type == "error") &&
          id != nullptr && *id == iq.id) {
        ++replies;
      }
    }
    const bool asks = iq.type == "get" || iq.type == "set";
    PZFUZZ_CHECK(replies == (asks ? 1u : 0u),
                 std::string(iq.type) + " " + id_sent + " got " +
                     std::to_string(replies) + " replies");
    if (!expected.empty()) {
      const std::string reply = pztest::ReplyOf(out, id_sent);
      PZFUZZ_CHECK(reply == expected,
                   from + " " + id_sent + ": " + reply + ", model " + expected);
    }
    Apply(out);
  }

  // Whether the error answers one of this run's pushes and says that the
  // addressee is gone.
  bool SaysGone(const InboundIq& iq) const {
    const std::string& prefix = settings_.id_prefix;
    if (iq.id.size() <= prefix.size() ||
        iq.id.compare(0, prefix.size(), prefix) != 0 || !iq.payload ||
        iq.payload->name() != "error") {
      return false;
    }
    const std::string_view error_ns =
        iq.payload_ns.empty() ? iq.ns : iq.payload_ns;
    for (const pzwire::Stanza& condition : iq.payload->children()) {
      if (condition.is_text() ||
          pzservice::OwnNamespace(condition, error_ns) != pzwire::kStanzasNs) {
        continue;
      }
      for (const char* gone : {"service-unavailable", "recipient-unavailable",
                               "item-not-found", "remote-server-not-found"}) {
        if (condition.name() == gone) return true;
      }
    }
    return false;
  }

  // The model's reply to a queue request, cancel or ack, having applied it
  // to the model; empty for any other IQ, which must change no queue.
  std::string Expect(const InboundIq& iq) {
    const std::string from(iq.from);
    if (iq.type == "error") {
      if (unconfirmed_.count(from) != 0 && SaysGone(iq)) {
        unconfirmed_.erase(from);
        model_.Unavailable(from, now_);
      }
      return std::string();
    }
    if (iq.type != "get" && iq.type != "set" && iq.type != "result") {
      return std::string();
    }
    unconfirmed_.erase(from);
    if (iq.type == "result") return std::string();
    if (!iq.payload || iq.payload_ns != pzwire::kQueueNs ||
        iq.payload->name() != "pz") {
      return std::string();
    }
    const pzwire::Stanza& pz = *iq.payload;
    const std::string* act = pz.FindAttribute("act");
    if (act == nullptr) return std::string();
    if (*act == "request" && iq.type == "get") {
      const std::string* channel = Param(pz, "channel");
      if (channel != nullptr) return model_.Request(from, *channel, now_);
    } else if (*act == "cancel" && iq.type == "set") {
      const std::string* channel = Param(pz, "channel");
      if (channel != nullptr) return model_.Cancel(from, *channel);
    } else if (*act == "ack" && iq.type == "set") {
      const std::string* client = Param(pz, "client");
      if (client != nullptr) {
        pzwire::Jid jid;
        return model_.Ack(
            from, pzwire::ParseJid(*client, &jid) ? jid.Bare() : std::string());
      }
    }
    return std::string();
  }

  void HandlePresence(const pzwire::Stanza& inbound,
                      const PresenceChange& presence) {
    const std::string from(presence.from);
    if (presence.type == "unavailable") {
      unconfirmed_.erase(from);
      model_.Unavailable(from, now_);
    } else if (presence.type.empty()) {
      unconfirmed_.erase(from);
      std::string nick;
      if (presence.nick && presence.nick->size() <= pzservice::kMaxParamBytes) {
        nick = *presence.nick;
      }
      bool newly = false;
      model_.Available(from, nick, &newly);
    }
    Apply(logic_.HandlePresence(inbound, now_));
  }

  // The connection's own answer to a stanza nested too deep, which the
  // parser hands over in its place: it carries no stream namespace.
  static bool IsConnectionsReply(const pzwire::Stanza& stanza) {
    if (stanza.FindAttribute("xmlns") != nullptr || stanza.type() != "error") {
      return false;
    }
    const pzwire::Stanza* error = stanza.FirstChild("error");
    return error != nullptr &&
           error->FirstChild("policy-violation", pzwire::kStanzasNs) != nullptr;
  }

  // `stanza` is sendable, and its text as the connection writes it is
  // well-formed. Returns the text.
  static std::string CheckOutbound(const pzwire::Stanza& stanza) {
    PZFUZZ_CHECK(pzwire::IsSendable(stanza), "an unsendable stanza");
    std::string text;
    pzwire::AppendXml(stanza, &text);
    PZFUZZ_CHECK(WellFormed(text), text);
    return text;
  }

  // Writes each stanza as the connection would and delivers it.
  void Apply(const Output& out) {
    for (const pzwire::Stanza& element : out.stanzas) {
      const std::string text = CheckOutbound(element);
      const std::string* type = element.FindAttribute("type");
      const std::string* to = element.FindAttribute("to");
      PZFUZZ_CHECK(type != nullptr && to != nullptr, text);
      if (*type == "set") {
        PZFUZZ_CHECK(text.size() <= settings_.max_stanza_bytes,
                     "a push of " + std::to_string(text.size()) + " bytes");
      }
      views_[*to].Apply(element);
    }
  }

  // The logic's queues are the model's, and every online resource's view
  // agrees with the model.
  void Check(bool exact, const std::string& after) {
    for (const auto& [channel, settings] : settings_.channels) {
      auto queue = model_.queues.find(channel);
      const bool same = queue == model_.queues.end()
                            ? logic_.QueueOf(channel).empty()
                            : logic_.QueueOf(channel) == queue->second;
      PZFUZZ_CHECK(same, "after " + after + ": the queue of " += channel);
    }
    const std::vector<std::string> failures =
        pztest::ModelMismatches(model_, views_, exact);
    PZFUZZ_CHECK(failures.empty(), "after " + after + ": " + failures.front());
  }

  const pzservice::LogicSettings settings_;
  pzservice::QueueLogic logic_;
  Model model_;
  std::map<std::string, PluginView> views_;
  // Online resources not heard from since the last resync.
  std::set<std::string> unconfirmed_;
  const Millis step_;
  Millis now_ = pztest::kT0;
  size_t count_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pzfuzz::ByteReader in(data, size);
  const Millis step = kStepUnitMs * in.Byte();
  const size_t piece = in.Byte();
  Run run(step);
  std::unique_ptr<pzconnection::StreamParser> parser;
  while (!in.empty()) {
    if (parser == nullptr) {
      parser = std::make_unique<pzconnection::StreamParser>(
          [&run](const pzwire::Stanza& stanza) { run.OnStanza(stanza); });
      PZFUZZ_CHECK(parser->Feed(kStreamHead),
                   "the stream's opening tag was refused");
    }
    if (!parser->Feed(in.Bytes(piece == 0 ? size : piece))) {
      parser.reset();
      run.Reconnect();
    }
  }
  run.Settle();
  return 0;
}
