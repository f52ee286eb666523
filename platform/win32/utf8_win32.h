// UTF-8 to UTF-16 for the wide Win32 calls of this backend, which take
// every name as UTF-16. Private to platform/win32.
#ifndef PZQUEUE_PLATFORM_WIN32_UTF8_WIN32_H_
#define PZQUEUE_PLATFORM_WIN32_UTF8_WIN32_H_

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

namespace pzplatform {

// Fills *wide with `text` in UTF-16. False, with *wide empty, when `text` is
// not valid UTF-8. Empty text gives empty text.
inline bool Utf8ToWide(const std::string& text, std::wstring* wide) {
  wide->clear();
  if (text.empty()) return true;
  int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                   static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) return false;
  wide->resize(static_cast<size_t>(length));
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                          static_cast<int>(text.size()), &(*wide)[0],
                          length) != length) {
    wide->clear();
    return false;
  }
  return true;
}

}  // namespace pzplatform

#endif  // PZQUEUE_PLATFORM_WIN32_UTF8_WIN32_H_
