// Writing Stanza values as XML text, and the limits that keep that text
// well-formed whatever the values hold. Used by the connection layer, which
// sends exactly this text, and by the queue logic to size what it sends.
#ifndef PZQUEUE_WIRE_XML_TEXT_H_
#define PZQUEUE_WIRE_XML_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "wire/stanza.h"

namespace pzwire {

// The deepest nesting of elements taken in or sent; the top-level element
// is at depth 1. Stanzas nest a handful of levels, so this only stops
// hostile input, and it bounds every recursion over a Stanza.
inline constexpr size_t kMaxStanzaDepth = 64;

// Appends the XML of `stanza` to *out. Every character that XML 1.0 cannot
// carry, and every byte that is not part of valid UTF-8, becomes U+FFFD;
// the rest is escaped so that a parser reads back the same characters.
// Names are written as they are (see IsSendable).
void AppendXml(const Stanza& stanza, std::string* out);

// True when every element name in `stanza` is a plausible XML name (letters,
// digits, '_', '-', '.', ':' and non-ASCII bytes, not starting with a digit,
// '-' or '.'), every attribute name too, and the nesting is within
// kMaxStanzaDepth. Such a stanza's text is well-formed.
bool IsSendable(const Stanza& stanza);

// The exact size of `text` as AppendXml writes it: an attribute value when
// `attribute`, character data otherwise.
size_t EscapedSize(std::string_view text, bool attribute);

// The size of the text AppendXml (and so ToText) writes for `stanza`. It is
// exact; callers use it as the bound on what a stanza costs on the wire.
size_t SerializedSizeBound(const Stanza& stanza);

}  // namespace pzwire

#endif  // PZQUEUE_WIRE_XML_TEXT_H_
