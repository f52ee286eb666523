/*
 * Builds the stanzas the service sends and hands them to the call in progress. The free functions
 * make payloads and items, and Outbox wraps payloads in IQs: replies reuse the request's id with
 * the addresses swapped, while pushes, pings and item lists take new ids from one counter. Items
 * for agents gather per resource in the call until FlushItems packs them into IQs by size.
 */
#include "service/logic/stanzas.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "wire/jid.h"
#include "wire/namespaces.h"
#include "wire/xml_text.h"

namespace pzservice {
namespace {

// The size of childless `element` written with children: "<name ...>" and
// "</name>" instead of "<name .../>".
size_t ShellSize(const pzwire::Stanza& element) {
  // "/>" becomes ">", one byte less, and "</name>" adds the name and 3 more. For pz, 5 bytes of
  // "<pz/>" become 9 of "<pz></pz>", which is 2 + 2 more.
  return pzwire::SerializedSizeBound(element) + element.name().size() + 2;
}

// What a refused IQ asked for, in the fixed words of Event::request: only
// an act the service knows, never the sender's own text.
const char* RequestName(const InboundIq& iq) {
  if (iq.payload == nullptr) return "";
  if (iq.payload_ns == pzwire::kDiscoInfoNs) return "disco";
  if (iq.payload_ns != pzwire::kQueueNs) return "";
  const std::string* act = iq.payload->FindAttribute("act");
  if (act == nullptr) return "";
  for (const char* known : {"request", "cancel", "ack"}) {
    // Returns the literal, not the attribute's text, so the pointer outlives the stanza.
    if (*act == known) return known;
  }
  return "";
}

}  // namespace

std::string FormatUtc(Millis time) {
  int64_t seconds = time / 1000;
  // Division rounds toward zero, so times before 1970 need a step down here and again for the
  // days. For -1 ms, seconds go from 0 to -1, rest becomes 86399 and days -1:
  // 1969-12-31T23:59:59Z.
  if (time % 1000 < 0) --seconds;
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  int64_t z = days + 719468;
  // An era is 400 years, or 146097 days. The adjustment for negative z makes the division round
  // down.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. For 1970-01-01, z is 719468, era 4, doe 135080
  // and yoe 369, so the year starting in March is 1969.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t year = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March as 0. In the same example doy is 306, which gives mp 10, day 1 and
  // month 1.
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March year that began before them, so 1969 becomes 1970
  // here.
  if (month <= 2) ++year;
  if (year >= 0 && year <= 9999) {
    // Written by hand: this runs for every agent item, and snprintf's
    // format parsing cost more than the rest of the item.
    std::string text = "0000-00-00T00:00:00Z";
    // Fills the digits from the right, so short values keep leading zeros: put(5, 7, 2) writes
    // "07". Any digits beyond the width would be lost, hence the year check above.
    auto put = [&text](size_t at, int64_t value, int digits) {
      for (int i = digits - 1; i >= 0; --i) {
        text[at + i] = static_cast<char>('0' + value % 10);
        value /= 10;
      }
    };
    put(0, year, 4);
    put(5, month, 2);
    put(8, day, 2);
    put(11, rest / 3600, 2);
    put(14, rest / 60 % 60, 2);
    put(17, rest % 60, 2);
    return text;
  }
  char buffer[64];
  std::snprintf(
      buffer, sizeof(buffer), "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
      static_cast<long long>(year), static_cast<long long>(month),
      static_cast<long long>(day), static_cast<long long>(rest / 3600),
      static_cast<long long>(rest / 60 % 60),
      static_cast<long long>(rest % 60));
  return buffer;
}

pzwire::Stanza NonePz() {
  pzwire::Stanza pz("pz", pzwire::kQueueNs);
  pz.AppendNewAttribute("act", "none");
  pz.AppendNewAttribute("msg", "not waiting");
  return pz;
}

pzwire::Stanza HoldPz(size_t position, size_t of,
                      std::optional<int64_t> minutes) {
  std::string msg =
      "position " + std::to_string(position) + " of " + std::to_string(of);
  // For 2, 5 and 3 the text is "position 2 of 5, about 3 min"; without an estimate it ends after
  // the total.
  if (minutes) msg += ", about " + std::to_string(*minutes) + " min";
  pzwire::Stanza pz("pz", pzwire::kQueueNs);
  pz.AppendNewAttribute("act", "hold");
  pz.AppendNewAttribute("msg", std::move(msg));
  return pz;
}

pzwire::Stanza AckPz(const std::string& agent, const std::string& client) {
  pzwire::Stanza pz("pz", pzwire::kQueueNs);
  pz.AppendNewAttribute("act", "ack");
  pz.AppendNewAttribute("agent", agent);
  pz.AppendNewAttribute("client", client);
  pz.AppendNewAttribute("msg", "accepted by " + agent);
  return pz;
}

pzwire::Stanza RequestItem(const std::string& client, const std::string& name,
                           const std::string& channel, Millis joined) {
  pzwire::Stanza item("item");
  item.AppendNewAttribute("act", "request");
  item.AppendNewAttribute("client", client);
  item.AppendNewAttribute("name", name);
  item.AppendNewAttribute("group", channel);
  // Whole seconds only; the milliseconds of `joined` are cut off.
  item.AppendNewAttribute("time", FormatUtc(joined));
  return item;
}

pzwire::Stanza RemoveItem(const char* act, const std::string& client,
                          const std::string& channel) {
  pzwire::Stanza item("item");
  item.AppendNewAttribute("act", act);
  item.AppendNewAttribute("client", client);
  item.AppendNewAttribute("group", channel);
  return item;
}

pzwire::Stanza DiscoInfo() {
  pzwire::Stanza result("query", pzwire::kDiscoInfoNs);
  pzwire::Stanza identity("identity");
  identity.AppendNewAttribute("category", "component");
  identity.AppendNewAttribute("type", "generic");
  identity.AppendNewAttribute("name", "PZQueue");
  result.AddChild(std::move(identity));
  for (const char* var : {pzwire::kDiscoInfoNs, pzwire::kQueueNs}) {
    pzwire::Stanza feature("feature");
    feature.AppendNewAttribute("var", var);
    result.AddChild(std::move(feature));
  }
  return result;
}

Outbox::Outbox(const LogicSettings& settings)
    : component_jid_(settings.component_jid),
      id_prefix_(settings.id_prefix),
      max_stanza_bytes_(settings.max_stanza_bytes) {}

bool Outbox::IsOurId(std::string_view id) const {
  // The prefix alone does not count, because NextId puts at least one digit after it. What follows
  // the prefix is not looked at.
  return id.size() > id_prefix_.size() &&
         id.compare(0, id_prefix_.size(), id_prefix_) == 0;
}

std::string Outbox::NextId() { return id_prefix_ + std::to_string(++next_id_); }

pzwire::Stanza Outbox::Iq(std::string_view type, std::string_view from,
                          std::string_view to, std::string id) {
  pzwire::Stanza iq("iq");
  iq.AppendNewAttribute("type", std::string(type));
  iq.AppendNewAttribute("from", std::string(from));
  iq.AppendNewAttribute("to", std::string(to));
  iq.AppendNewAttribute("id", std::move(id));
  return iq;
}

void Outbox::Reply(Call* call, const InboundIq& iq,
                   std::optional<pzwire::Stanza> payload) const {
  // A request without `to` is answered in the component's own name.
  pzwire::Stanza reply =
      Iq("result", iq.to.empty() ? std::string_view(component_jid_) : iq.to,
         iq.from, std::string(iq.id));
  if (payload) reply.AddChild(std::move(*payload));
  call->Send(std::move(reply));
}

void Outbox::ReplyError(Call* call, const InboundIq& iq, const char* type,
                        const char* condition) const {
  pzwire::Stanza reply =
      Iq("error", iq.to.empty() ? std::string_view(component_jid_) : iq.to,
         iq.from, std::string(iq.id));
  pzwire::Stanza error = pzwire::Stanza("error");
  error.AppendNewAttribute("type", type);
  error.AddChild(pzwire::Stanza(condition, pzwire::kStanzasNs));
  reply.AddChild(std::move(error));
  call->Send(std::move(reply));

  // Each refusal is also noted as an event, so callers only need to send the error.
  Event refused;
  refused.kind = Event::Kind::kRefusal;
  pzwire::Jid sender;
  // A sender that does not parse is still recorded, by the bare part cut from its text.
  refused.client = pzwire::ParseJid(iq.from, &sender)
                       ? sender.Bare()
                       : std::string(pzwire::BareJid(iq.from));
  refused.detail = condition;
  refused.request = RequestName(iq);
  call->Note(std::move(refused));
}

void Outbox::Push(Call* call, const std::string& to, const pzwire::Stanza& pz) {
  pzwire::Stanza iq = Iq("set", component_jid_, to, NextId());
  // Copies the payload, so a caller can push the same one to several resources.
  iq.AddChild(pz);
  call->Send(std::move(iq));
}

std::string Outbox::Ping(Call* call, const std::string& to) {
  std::string id = NextId();
  pzwire::Stanza iq = Iq("get", component_jid_, to, id);
  iq.AddChild(pzwire::Stanza("ping", pzwire::kPingNs));
  call->Send(std::move(iq));
  // Returned so that the caller can match the answer to this ping.
  return id;
}

void Outbox::FlushItems(Call* call) {
  for (const std::string& resource : call->item_order) {
    std::vector<pzwire::Stanza>& list = call->items[resource];
    size_t i = 0;
    while (i < list.size()) {
      pzwire::Stanza iq = Iq("set", component_jid_, resource, NextId());
      pzwire::Stanza pz("pz", pzwire::kQueueNs);
      // Both elements are still childless here, so their closing tags are added to the count in
      // advance.
      size_t size = ShellSize(iq) + ShellSize(pz);
      while (i < list.size()) {
        size_t item = pzwire::SerializedSizeBound(list[i]);
        // The first item always goes in, even if it alone exceeds the limit; otherwise the outer
        // loop would never advance. With a limit of 1000, shells of 200 and items of 300, two
        // items make 800 and the third starts a new IQ.
        if (!pz.children().empty() && size + item > max_stanza_bytes_) break;
        size += item;
        // Moves the item out, so its size has to be measured before this.
        pz.AddChild(std::move(list[i]));
        ++i;
      }
      iq.AddChild(std::move(pz));
      call->Send(std::move(iq));
    }
  }
  // Emptied so that another flush in the same call does not send moved-out items.
  call->item_order.clear();
  call->items.clear();
}

}  // namespace pzservice
