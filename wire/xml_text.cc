/*
 * Turns a Stanza tree into XML text, measures that text without building it, and checks that the
 * tree can be written as XML. Writing and measuring walk the tree in the same order and take each
 * character's output from EscapeOf, so the two must change together or the sizes stop being exact.
 * Names are copied without escaping, so IsSendable has to hold for a stanza before its text can be
 * relied on as well-formed.
 */
#include "wire/xml_text.h"

#include <cstdint>

#include "wire/utf8.h"

namespace pzwire {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Decodes the character at text[*pos], advancing *pos past it, and returns
// what the writer puts for it: an escape, U+FFFD, or (when empty) the bytes
// themselves.
std::string_view EscapeOf(std::string_view text, size_t* pos, bool attribute) {
  uint32_t code = 0;
  // A failed decode moves on one byte, so a cut-off sequence such as E2 82 yields two
  // replacements, while a decoded control character such as U+0001 yields one.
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
    // A parser turns a bare carriage return into a newline, so it is escaped in text as well as in
    // attributes.
    case '\r':
      return "&#13;";
    // Attribute normalization would turn a literal newline or tab into a space; in text both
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
  // An element that is too deep vanishes with its subtree, though its parent still gets both tags.
  // SizeAt makes the same test in the same place.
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

// What AppendXmlAt writes, counted instead of written.
size_t SizeAt(const Stanza& stanza, size_t depth) {
  if (stanza.is_text()) return EscapedSize(stanza.text(), false);
  if (depth > kMaxStanzaDepth) return 0;
  // <name a="v"/> or <name a="v">...</name>
  size_t size = 1 + stanza.name().size();
  for (const Stanza::Attribute& attribute : stanza.attributes()) {
    // The four are the space, the equals sign and two quotes: a="v" costs 4 + 1 + 1 = 6.
    size += 4 + attribute.first.size() + EscapedSize(attribute.second, true);
  }
  if (stanza.children().empty()) return size + 2;
  size += 1;
  for (const Stanza& child : stanza.children()) {
    size += SizeAt(child, depth + 1);
  }
  return size + 3 + stanza.name().size();
}

bool IsNameByte(unsigned char c, bool first) {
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
  // Text needs no check, since escaping replaces whatever XML cannot carry.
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

size_t SerializedSizeBound(const Stanza& stanza) { return SizeAt(stanza, 1); }

size_t EscapedSize(std::string_view text, bool attribute) {
  size_t size = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    const std::string_view escape = EscapeOf(text, &pos, attribute);
    size += escape.empty() ? pos - start : escape.size();
  }
  return size;
}

}  // namespace pzwire
