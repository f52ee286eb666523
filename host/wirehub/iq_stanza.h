// Turns an outbound request into one IQ stanza:
//
//   <iq type="get" id="pzq7" xmlns="jabber:client">
//     <pz xmlns="pz:queue" act="request" channel="support"/></iq>
//
// (without the line break, as pzwire::ToText writes it). Every parameter
// becomes an attribute of the payload element, in the map's order; the
// writer escapes values so that a parser on the other side reads back
// exactly the same text, tabs and line breaks included. A value that XML
// 1.0 cannot carry is refused instead of sent.
#ifndef PZQUEUE_HOST_WIREHUB_IQ_STANZA_H_
#define PZQUEUE_HOST_WIREHUB_IQ_STANZA_H_

#include <cstdint>
#include <string>

#include "hostapi/pzcommon.h"
#include "wire/stanza.h"

namespace pzhost::wirehub {

// The name of the element that carries the parameters.
inline constexpr char kPayloadElement[] = "pz";

// Builds the stanza into *iq and returns true, or returns false and says
// why in *error (and leaves *iq an empty Stanza). The extra map is not
// part of the wire form.
bool BuildIqStanza(uint32_t id, const std::string& type,
                   const std::string& xmlns, const ParamMap& params,
                   pzwire::Stanza* iq, std::string* error);

}  // namespace pzhost::wirehub

#endif  // PZQUEUE_HOST_WIREHUB_IQ_STANZA_H_
