#include "host/wirehub/iq_stanza.h"

#include <cstdio>
#include <utility>

#include "wire/namespaces.h"
#include "wire/utf8.h"

namespace pzhost::wirehub {
namespace {

// Finds the first character of `text` that XML 1.0 cannot carry: a byte
// sequence that is not UTF-8 (overlong forms and surrogates included), or a
// code point outside the Char production (controls other than tab, line
// feed and carriage return; U+FFFE and U+FFFF). Returns true when the text
// is clean; otherwise describes the fault in *why.
bool CheckXmlText(const std::string& text, std::string* why) {
  size_t pos = 0;
  while (pos < text.size()) {
    uint32_t code = 0;
    if (!pzwire::DecodeUtf8(text, &pos, &code)) {
      *why = "is not valid UTF-8";
      return false;
    }
    if (!pzwire::IsXmlChar(code)) {
      char buffer[64];
      std::snprintf(buffer, sizeof(buffer),
                    "holds U+%04X, which XML 1.0 cannot carry",
                    static_cast<unsigned>(code));
      *why = buffer;
      return false;
    }
  }
  return true;
}

// An attribute name that needs no escaping and cannot change the document:
// an ASCII NCName that is not a namespace declaration.
bool IsPlainAttributeName(const std::string& name) {
  if (name.empty() || name == "xmlns" || name.compare(0, 3, "xml") == 0) {
    return false;
  }
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    bool other = (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!letter && !(i > 0 && other)) return false;
  }
  return true;
}

bool SetChecked(const std::string& name, std::string value,
                pzwire::Stanza* element, std::string* error) {
  std::string why;
  if (!CheckXmlText(value, &why)) {
    *error = "value of \"" + name + "\" " + why;
    return false;
  }
  element->AppendNewAttribute(name, std::move(value));
  return true;
}

}  // namespace

bool BuildIqStanza(uint32_t id, const std::string& type,
                   const std::string& xmlns, const ParamMap& params,
                   pzwire::Stanza* iq, std::string* error) {
  pzwire::Stanza out("iq");
  pzwire::Stanza payload(kPayloadElement);
  bool ok = SetChecked("type", type, &out, error) &&
            SetChecked("id", "pzq" + std::to_string(id), &out, error);
  if (ok) out.AppendNewAttribute("xmlns", pzwire::kClientNs);
  ok = ok && SetChecked("xmlns", xmlns, &payload, error);
  for (const auto& [name, value] : params) {
    if (!ok) break;
    if (!IsPlainAttributeName(name)) {
      std::string why;
      *error = CheckXmlText(name, &why)
                   ? "parameter name \"" + name + "\" is not a plain XML name"
                   : "a parameter name " + why;
      ok = false;
      break;
    }
    // ParamMap is a map: its names are unique, and none is "xmlns".
    ok = SetChecked(name, value, &payload, error);
  }
  if (!ok) {
    *iq = pzwire::Stanza();
    return false;
  }
  out.AddChild(std::move(payload));
  *iq = std::move(out);
  return true;
}

}  // namespace pzhost::wirehub
