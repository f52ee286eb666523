// Comparison and copying of short byte strings, inline, for the element layer.
//
// The names and values of a stanza are a few to a few dozen bytes long; for
// them a call into the C library costs more than the work. These do the work
// in place with a few unaligned loads and stores of sixteen, eight, four or
// one byte, which the compiler turns into single moves; longer copies go to
// memcpy. No function here reads or writes outside the `n` bytes it is
// given.
#ifndef PZQUEUE_XML_BYTES_H_
#define PZQUEUE_XML_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pzxml {
namespace bytes {

inline std::uint64_t Load64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline std::uint32_t Load32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void Store64(char* p, std::uint64_t v) { std::memcpy(p, &v, sizeof v); }
inline void Store32(char* p, std::uint32_t v) { std::memcpy(p, &v, sizeof v); }

// Whether the `n` bytes at `a` and at `b` are equal.
inline bool Equal(const char* a, const char* b, size_t n) {
  if (n >= 8) {
    // Eight at a time; the last eight may overlap ones already compared.
    for (; n > 8; n -= 8, a += 8, b += 8) {
      if (Load64(a) != Load64(b)) return false;
    }
    return Load64(a + n - 8) == Load64(b + n - 8);
  }
  if (n >= 4) {
    return Load32(a) == Load32(b) && Load32(a + n - 4) == Load32(b + n - 4);
  }
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The size of `s` (up to 255) in the top byte and its first bytes (up to
// seven) below it. Two strings of at most seven bytes are equal exactly when
// their prefixes are; longer ones with equal prefixes are equal when
// SameAfterPrefix says so.
inline std::uint64_t Prefix(const char* s, size_t n) {
  std::uint64_t prefix = std::uint64_t{n < 255 ? n : 255} << 56;
  for (size_t i = 0; i < n && i < 7; ++i) {
    prefix |= std::uint64_t{static_cast<unsigned char>(s[i])} << (8 * i);
  }
  return prefix;
}

// The last eight bytes of `s`, or 0 when it has fewer. Two strings of at
// most fifteen bytes with equal prefixes are equal exactly when their
// suffixes are: the two cover every byte between them.
inline std::uint64_t Suffix(const char* s, size_t n) {
  return n < 8 ? 0 : Load64(s + n - 8);
}

// Whether `a` (of `n` bytes) equals `b` (of `m` bytes), given that their
// prefixes are equal.
inline bool SameAfterPrefix(const char* a, size_t n, const char* b, size_t m) {
  return n <= 7 || (n == m && Equal(a + 7, b + 7, n - 7));
}

// Copies `n` bytes from `src` to `dst`; the two must not overlap.
inline void Copy(char* dst, const char* src, size_t n) {
  if (n > 32) {
    std::memcpy(dst, src, n);
  } else if (n > 16) {
    // Two sixteen-byte moves that may overlap in the middle.
    std::memcpy(dst, src, 16);
    std::memcpy(dst + n - 16, src + n - 16, 16);
  } else if (n >= 8) {
    Store64(dst, Load64(src));
    Store64(dst + n - 8, Load64(src + n - 8));
  } else if (n >= 4) {
    Store32(dst, Load32(src));
    Store32(dst + n - 4, Load32(src + n - 4));
  } else {
    for (size_t i = 0; i < n; ++i) dst[i] = src[i];
  }
}

}  // namespace bytes
}  // namespace pzxml

#endif  // PZQUEUE_XML_BYTES_H_
