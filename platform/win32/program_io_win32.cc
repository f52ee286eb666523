/*
 * Gives byte-exact standard streams and files opened by UTF-8 path, with failures reported as
 * text.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/open_file.h"
#include "platform/program_io.h"
#include "platform/win32/utf8_win32.h"

namespace pzplatform {

// Text mode would turn "\n" into "\r\n" on output and end input at Ctrl-Z.
void UseBinaryStandardStreams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

bool StandardInputIsTerminal() { return _isatty(_fileno(stdin)) != 0; }

// *error is written only on failure; the caller closes the file.
std::FILE* OpenFileForReading(const std::string& path, std::string* error) {
  std::wstring wide;
  if (!Utf8ToWide(path, &wide)) {
    *error = "the path is not valid UTF-8";
    return nullptr;
  }
  std::FILE* file = _wfopen(wide.c_str(), L"rb");
  if (file == nullptr) *error = ErrorText(errno);
  return file;
}

std::string ErrorText(int error_number) {
  char buffer[256] = "";
  // Either a failed call or an empty text falls back to the number.
  if (strerror_s(buffer, sizeof(buffer), error_number) != 0 ||
      buffer[0] == '\0') {
    return "Unknown error " + std::to_string(error_number);
  }
  return buffer;
}

}  // namespace pzplatform
