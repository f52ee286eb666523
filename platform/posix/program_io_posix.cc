#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/open_file.h"
#include "platform/program_io.h"

namespace pzplatform {

// POSIX streams have no text mode: nothing to do.
void UseBinaryStandardStreams() {}

bool StandardInputIsTerminal() { return isatty(STDIN_FILENO) == 1; }

std::FILE* OpenFileForReading(const std::string& path, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) *error = std::strerror(errno);
  return file;
}

}  // namespace pzplatform
