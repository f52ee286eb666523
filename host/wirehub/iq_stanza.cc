#include "host/wirehub/iq_stanza.h"

#include <cstdio>

namespace pzhost::wirehub {
namespace {

// Finds the first character of `text` that XML 1.0 cannot carry: a byte
// sequence that is not UTF-8 (overlong forms and surrogates included), or a
// code point outside the Char production (controls other than tab, line
// feed and carriage return; U+FFFE and U+FFFF). Returns true when the text
// is clean; otherwise describes the fault in *why.
bool CheckXmlText(const std::string& text, std::string* why) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    uint32_t code;
    int length;
    if (p[0] < 0x80) {
      code = p[0];
      length = 1;
    } else if (p[0] >= 0xC2 && p[0] <= 0xDF) {
      code = p[0] & 0x1F;
      length = 2;
    } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
      code = p[0] & 0x0F;
      length = 3;
    } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
      code = p[0] & 0x07;
      length = 4;
    } else {
      *why = "is not valid UTF-8";
      return false;
    }
    if (end - p < length) {
      *why = "is not valid UTF-8";
      return false;
    }
    for (int i = 1; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) {
        *why = "is not valid UTF-8";
        return false;
      }
      code = (code << 6) | (p[i] & 0x3F);
    }
    bool overlong =
        (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      *why = "is not valid UTF-8";
      return false;
    }
    bool allowed = code == 0x9 || code == 0xA || code == 0xD ||
                   (code >= 0x20 && code != 0xFFFE && code != 0xFFFF);
    if (!allowed) {
      char buffer[64];
      std::snprintf(buffer, sizeof(buffer),
                    "holds U+%04X, which XML 1.0 cannot carry",
                    static_cast<unsigned>(code));
      *why = buffer;
      return false;
    }
    p += length;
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

void AppendEscapedAttribute(const std::string& value, std::string* out) {
  for (char c : value) {
    switch (c) {
      case '&':
        *out += "&amp;";
        break;
      case '<':
        *out += "&lt;";
        break;
      case '>':
        *out += "&gt;";
        break;
      case '"':
        *out += "&quot;";
        break;
      case '\'':
        *out += "&apos;";
        break;
      // Written as references so that attribute-value normalisation on
      // the other side keeps them instead of turning them into blanks.
      case '\t':
        *out += "&#9;";
        break;
      case '\n':
        *out += "&#10;";
        break;
      case '\r':
        *out += "&#13;";
        break;
      default:
        *out += c;
    }
  }
}

bool AppendAttribute(const std::string& name, const std::string& value,
                     std::string* out, std::string* error) {
  std::string why;
  if (!CheckXmlText(value, &why)) {
    *error = "value of \"" + name + "\" " + why;
    return false;
  }
  *out += ' ';
  *out += name;
  *out += "=\"";
  AppendEscapedAttribute(value, out);
  *out += '"';
  return true;
}

}  // namespace

bool BuildIqStanza(uint32_t id, const std::string& type,
                   const std::string& xmlns, const ParamMap& params,
                   std::string* stanza, std::string* error) {
  std::string out = "<iq";
  bool ok = AppendAttribute("type", type, &out, error) &&
            AppendAttribute("id", "pzq" + std::to_string(id), &out, error);
  out += " xmlns=\"jabber:client\"><";
  out += kPayloadElement;
  ok = ok && AppendAttribute("xmlns", xmlns, &out, error);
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
    ok = AppendAttribute(name, value, &out, error);
  }
  if (!ok) {
    stanza->clear();
    return false;
  }
  out += "/></iq>";
  *stanza = std::move(out);
  return true;
}

}  // namespace pzhost::wirehub
