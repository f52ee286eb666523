/*
 * Converts between the two tree forms by recursion, and reads from an inbound stanza what the
 * queue logic takes as input. The two readers check the stanza's name first and return nothing for
 * another kind, so a caller can try one after the other. An IQ's payload passes through the
 * Element form, while a presence is read straight from the stanza. No state is kept between calls.
 */
#include "service/main/element_stanza.h"

#include <algorithm>
#include <string>

namespace pzservice {

namespace {

// `stanza` below a parent whose namespace is `parent_ns`.
Element Convert(const pzwire::Stanza& stanza, const std::string& parent_ns,
                bool root) {
  Element element;
  element.name = stanza.name();
  const std::string* own = stanza.FindAttribute("xmlns");
  // A child without its own xmlns has its parent's namespace, and this effective value is what its
  // own children are compared with. A query in namespace A gets ns A; an item inside it without
  // xmlns gets none.
  const std::string ns = own != nullptr ? *own : parent_ns;
  if (!root && ns != parent_ns) element.ns = ns;
  for (const auto& attribute : stanza.attributes()) {
    if (attribute.first == "xmlns") continue;
    element.attributes.push_back(attribute);
  }
  for (const pzwire::Stanza& child : stanza.children()) {
    if (child.is_text()) {
      element.text += child.text();
    } else {
      element.children.push_back(Convert(child, ns, false));
    }
  }
  return element;
}

}  // namespace

Element ToElement(const pzwire::Stanza& stanza) {
  return Convert(stanza, std::string(), true);
}

pzwire::Stanza ToStanza(const Element& element) {
  pzwire::Stanza stanza(element.name);
  if (!element.ns.empty()) stanza.SetAttribute("xmlns", element.ns);
  for (const auto& attribute : element.attributes) {
    if (attribute.first == "xmlns") continue;
    stanza.SetAttribute(attribute.first, attribute.second);
  }
  if (!element.text.empty()) stanza.AddText(element.text);
  for (const Element& child : element.children) {
    stanza.AddChild(ToStanza(child));
  }
  return stanza;
}

std::optional<InboundIq> ToInboundIq(const pzwire::Stanza& stanza) {
  if (stanza.is_text() || stanza.name() != "iq") return std::nullopt;
  InboundIq iq;
  iq.from = stanza.from();
  iq.to = stanza.to();
  iq.type = stanza.type();
  iq.id = stanza.id();
  if (stanza.FirstElement() != nullptr) {
    // Converted with its root, so that its namespace is measured against
    // the stanza's.
    Element whole = ToElement(stanza);
    // FirstElement found a child that is not text, so the converted tree has at least one child to
    // point at.
    auto payload = whole.children.begin();
    if (iq.type == "error") {
      // RFC 6120 lets the original payload come first (ejabberd does so).
      auto error = std::find_if(
          whole.children.begin(), whole.children.end(),
          [](const Element& child) { return child.name == "error"; });
      // With the children query, error the payload becomes error; without an error child the first
      // one stays.
      if (error != whole.children.end()) payload = error;
    }
    iq.payload = std::move(*payload);
  }
  return iq;
}

std::optional<PresenceChange> ToPresenceChange(const pzwire::Stanza& stanza) {
  if (stanza.is_text() || stanza.name() != "presence") return std::nullopt;
  PresenceChange presence;
  presence.from = stanza.from();
  presence.type = stanza.type();
  if (const pzwire::Stanza* nick = stanza.FirstChild("nick", kNickNs)) {
    presence.nick = nick->ChildText();
  }
  return presence;
}

}  // namespace pzservice
