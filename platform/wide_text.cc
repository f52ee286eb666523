/*
 * Decodes zero-terminated UTF-16 in one pass: each turn of the loop takes a code point from one or
 * two units and appends it as one to four bytes.
 */
#include "platform/wide_text.h"

#include <cstdint>

namespace pzplatform {

std::string WideToUtf8(const WideChar* text) {
  std::string out;
  if (text == nullptr) return out;
  for (const WideChar* p = text; *p != 0; ++p) {
    uint32_t unit = static_cast<uint16_t>(*p);
    uint32_t code = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // Reading p[1] stays in bounds: *p is not zero, so at worst this is the terminator.
      uint32_t low = static_cast<uint16_t>(p[1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        code = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        ++p;
      } else {
        code = 0xFFFD;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      code = 0xFFFD;
    }
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      // U+20AC becomes E2 82 AC.
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return out;
}

}  // namespace pzplatform
