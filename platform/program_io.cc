/*
 * Reads a file in chunks into the caller's string, discarding what it held before.
 */
#include "platform/program_io.h"

#include <cerrno>
#include <cstdio>

#include "platform/open_file.h"

namespace pzplatform {

bool ReadWholeFile(const std::string& path, std::string* contents,
                   std::string* error) {
  contents->clear();
  std::FILE* file = OpenFileForReading(path, error);
  if (file == nullptr) return false;
  char buffer[4096];
  size_t read;
  while ((read = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
    contents->append(buffer, read);
  }
  // fread returns 0 at the end and on an error alike; errno is read before fclose can change it.
  const bool failed = std::ferror(file) != 0;
  if (failed) *error = ErrorText(errno);
  std::fclose(file);
  return !failed;
}

}  // namespace pzplatform
