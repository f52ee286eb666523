// The version line that every program prints for --version.
#ifndef PZQUEUE_VERSION_VERSION_H_
#define PZQUEUE_VERSION_VERSION_H_

#include <string>

namespace pzversion {

// "PROGRAM VERSION (DESCRIBE)" without a line break, e.g.
// "pzqueue-service 0.1.0 (v0.1.0-123-gabc1234)": the project's version and
// `git describe --always --dirty` of the source tree when it was built,
// or "unknown" in its place.
std::string VersionLine(const std::string& program);

}  // namespace pzversion

#endif  // PZQUEUE_VERSION_VERSION_H_
