/*
 * Turns a stanza tree into XML text, tells whether a tree can be written faithfully, and computes
 * how long a text becomes once escaped. One function decides what is written for each character,
 * and both the writer and the size computation use it, so their lengths agree. Bad characters are
 * replaced during writing, but names are written as they are, so IsSendable must be asked about
 * those beforehand. Both walks over the tree count depth from 1 at the top and use the same limit.
 */
#include "connection/xml_text.h"

#include <cstdint>

namespace pzconnection {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

bool IsXmlChar(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Decodes the UTF-8 sequence at text[*pos], advancing *pos past it. Returns
// false (advancing by one byte) for a byte that does not start a valid,
// shortest-form sequence.
bool DecodeUtf8(std::string_view text, size_t* pos, uint32_t* code) {
  // *pos must be below text.size(). The bytes C3 A9 give 0x03 from the lead, then (0x03 << 6) |
  // 0x29 = 0xE9.
  const unsigned char lead = static_cast<unsigned char>(text[*pos]);
  size_t length;
  uint32_t value;
  uint32_t minimum;
  if (lead < 0x80) {
    *code = lead;
    *pos += 1;
    return true;
  } else if ((lead & 0xE0) == 0xC0) {
    // The minimum catches overlong forms: C0 AF decodes to 0x2F, below 0x80, and is refused.
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    *pos += 1;
    return false;
  }
  if (*pos + length > text.size()) {
    *pos += 1;
    return false;
  }
  for (size_t i = 1; i < length; ++i) {
    const unsigned char next = static_cast<unsigned char>(text[*pos + i]);
    // Only the lead byte is given up, so the next byte is tried afresh: in C3 followed by 'A', the
    // 'A' survives.
    if ((next & 0xC0) != 0x80) {
      *pos += 1;
      return false;
    }
    value = (value << 6) | (next & 0x3F);
  }
  if (value < minimum || (value >= 0xD800 && value <= 0xDFFF) ||
      value > 0x10FFFF) {
    *pos += 1;
    return false;
  }
  *code = value;
  *pos += length;
  return true;
}

// Decodes the character at text[*pos], advancing *pos past it, and returns
// what the writer puts for it: an escape, U+FFFD, or (when empty) the bytes
// themselves.
std::string_view EscapeOf(std::string_view text, size_t* pos, bool attribute) {
  uint32_t code = 0;
  // A well-formed but forbidden character, such as U+0001, becomes one U+FFFD; malformed input
  // gives one for each byte skipped.
  if (!DecodeUtf8(text, pos, &code) || !IsXmlChar(code)) return kReplacement;
  switch (code) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return attribute ? "&quot;" : std::string_view();
    // Escaped in text as well, because XML parsers turn a raw carriage return into a line feed.
    case '\r':
      return "&#13;";
    // A parser would turn a raw line feed or tab in an attribute value into a space; in text both
    // survive.
    case '\n':
      return attribute ? "&#10;" : std::string_view();
    case '\t':
      return attribute ? "&#9;" : std::string_view();
    default:
      return std::string_view();
  }
}

void AppendEscaped(std::string_view text, bool attribute, std::string* out) {
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    const std::string_view escape = EscapeOf(text, &pos, attribute);
    out->append(escape.empty() ? text.substr(start, pos - start) : escape);
  }
}

void AppendXmlAt(const Stanza& stanza, size_t depth, std::string* out) {
  if (stanza.is_text()) {
    AppendEscaped(stanza.text(), false, out);
    return;
  }
  // Leaves out the element with all below it, which also bounds the recursion. Text directly
  // inside an element at the limit is still written.
  if (depth > kMaxStanzaDepth) return;
  out->push_back('<');
  out->append(stanza.name());
  for (const Stanza::Attribute& attribute : stanza.attributes()) {
    out->push_back(' ');
    out->append(attribute.first);
    out->append("=\"");
    AppendEscaped(attribute.second, true, out);
    out->push_back('"');
  }
  if (stanza.children().empty()) {
    out->append("/>");
    return;
  }
  out->push_back('>');
  for (const Stanza& child : stanza.children()) {
    AppendXmlAt(child, depth + 1, out);
  }
  out->append("</");
  out->append(stanza.name());
  out->push_back('>');
}

bool IsNameByte(unsigned char c, bool first) {
  // Bytes of non-ASCII characters are accepted without being decoded.
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
      c == ':') {
    return true;
  }
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool IsName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (!IsNameByte(static_cast<unsigned char>(name[i]), i == 0)) {
      return false;
    }
  }
  return true;
}

bool IsSendableAt(const Stanza& stanza, size_t depth) {
  // Text passes at any depth and with any bytes, since the writer replaces what XML cannot hold.
  if (stanza.is_text()) return true;
  if (depth > kMaxStanzaDepth || !IsName(stanza.name())) return false;
  for (const Stanza::Attribute& attribute : stanza.attributes()) {
    if (!IsName(attribute.first)) return false;
  }
  for (const Stanza& child : stanza.children()) {
    if (!IsSendableAt(child, depth + 1)) return false;
  }
  return true;
}

}  // namespace

void AppendXml(const Stanza& stanza, std::string* out) {
  AppendXmlAt(stanza, 1, out);
}

bool IsSendable(const Stanza& stanza) { return IsSendableAt(stanza, 1); }

size_t EscapedSize(std::string_view text, bool attribute) {
  size_t size = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    const std::string_view escape = EscapeOf(text, &pos, attribute);
    // For `a<b` the sum is 1 + 4 + 1 = 6. A double quote counts 6 in an attribute but 1 in text.
    size += escape.empty() ? pos - start : escape.size();
  }
  return size;
}

}  // namespace pzconnection
