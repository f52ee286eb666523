/*
 * Splits an address at its first slash, then the front at its first '@', and checks each part
 * before handing any back. Local part and domain come out in lower case, so Bare() and Full() of a
 * parsed Jid give strings that can serve as comparison keys.
 */
#include "service/logic/jid.h"

namespace pzservice {
namespace {

constexpr size_t kMaxPartBytes = 1023;

// Lower-cases ASCII letters in place; returns false when the part holds a
// blank, a control character or one of the characters a local part or a
// domain may not hold.
bool NormalizePart(std::string* part, bool is_local) {
  for (char& c : *part) {
    // Unsigned, so that UTF-8 bytes above 0x7F pass instead of comparing as negative values below
    // 0x20 where char is signed.
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return false;
    if (c == '@' || c == '/') return false;
    if (is_local && (c == '"' || c == '&' || c == '\'' || c == ':' ||
                     c == '<' || c == '>')) {
      return false;
    }
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return true;
}

}  // namespace

std::string Jid::Bare() const {
  return local.empty() ? domain : local + "@" + domain;
}

std::string Jid::Full() const {
  return resource.empty() ? Bare() : Bare() + "/" + resource;
}

bool ParseJid(const std::string& text, Jid* jid) {
  size_t slash = text.find('/');
  std::string bare = text.substr(0, slash);
  std::string resource =
      slash == std::string::npos ? std::string() : text.substr(slash + 1);
  if (slash != std::string::npos && resource.empty()) return false;
  // Searched only before the slash: "a@b/c@d" has resource "c@d", while "a@b@c" leaves domain
  // "b@c", which NormalizePart refuses.
  size_t at = bare.find('@');
  std::string local =
      at == std::string::npos ? std::string() : bare.substr(0, at);
  std::string domain = at == std::string::npos ? bare : bare.substr(at + 1);
  if (at != std::string::npos && local.empty()) return false;
  if (domain.empty()) return false;
  if (local.size() > kMaxPartBytes || domain.size() > kMaxPartBytes ||
      resource.size() > kMaxPartBytes) {
    return false;
  }
  if (!NormalizePart(&local, true) || !NormalizePart(&domain, false)) {
    return false;
  }
  // Spaces are allowed here, unlike in the other parts, and case is kept.
  for (char c : resource) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  jid->local = std::move(local);
  jid->domain = std::move(domain);
  jid->resource = std::move(resource);
  return true;
}

bool IsBareJid(const std::string& text) {
  Jid jid;
  return ParseJid(text, &jid) && !jid.local.empty() && jid.resource.empty();
}

}  // namespace pzservice
