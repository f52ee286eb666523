// How the host program writes JSON: one line per value, and never a throw.
//
// Invalid UTF-8 in a string becomes U+FFFD instead of ending the program:
// text from the plug-in or a script is not ours to trust, and a tool reading
// the lines needs valid JSON. Everything else is written as it is, non-ASCII
// characters included, so that strings stay byte for byte.
#ifndef PZQUEUE_HOST_PROGRAM_JSON_TEXT_H_
#define PZQUEUE_HOST_PROGRAM_JSON_TEXT_H_

#include <nlohmann/json.hpp>
#include <string>

namespace pzhostprogram {

// Keys stay in the order in which they are set, as the line formats give
// them.
using Json = nlohmann::ordered_json;

inline std::string Dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// `text` as a JSON string literal: unambiguous for a person too, whatever
// bytes it holds.
inline std::string Quoted(const std::string& text) { return Dump(Json(text)); }

}  // namespace pzhostprogram

#endif  // PZQUEUE_HOST_PROGRAM_JSON_TEXT_H_
