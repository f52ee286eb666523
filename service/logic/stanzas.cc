#include "service/logic/stanzas.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "wire/xml_text.h"

namespace pzservice {

Element MakeElement(std::string name, std::string ns) {
  Element element;
  element.name = std::move(name);
  element.ns = std::move(ns);
  return element;
}

void SetAttribute(Element* element, const char* name, std::string value) {
  element->attributes.emplace_back(name, std::move(value));
}

const std::string* Element::Attribute(const std::string& attribute) const {
  for (const auto& [key, value] : attributes) {
    if (key == attribute) return &value;
  }
  return nullptr;
}

size_t SerializedSizeBound(const Element& element) {
  using pzwire::EscapedSize;
  // <name xmlns="ns" a="v"> ... </name>
  size_t size = 1 + element.name.size();
  if (!element.ns.empty()) size += 9 + EscapedSize(element.ns, true);
  for (const auto& [key, value] : element.attributes) {
    size += 4 + key.size() + EscapedSize(value, true);
  }
  size += 1 + EscapedSize(element.text, false);
  for (const Element& child : element.children) {
    size += SerializedSizeBound(child);
  }
  size += 3 + element.name.size();
  return size;
}

std::string FormatUtc(Millis time) {
  int64_t seconds = time / 1000;
  if (time % 1000 < 0) --seconds;
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t year = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) ++year;
  char buffer[64];
  std::snprintf(
      buffer, sizeof(buffer), "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
      static_cast<long long>(year), static_cast<long long>(month),
      static_cast<long long>(day), static_cast<long long>(rest / 3600),
      static_cast<long long>(rest / 60 % 60),
      static_cast<long long>(rest % 60));
  return buffer;
}

Element NonePz() {
  Element pz = MakeElement("pz", kQueueNs);
  SetAttribute(&pz, "act", "none");
  SetAttribute(&pz, "msg", "not waiting");
  return pz;
}

Element HoldPz(size_t position, size_t of, std::optional<int64_t> minutes) {
  std::string msg =
      "position " + std::to_string(position) + " of " + std::to_string(of);
  if (minutes) msg += ", about " + std::to_string(*minutes) + " min";
  Element pz = MakeElement("pz", kQueueNs);
  SetAttribute(&pz, "act", "hold");
  SetAttribute(&pz, "msg", std::move(msg));
  return pz;
}

Element AckPz(const std::string& agent, const std::string& client) {
  Element pz = MakeElement("pz", kQueueNs);
  SetAttribute(&pz, "act", "ack");
  SetAttribute(&pz, "agent", agent);
  SetAttribute(&pz, "client", client);
  SetAttribute(&pz, "msg", "accepted by " + agent);
  return pz;
}

Element RequestItem(const std::string& client, const std::string& name,
                    const std::string& channel, Millis joined) {
  Element item = MakeElement("item");
  SetAttribute(&item, "act", "request");
  SetAttribute(&item, "client", client);
  SetAttribute(&item, "name", name);
  SetAttribute(&item, "group", channel);
  SetAttribute(&item, "time", FormatUtc(joined));
  return item;
}

Element RemoveItem(const char* act, const std::string& client,
                   const std::string& channel) {
  Element item = MakeElement("item");
  SetAttribute(&item, "act", act);
  SetAttribute(&item, "client", client);
  SetAttribute(&item, "group", channel);
  return item;
}

Element DiscoInfo() {
  Element result = MakeElement("query", kDiscoInfoNs);
  Element identity = MakeElement("identity");
  SetAttribute(&identity, "category", "component");
  SetAttribute(&identity, "type", "generic");
  SetAttribute(&identity, "name", "PZQueue");
  result.children.push_back(std::move(identity));
  for (const char* var : {kDiscoInfoNs, kQueueNs}) {
    Element feature = MakeElement("feature");
    SetAttribute(&feature, "var", var);
    result.children.push_back(std::move(feature));
  }
  return result;
}

Outbox::Outbox(const LogicSettings& settings)
    : component_jid_(settings.component_jid),
      id_prefix_(settings.id_prefix),
      max_stanza_bytes_(settings.max_stanza_bytes) {}

bool Outbox::IsOurId(const std::string& id) const {
  return id.size() > id_prefix_.size() &&
         id.compare(0, id_prefix_.size(), id_prefix_) == 0;
}

std::string Outbox::NextId() { return id_prefix_ + std::to_string(++next_id_); }

Element Outbox::Iq(const std::string& type, const std::string& from,
                   const std::string& to, const std::string& id) const {
  Element iq = MakeElement("iq");
  SetAttribute(&iq, "type", type);
  SetAttribute(&iq, "from", from);
  SetAttribute(&iq, "to", to);
  SetAttribute(&iq, "id", id);
  return iq;
}

void Outbox::Reply(Call* call, const InboundIq& iq,
                   std::optional<Element> payload) const {
  Element reply =
      Iq("result", iq.to.empty() ? component_jid_ : iq.to, iq.from, iq.id);
  if (payload) reply.children.push_back(std::move(*payload));
  call->Send(std::move(reply));
}

void Outbox::ReplyError(Call* call, const InboundIq& iq, const char* type,
                        const char* condition) const {
  Element reply =
      Iq("error", iq.to.empty() ? component_jid_ : iq.to, iq.from, iq.id);
  Element error = MakeElement("error");
  SetAttribute(&error, "type", type);
  error.children.push_back(MakeElement(condition, kStanzasNs));
  reply.children.push_back(std::move(error));
  call->Send(std::move(reply));
}

void Outbox::Push(Call* call, const std::string& to, const Element& pz) {
  Element iq = Iq("set", component_jid_, to, NextId());
  iq.children.push_back(pz);
  call->Send(std::move(iq));
}

std::string Outbox::Ping(Call* call, const std::string& to) {
  std::string id = NextId();
  Element iq = Iq("get", component_jid_, to, id);
  iq.children.push_back(MakeElement("ping", kPingNs));
  call->Send(std::move(iq));
  return id;
}

void Outbox::FlushItems(Call* call) {
  for (const std::string& resource : call->item_order) {
    std::vector<Element>& list = call->items[resource];
    size_t i = 0;
    while (i < list.size()) {
      Element iq = Iq("set", component_jid_, resource, NextId());
      Element pz = MakeElement("pz", kQueueNs);
      size_t size = SerializedSizeBound(iq) + SerializedSizeBound(pz);
      while (i < list.size()) {
        size_t item = SerializedSizeBound(list[i]);
        if (!pz.children.empty() && size + item > max_stanza_bytes_) break;
        size += item;
        pz.children.push_back(std::move(list[i]));
        ++i;
      }
      iq.children.push_back(std::move(pz));
      call->Send(std::move(iq));
    }
  }
  call->item_order.clear();
  call->items.clear();
}

}  // namespace pzservice
