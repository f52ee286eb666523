// Text of a stanza nested to a given depth, for the tests of the depth
// limit.
#ifndef PZQUEUE_CONNECTION_TESTS_NESTED_TEXT_H_
#define PZQUEUE_CONNECTION_TESTS_NESTED_TEXT_H_

#include <cstddef>
#include <string>

namespace pzconnection {

// `depth` elements in all: `open`, the top-level one's start tag, and
// depth - 1 nested below it, then the end tag of `name`.
inline std::string Nested(const std::string& open, const std::string& name,
                          size_t depth) {
  std::string text = open;
  for (size_t i = 1; i < depth; ++i) text += "<a>";
  for (size_t i = 1; i < depth; ++i) text += "</a>";
  return text + "</" + name + ">";
}

}  // namespace pzconnection

#endif  // PZQUEUE_CONNECTION_TESTS_NESTED_TEXT_H_
