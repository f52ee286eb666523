#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/open_file.h"
#include "platform/program_io.h"

namespace pzplatform {

namespace {

// strerror_r comes in two forms, and the C library declares one of them:
// XSI's returns 0 once it has filled `buffer`; GNU's (glibc when
// _GNU_SOURCE is defined, as g++ does) returns the text, which need not be
// in `buffer`. Each overload reads one form's result.
[[maybe_unused]] const char* StrerrorResult(int result, const char* buffer) {
  return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* StrerrorResult(const char* result,
                                            const char* /*buffer*/) {
  return result;
}

}  // namespace

// POSIX streams have no text mode: nothing to do.
void UseBinaryStandardStreams() {}

bool StandardInputIsTerminal() { return isatty(STDIN_FILENO) == 1; }

std::FILE* OpenFileForReading(const std::string& path, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) *error = ErrorText(errno);
  return file;
}

std::string ErrorText(int error_number) {
  char buffer[256] = "";
  const char* text =
      StrerrorResult(strerror_r(error_number, buffer, sizeof(buffer)), buffer);
  if (text == nullptr || *text == '\0') {
    return "Unknown error " + std::to_string(error_number);
  }
  return text;
}

}  // namespace pzplatform
