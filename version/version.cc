/*
 * Appends to the program name one suffix joined from literals at compile time.
 */
#include "version/version.h"

#include "version/version_text.h"

namespace pzversion {

std::string VersionLine(const std::string& program) {
  return program + " " PZQUEUE_VERSION " (" PZQUEUE_DESCRIBE ")";
}

}  // namespace pzversion
