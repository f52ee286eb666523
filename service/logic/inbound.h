// The logic's view of an inbound stanza: the few fields it reads, pointing
// into the stanza (no part of it is copied). A view is valid while its
// stanza lives and is not changed.
#ifndef PZQUEUE_SERVICE_LOGIC_INBOUND_H_
#define PZQUEUE_SERVICE_LOGIC_INBOUND_H_

#include <optional>
#include <string>
#include <string_view>

#include "wire/stanza.h"

namespace pzservice {

// One inbound <iq>, with the addresses the server stamped.
struct InboundIq {
  std::string_view from;  // full JID, as stamped by the server
  std::string_view to;    // the address the sender used (our JID)
  std::string_view type;  // "get", "set", "result" or "error"
  std::string_view id;
  // The iq's own namespace (the stream's), empty when it carries none.
  std::string_view ns;
  // The first child element of the iq, if any (e.g. <pz xmlns="pz:queue"
  // act="request" channel="support"/>); for type "error", the <error>
  // child wherever it stands, when there is one. Null when there is none.
  const pzwire::Stanza* payload = nullptr;
  // The payload's namespace where it differs from the iq's (which is the
  // stream's), else empty.
  std::string_view payload_ns;
};

// One inbound <presence>.
struct PresenceChange {
  std::string_view from;  // full JID, as stamped by the server
  std::string_view type;  // "" (available) or "unavailable"; others ignored
  // The XEP-0172 <nick xmlns="http://jabber.org/protocol/nick"> text, if
  // the presence carried one.
  std::optional<std::string> nick;
};

// The view of `stanza` when it is an <iq>, else nothing.
std::optional<InboundIq> ReadIq(const pzwire::Stanza& stanza);

// The view of `stanza` when it is a <presence>, else nothing.
std::optional<PresenceChange> ReadPresence(const pzwire::Stanza& stanza);

// The namespace of `element`, a child of an element in `parent_ns`, where
// it differs from `parent_ns`; else empty.
std::string_view OwnNamespace(const pzwire::Stanza& element,
                              std::string_view parent_ns);

}  // namespace pzservice

#endif  // PZQUEUE_SERVICE_LOGIC_INBOUND_H_
