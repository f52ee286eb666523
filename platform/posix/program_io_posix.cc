#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/program_io.h"

namespace pzplatform {

// POSIX streams have no text mode: nothing to do.
void UseBinaryStandardStreams() {}

bool StandardInputIsTerminal() { return isatty(STDIN_FILENO) == 1; }

bool ReadWholeFile(const std::string& path, std::string* contents,
                   std::string* error) {
  contents->clear();
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *error = std::strerror(errno);
    return false;
  }
  char buffer[4096];
  size_t read;
  while ((read = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
    contents->append(buffer, read);
  }
  const bool failed = std::ferror(file) != 0;
  if (failed) *error = std::strerror(errno);
  std::fclose(file);
  return !failed;
}

}  // namespace pzplatform
