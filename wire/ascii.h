// ASCII case folding, inline and without locale, for the protocol words
// and JIDs that XMPP compares case-insensitively in their ASCII letters.
// Header-only: the plug-in's xml/ and protocol/ share it without linking
// anything.
#ifndef PZQUEUE_WIRE_ASCII_H_
#define PZQUEUE_WIRE_ASCII_H_

#include <cstddef>
#include <string_view>

namespace pzwire {

// `c` with an ASCII capital letter lowered; every other byte as it is.
inline char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `a` and `b` are equal once their ASCII letters are lowered.
inline bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace pzwire

#endif  // PZQUEUE_WIRE_ASCII_H_
