/*
 * Reduces iq and presence stanzas to views that borrow from the stanza, except for the nick, which
 * is held as a string of its own.
 */
#include "service/logic/inbound.h"

#include "wire/namespaces.h"

namespace pzservice {

// With parent "jabber:client", a child declaring "pz:queue" yields "pz:queue", while one declaring
// "jabber:client" or no xmlns yields empty.
std::string_view OwnNamespace(const pzwire::Stanza& element,
                              std::string_view parent_ns) {
  const std::string* own = element.FindAttribute("xmlns");
  if (own == nullptr || *own == parent_ns) return std::string_view();
  return *own;
}

std::optional<InboundIq> ReadIq(const pzwire::Stanza& stanza) {
  if (stanza.is_text() || stanza.name() != "iq") return std::nullopt;
  InboundIq iq;
  iq.from = stanza.from();
  iq.to = stanza.to();
  iq.type = stanza.type();
  iq.id = stanza.id();
  iq.ns = stanza.xmlns();
  iq.payload = stanza.FirstElement();
  if (iq.payload != nullptr && iq.type == "error") {
    // RFC 6120 lets the original payload come first (ejabberd does so).
    if (const pzwire::Stanza* error = stanza.FirstChild("error")) {
      iq.payload = error;
    }
  }
  // Taken after the error swap above, so the namespace belongs to the element that payload finally
  // points to.
  if (iq.payload != nullptr) {
    iq.payload_ns = OwnNamespace(*iq.payload, iq.ns);
  }
  return iq;
}

std::optional<PresenceChange> ReadPresence(const pzwire::Stanza& stanza) {
  if (stanza.is_text() || stanza.name() != "presence") return std::nullopt;
  PresenceChange presence;
  presence.from = stanza.from();
  presence.type = stanza.type();
  if (const pzwire::Stanza* nick = stanza.FirstChild("nick", pzwire::kNickNs)) {
    presence.nick = nick->ChildText();
  }
  return presence;
}

}  // namespace pzservice
