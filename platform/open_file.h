// Opening a file by a UTF-8 path, for the platform layer's own use.
#ifndef PZQUEUE_PLATFORM_OPEN_FILE_H_
#define PZQUEUE_PLATFORM_OPEN_FILE_H_

#include <cstdio>
#include <string>

namespace pzplatform {

// Opens the file at `path` (UTF-8) for reading in binary mode. Returns null
// and fills *error with the system's reason when it cannot. The caller
// closes the file with fclose.
std::FILE* OpenFileForReading(const std::string& path, std::string* error);

}  // namespace pzplatform

#endif  // PZQUEUE_PLATFORM_OPEN_FILE_H_
