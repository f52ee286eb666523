#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

#include "platform/dynamic_library.h"
#include "platform/wide_text.h"
#include "platform/win32/utf8_win32.h"

namespace pzplatform {
namespace {

HMODULE Native(LibraryHandle library) {
  return reinterpret_cast<HMODULE>(library);
}

// The system's text for an error code, in UTF-8, without the line break
// that FormatMessage ends it with.
std::string SystemMessage(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message;
  if (length != 0 && buffer != nullptr) {
    while (length > 0 &&
           (buffer[length - 1] == L'\r' || buffer[length - 1] == L'\n' ||
            buffer[length - 1] == L' ' || buffer[length - 1] == L'.')) {
      --length;
    }
    buffer[length] = L'\0';
    message = WideToUtf8(buffer);
    // Inserts are not filled in; some loader messages name the file as %1.
    size_t insert = message.find("%1");
    if (insert != std::string::npos) message.replace(insert, 2, "the file");
  }
  if (buffer != nullptr) LocalFree(buffer);
  if (message.empty()) message = "cannot be loaded";
  return message + " (error " + std::to_string(code) + ")";
}

bool IsAbsolute(const std::wstring& path) {
  return (path.size() >= 3 && path[1] == L':' && path[2] == L'\\') ||
         (path.size() >= 2 && path[0] == L'\\' && path[1] == L'\\');
}

}  // namespace

LibraryHandle LoadSharedLibrary(const std::string& path, std::string* error) {
  std::wstring wide;
  if (!Utf8ToWide(path, &wide)) {
    if (error != nullptr) *error = path + ": the path is not valid UTF-8";
    return nullptr;
  }
  // The loader takes backslashes only once it searches relative to the
  // library's own folder.
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  // Never let a bad file stop the process with a message box: a host may
  // have no one in front of it. The mode is the calling thread's only.
  DWORD previous_mode = 0;
  SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX,
                     &previous_mode);
  // With a full path, the libraries that this one imports are looked for
  // in its own folder first, as $ORIGIN makes the loader do on Linux.
  HMODULE library =
      IsAbsolute(wide)
          ? LoadLibraryExW(wide.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)
          : LoadLibraryW(wide.c_str());
  DWORD code = library == nullptr ? GetLastError() : 0;
  SetThreadErrorMode(previous_mode, nullptr);
  if (library == nullptr && error != nullptr)
    *error = path + ": " + SystemMessage(code);
  return reinterpret_cast<LibraryHandle>(library);
}

void* FindExport(LibraryHandle library, const char* name) {
  if (library == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(Native(library), name));
}

void UnloadSharedLibrary(LibraryHandle library) {
  if (library != nullptr) FreeLibrary(Native(library));
}

std::string SharedLibraryFileName(const std::string& base) {
  return base + ".dll";
}

std::string ExecutableDirectory() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD length =
        GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
    if (length == 0) return ".\\";
    // A full buffer means the name may have been cut short: try again
    // with more room, up to the longest path Windows allows.
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    if (path.size() >= 32768) return ".\\";
    path.resize(path.size() * 2);
  }
  size_t separator = path.find_last_of(L"\\/");
  if (separator == std::wstring::npos) return ".\\";
  path.resize(separator + 1);
  return WideToUtf8(path.c_str());
}

}  // namespace pzplatform
