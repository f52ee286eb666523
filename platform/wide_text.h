// UTF-16 text for the names that the host's interfaces take.
//
// WideChar is wchar_t on Windows, where it is 16 bits wide, and char16_t
// elsewhere. PZ_WIDE("text") makes a literal of it.
#ifndef PZQUEUE_PLATFORM_WIDE_TEXT_H_
#define PZQUEUE_PLATFORM_WIDE_TEXT_H_

#include <string>

namespace pzplatform {

#if defined(_WIN32)
using WideChar = wchar_t;
#define PZ_WIDE_PASTE(text) L##text
#else
using WideChar = char16_t;
#define PZ_WIDE_PASTE(text) u##text
#endif
#define PZ_WIDE(text) PZ_WIDE_PASTE(text)

static_assert(sizeof(WideChar) == 2, "host names are UTF-16");

using WideString = std::basic_string<WideChar>;

// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD.
std::string WideToUtf8(const WideChar* text);

}  // namespace pzplatform

#endif  // PZQUEUE_PLATFORM_WIDE_TEXT_H_
