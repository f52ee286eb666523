/*
 * Builds the stanzas that tests hand to the service and reads back what it sends. RequestIq,
 * CancelIq and AckIq choose the type and attributes, QueueIq adds the addressing, and QueuePayload
 * makes the inner element. Brief turns an output stanza into one line to compare, while Deliver
 * passes stanzas to PluginView::Apply, which keeps a running list per address. The views carry
 * state between calls, so outputs must be delivered in the order they were produced.
 */
#include "testing/service_test_support.h"

#include <algorithm>

#include "wire/namespaces.h"
#include "wire/stanza.h"

namespace pztest {
namespace {

std::string Attr(const pzwire::Stanza& element, const char* name) {
  return element.Attr(name);
}

const pzwire::Stanza* Child(const pzwire::Stanza& element,
                            const std::string& name) {
  return element.FirstChild(name);
}

pzwire::Stanza QueuePayload(
    std::vector<std::pair<std::string, std::string>> params) {
  pzwire::Stanza pz("pz", pzwire::kQueueNs);
  for (auto& param : params) {
    pz.AppendNewAttribute(std::move(param.first), std::move(param.second));
  }
  return pz;
}

}  // namespace

pzwire::Stanza QueueIq(const std::string& from, const std::string& type,
                       std::vector<std::pair<std::string, std::string>> params,
                       const std::string& id) {
  pzwire::Stanza iq("iq");
  iq.SetAttribute("from", from);
  iq.SetAttribute("to", "queue.example.com");
  iq.SetAttribute("type", type);
  iq.SetAttribute("id", id);
  iq.AddChild(QueuePayload(std::move(params)));
  return iq;
}

// Sets no sender: an XMPP server stamps the address on what a client sends.
pzwire::Stanza QueueIqTo(
    const std::string& service, const std::string& type,
    std::vector<std::pair<std::string, std::string>> params) {
  pzwire::Stanza iq("iq");
  iq.SetAttribute("type", type);
  iq.SetAttribute("to", service);
  iq.AddChild(QueuePayload(std::move(params)));
  return iq;
}

pzwire::Stanza RequestIq(const std::string& from, const std::string& channel,
                         const std::string& id) {
  return QueueIq(from, "get", {{"act", "request"}, {"channel", channel}}, id);
}

pzwire::Stanza CancelIq(const std::string& from, const std::string& channel,
                        const std::string& id) {
  return QueueIq(from, "set", {{"act", "cancel"}, {"channel", channel}}, id);
}

pzwire::Stanza AckIq(const std::string& from, const std::string& client,
                     const std::string& id) {
  return QueueIq(from, "set", {{"act", "ack"}, {"client", client}}, id);
}

pzwire::Stanza Available(const std::string& from, const std::string& nick) {
  pzwire::Stanza presence("presence");
  presence.SetAttribute("from", from);
  // Without a nick the element is left out altogether, rather than sent empty.
  if (!nick.empty()) {
    presence.AddChild(pzwire::Stanza("nick", pzwire::kNickNs)).AddText(nick);
  }
  return presence;
}

pzwire::Stanza Unavailable(const std::string& from) {
  pzwire::Stanza presence("presence");
  presence.SetAttribute("from", from);
  presence.SetAttribute("type", "unavailable");
  return presence;
}

std::string Xml(const pzwire::Stanza& stanza) { return pzwire::ToText(stanza); }

// Tests the type first, so a result or an error is never searched for a queue payload. After that
// it looks for a ping, then for a pz element, and writes "?" when it finds neither.
std::string Brief(const pzwire::Stanza& stanza) {
  std::string line = Attr(stanza, "to") + " <- ";
  std::string type = Attr(stanza, "type");
  if (type == "result") {
    line += "result " + Attr(stanza, "id");
    if (const pzwire::Stanza* query = Child(stanza, "query")) {
      line += " disco";
      for (const pzwire::Stanza& child : query->children()) {
        if (child.name() == "identity") {
          line += " identity=" + Attr(child, "category") + "/" +
                  Attr(child, "type");
        } else if (child.name() == "feature") {
          line += " feature=" + Attr(child, "var");
        }
      }
    }
    return line;
  }
  if (type == "error") {
    line += "error " + Attr(stanza, "id");
    if (const pzwire::Stanza* error = Child(stanza, "error")) {
      for (const pzwire::Stanza& condition : error->children()) {
        line += " " + condition.name();
      }
    }
    return line;
  }
  const pzwire::Stanza* ping = Child(stanza, "ping");
  // The namespace must match too: a ping element of another namespace falls through to the pz
  // lookup.
  if (ping != nullptr && ping->xmlns() == pzwire::kPingNs) return line + "ping";
  const pzwire::Stanza* pz = Child(stanza, "pz");
  if (pz == nullptr) return line + "?";
  std::string act = Attr(*pz, "act");
  if (act == "hold" || act == "none") {
    return line + act + " '" + Attr(*pz, "msg") + "'";
  }
  if (act == "ack") {
    return line + "ack " + Attr(*pz, "agent") + " " + Attr(*pz, "client") +
           " '" + Attr(*pz, "msg") + "'";
  }
  // Any other act is written as a list of items; without children the line ends at "items".
  line += "items";
  bool first = true;
  for (const pzwire::Stanza& item : pz->children()) {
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

std::vector<std::string> Briefs(const pzservice::Output& output) {
  std::vector<std::string> lines;
  for (const pzwire::Stanza& stanza : output.stanzas)
    lines.push_back(Brief(stanza));
  return lines;
}

// Replays one push: a status overwrites the last_ fields and leaves the list alone, items do the
// reverse. Results, errors and payloads of other namespaces change nothing.
void PluginView::Apply(const pzwire::Stanza& stanza) {
  if (Attr(stanza, "type") != "set") return;
  const pzwire::Stanza* pz = Child(stanza, "pz");
  if (pz == nullptr || pz->xmlns() != pzwire::kQueueNs) return;
  std::string act = Attr(*pz, "act");
  if (act == "none" || act == "hold" || act == "ack") {
    // The four fields change together: after an ack and then a hold, last_agent is what the hold
    // carried, not the agent of the ack.
    last_act = act;
    last_msg = Attr(*pz, "msg");
    last_agent = Attr(*pz, "agent");
    last_client = Attr(*pz, "client");
    return;
  }
  for (const pzwire::Stanza& item : pz->children()) {
    if (item.is_text() || item.name() != "item") continue;
    std::string item_act = Attr(item, "act");
    std::string client = Attr(item, "client");
    // The client address is the key, so a repeated request adds no second entry.
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const Entry& e) { return e.client == client; });
    if (item_act == "request") {
      Entry entry{client, Attr(item, "name"), Attr(item, "group"),
                  Attr(item, "time")};
      // With carol and dave listed, a second request from carol replaces her entry and the order
      // stays carol, dave. If she cancels and asks again, she comes after dave.
      if (it == list.end()) {
        list.push_back(entry);
      } else {
        *it = entry;
      }
    } else if (item_act == "acked" || item_act == "cancel") {
      // A repeated cancel, or an ack for a client not listed, is ignored.
      if (it != list.end()) list.erase(it);
    }
  }
}

void Deliver(const pzservice::Output& output,
             std::map<std::string, PluginView>* views) {
  // Indexing creates an empty view at the first stanza for an address, even one that Apply
  // ignores. The key is the full address, so two resources of one user have separate views.
  for (const pzwire::Stanza& stanza : output.stanzas) {
    (*views)[Attr(stanza, "to")].Apply(stanza);
  }
}

}  // namespace pztest
