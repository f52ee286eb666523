// How the host side reports the calls that the plug-in makes on it.
//
// Every stand-in (the core, PZCommon, WireHub) reports each call as a
// HostCall to one HostCallObserver that the host installs, so a host sees
// one ordered trace of everything the plug-in asked of it.
#ifndef PZQUEUE_HOST_HOST_CALL_H_
#define PZQUEUE_HOST_HOST_CALL_H_

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace pzhost {

using HostCallValue = std::variant<bool, int64_t, std::string>;

struct HostCall {
  std::string name;  // "CreateQueryInfo", "RegisterInterface", ...
  std::vector<std::pair<std::string, HostCallValue>> args;  // in order
};

// Receives host calls on the thread that made them, possibly several at
// once. The observer must outlive its installation.
class HostCallObserver {
 public:
  virtual void OnHostCall(const HostCall& call) = 0;

 protected:
  ~HostCallObserver() = default;
};

// "Name key=value key=value", for tests and human-readable traces. Text
// values are written as they are, or through `format_text` when one is
// given (a host that shows them to people may quote them).
inline std::string ToString(
    const HostCall& call,
    std::string (*format_text)(const std::string&) = nullptr) {
  std::string text = call.name;
  for (const auto& [key, value] : call.args) {
    text += ' ';
    text += key;
    text += '=';
    if (const bool* flag = std::get_if<bool>(&value)) {
      text += *flag ? "true" : "false";
    } else if (const int64_t* number = std::get_if<int64_t>(&value)) {
      text += std::to_string(*number);
    } else {
      const std::string& string = std::get<std::string>(value);
      text += format_text != nullptr ? format_text(string) : string;
    }
  }
  return text;
}

}  // namespace pzhost

#endif  // PZQUEUE_HOST_HOST_CALL_H_
