// Between the connection layer's Stanza and the queue logic's Element, and
// from inbound stanzas to the logic's inputs.
//
// An Element carries its namespace in `ns` only where it differs from its
// parent's, and a stanza's root has none (it is in the stream's namespace);
// a Stanza carries it in the attribute "xmlns". Character data is kept as
// the Element's one text; mixed content keeps its text but not where it
// stood among the children.
#ifndef PZQUEUE_SERVICE_MAIN_ELEMENT_STANZA_H_
#define PZQUEUE_SERVICE_MAIN_ELEMENT_STANZA_H_

#include <optional>

#include "service/logic/queue_logic.h"
#include "wire/stanza.h"

namespace pzservice {

// `stanza` as an Element; its root's own namespace is dropped.
Element ToElement(const pzwire::Stanza& stanza);

// `element` as a Stanza: `ns` becomes "xmlns", text comes before the
// children.
pzwire::Stanza ToStanza(const Element& element);

// The logic's view of an inbound <iq>, or nothing for any other stanza.
std::optional<InboundIq> ToInboundIq(const pzwire::Stanza& stanza);

// The logic's view of an inbound <presence>, or nothing for any other
// stanza.
std::optional<PresenceChange> ToPresenceChange(const pzwire::Stanza& stanza);

}  // namespace pzservice

#endif  // PZQUEUE_SERVICE_MAIN_ELEMENT_STANZA_H_
