/*
 * Builds the queue stanzas that tests feed in and turns the stanzas that come out into something
 * tests can compare. The iq builders share QueueIq and differ in type and parameters alone. Output
 * can be checked in two ways: Brief and Briefs render stanzas as one-line strings, while Deliver
 * plays an Output, in order, into one PluginView per recipient, which then holds the queue list
 * that recipient would have.
 */
#include "service/tests/service_test_support.h"

#include <algorithm>

#include "service/main/element_stanza.h"
#include "wire/stanza.h"

namespace pzservice {
namespace testing {
namespace {

// A missing attribute and an empty one both read as "", so the callers here can't tell them apart.
std::string Attr(const Element& element, const char* name) {
  const std::string* value = element.Attribute(name);
  return value == nullptr ? std::string() : *value;
}

// Matches by name and takes the first hit; the namespace is left to the caller. The pointer leads
// into `element`, so it is good only while that element and its children stay unchanged.
const Element* Child(const Element& element, const std::string& name) {
  for (const Element& child : element.children) {
    if (child.name == name) return &child;
  }
  return nullptr;
}

}  // namespace

InboundIq QueueIq(const std::string& from, const std::string& type,
                  std::vector<std::pair<std::string, std::string>> params,
                  const std::string& id) {
  InboundIq iq;
  iq.from = from;
  iq.to = "queue.example.com";
  iq.type = type;
  iq.id = id;
  Element pz;
  pz.name = "pz";
  pz.ns = kQueueNs;
  pz.attributes = std::move(params);
  iq.payload = std::move(pz);
  return iq;
}

InboundIq RequestIq(const std::string& from, const std::string& channel,
                    const std::string& id) {
  return QueueIq(from, "get", {{"act", "request"}, {"channel", channel}}, id);
}

InboundIq CancelIq(const std::string& from, const std::string& channel,
                   const std::string& id) {
  return QueueIq(from, "set", {{"act", "cancel"}, {"channel", channel}}, id);
}

InboundIq AckIq(const std::string& from, const std::string& client,
                const std::string& id) {
  return QueueIq(from, "set", {{"act", "ack"}, {"client", client}}, id);
}

PresenceChange Available(const std::string& from, const std::string& nick) {
  PresenceChange presence;
  presence.from = from;
  // With an empty nick the field keeps its constructed state instead of being assigned "".
  if (!nick.empty()) presence.nick = nick;
  return presence;
}

PresenceChange Unavailable(const std::string& from) {
  PresenceChange presence;
  presence.from = from;
  presence.type = "unavailable";
  return presence;
}

std::string Xml(const Element& element) {
  return pzwire::ToText(ToStanza(element));
}

// A result with id "7" to carol reads "carol <- result 7"; a disco query in it adds its identities
// and features. The branches run from the iq type to the payload, and a stanza that fits none of
// them ends in "?".
std::string Brief(const Element& stanza) {
  std::string line = Attr(stanza, "to") + " <- ";
  std::string type = Attr(stanza, "type");
  if (type == "result") {
    line += "result " + Attr(stanza, "id");
    if (const Element* query = Child(stanza, "query")) {
      line += " disco";
      for (const Element& child : query->children) {
        if (child.name == "identity") {
          line += " identity=" + Attr(child, "category") + "/" +
                  Attr(child, "type");
        } else if (child.name == "feature") {
          line += " feature=" + Attr(child, "var");
        }
      }
    }
    return line;
  }
  if (type == "error") {
    line += "error " + Attr(stanza, "id");
    if (const Element* error = Child(stanza, "error")) {
      for (const Element& condition : error->children) {
        line += " " + condition.name;
      }
    }
    return line;
  }
  const Element* ping = Child(stanza, "ping");
  if (ping != nullptr && ping->ns == kPingNs) return line + "ping";
  const Element* pz = Child(stanza, "pz");
  if (pz == nullptr) return line + "?";
  std::string act = Attr(*pz, "act");
  if (act == "hold" || act == "none") {
    return line + act + " '" + Attr(*pz, "msg") + "'";
  }
  if (act == "ack") {
    return line + "ack " + Attr(*pz, "agent") + " " + Attr(*pz, "client") +
           " '" + Attr(*pz, "msg") + "'";
  }
  // Acts other than hold, none and ack are taken as a list of items, joined by "; ". A request
  // item shows name, group and time, other items just client and group: "items request carol
  // 'Carol' support T; acked dave support".
  line += "items";
  bool first = true;
  for (const Element& item : pz->children) {
    line += first ? " " : "; ";
    first = false;
    std::string item_act = Attr(item, "act");
    line += item_act + " " + Attr(item, "client");
    if (item_act == "request") {
      line += " '" + Attr(item, "name") + "' " + Attr(item, "group") + " " +
              Attr(item, "time");
    } else {
      line += " " + Attr(item, "group");
    }
  }
  return line;
}

std::vector<std::string> Briefs(const Output& output) {
  std::vector<std::string> lines;
  for (const Element& stanza : output.stanzas) lines.push_back(Brief(stanza));
  return lines;
}

void PluginView::Apply(const Element& stanza) {
  // Results and errors leave the view as it was, as does a pz element of another namespace.
  if (Attr(stanza, "type") != "set") return;
  const Element* pz = Child(stanza, "pz");
  if (pz == nullptr || pz->ns != kQueueNs) return;
  std::string act = Attr(*pz, "act");
  // A status push overwrites the four last_ fields together, so an attribute it lacks becomes ""
  // rather than keeping an older value. The list is not touched.
  if (act == "none" || act == "hold" || act == "ack") {
    last_act = act;
    last_msg = Attr(*pz, "msg");
    last_agent = Attr(*pz, "agent");
    last_client = Attr(*pz, "client");
    return;
  }
  for (const Element& item : pz->children) {
    if (item.name != "item") continue;
    std::string item_act = Attr(item, "act");
    std::string client = Attr(item, "client");
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const Entry& e) { return e.client == client; });
    // Entries are keyed by client alone. A second request of a listed client replaces the entry
    // where it stands, so the order is kept and no client appears twice.
    if (item_act == "request") {
      Entry entry{client, Attr(item, "name"), Attr(item, "group"),
                  Attr(item, "time")};
      if (it == list.end()) {
        list.push_back(entry);
      } else {
        *it = entry;
      }
    } else if (item_act == "acked" || item_act == "cancel") {
      // Removing a client that is not listed is a no-op.
      if (it != list.end()) list.erase(it);
    }
  }
}

// Stanzas are applied in output order, which matters when a request and its removal are in the
// same Output. The map creates an empty view the first time a recipient is seen.
void Deliver(const Output& output, std::map<std::string, PluginView>* views) {
  for (const Element& stanza : output.stanzas) {
    (*views)[Attr(stanza, "to")].Apply(stanza);
  }
}

}  // namespace testing
}  // namespace pzservice
