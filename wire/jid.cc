/*
 * Takes JIDs apart and compares them, either as unchecked views or as a validated Jid with a
 * lowered bare form. The views point into the caller's text and live no longer than it does.
 * ParseJid cuts with the same view functions, checks that parts are present and short enough, then
 * their characters, and fills the result last.
 */
#include "wire/jid.h"

#include "wire/ascii.h"

namespace pzwire {
namespace {

constexpr size_t kMaxPartBytes = 1023;

// Lowers ASCII letters in place; returns false when the part holds a
// blank, a control character or one of the characters a local part or a
// domain may not hold.
bool NormalizePart(std::string* part, bool is_local) {
  for (char& c : *part) {
    auto byte = static_cast<unsigned char>(c);
    // Compared as unsigned, so UTF-8 bytes from 0x80 up are not negative and pass.
    if (byte <= 0x20 || byte == 0x7F) return false;
    // Catches a second '@': "a@b@c" splits into "a" and "b@c", and the domain fails here.
    if (c == '@' || c == '/') return false;
    if (is_local && (c == '"' || c == '&' || c == '\'' || c == ':' ||
                     c == '<' || c == '>')) {
      return false;
    }
    c = AsciiLower(c);
  }
  return true;
}

}  // namespace

std::string_view BareJid(std::string_view jid) {
  return jid.substr(0, jid.find('/'));
}

std::string_view DomainOf(std::string_view jid) {
  // The resource goes first, so an '@' inside it cannot count: "b/r@x" gives "b".
  std::string_view bare = BareJid(jid);
  size_t at = bare.find('@');
  return at == std::string_view::npos ? bare : bare.substr(at + 1);
}

bool SameJid(std::string_view a, std::string_view b) {
  std::string_view bare_a = BareJid(a);
  std::string_view bare_b = BareJid(b);
  // The remainders keep their '/', so "a@b/" and "a@b" differ.
  return EqualsIgnoringAsciiCase(bare_a, bare_b) &&
         a.substr(bare_a.size()) == b.substr(bare_b.size());
}

std::string Jid::Bare() const {
  return local.empty() ? domain : local + "@" + domain;
}

std::string Jid::Full() const {
  return resource.empty() ? Bare() : Bare() + "/" + resource;
}

bool ParseJid(std::string_view text, Jid* jid) {
  const size_t slash = text.find('/');
  const std::string_view bare = BareJid(text);
  const std::string_view resource = slash == std::string_view::npos
                                        ? std::string_view()
                                        : text.substr(slash + 1);
  // An empty resource alone is ambiguous; the slash tells "a@b/" from "a@b".
  if (slash != std::string_view::npos && resource.empty()) return false;
  const size_t at = bare.find('@');
  std::string local(at == std::string_view::npos ? std::string_view()
                                                 : bare.substr(0, at));
  std::string domain(DomainOf(bare));
  if (at != std::string_view::npos && local.empty()) return false;
  if (domain.empty()) return false;
  if (local.size() > kMaxPartBytes || domain.size() > kMaxPartBytes ||
      resource.size() > kMaxPartBytes) {
    return false;
  }
  if (!NormalizePart(&local, true) || !NormalizePart(&domain, false)) {
    return false;
  }
  for (char c : resource) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  jid->local = std::move(local);
  jid->domain = std::move(domain);
  jid->resource = std::string(resource);
  return true;
}

bool IsBareJid(std::string_view text) {
  Jid jid;
  return ParseJid(text, &jid) && !jid.local.empty() && jid.resource.empty();
}

}  // namespace pzwire
