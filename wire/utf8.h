// UTF-8 decoding and the characters XML 1.0 can carry, inline. Header-only:
// the plug-in's side shares it without linking anything.
#ifndef PZQUEUE_WIRE_UTF8_H_
#define PZQUEUE_WIRE_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pzwire {

// Whether code point `c` matches XML 1.0's Char production.
inline bool IsXmlChar(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Decodes the UTF-8 sequence at text[*pos] (which must be inside `text`)
// into *code, advancing *pos past it. Returns false, advancing by one byte,
// for a byte that does not start a valid sequence: truncated, overlong, a
// surrogate or above U+10FFFF.
inline bool DecodeUtf8(std::string_view text, size_t* pos, uint32_t* code) {
  const unsigned char lead = static_cast<unsigned char>(text[*pos]);
  size_t length;
  uint32_t value;
  uint32_t minimum;
  if (lead < 0x80) {
    *code = lead;
    *pos += 1;
    return true;
  } else if ((lead & 0xE0) == 0xC0) {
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

}  // namespace pzwire

#endif  // PZQUEUE_WIRE_UTF8_H_
