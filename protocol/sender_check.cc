#include "protocol/sender_check.h"

namespace pzprotocol {
namespace {

char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// "local@domain/resource" → "local@domain"; "domain/resource" → "domain".
std::string_view BareJid(std::string_view jid) {
  return jid.substr(0, jid.find('/'));
}

// The domain part: between the "@" (if any) and the "/" (if any).
std::string_view DomainOf(std::string_view jid) {
  std::string_view bare = BareJid(jid);
  size_t at = bare.find('@');
  return at == std::string_view::npos ? bare : bare.substr(at + 1);
}

// A domain is one or more labels joined by "."; no label is empty.
bool IsDomain(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  return text.find("..") == std::string_view::npos;
}

}  // namespace

bool IsTrustedPushSender(std::string_view from, std::string_view to) {
  if (from.empty()) return true;
  if (to.empty()) return false;
  const std::string_view domain = DomainOf(to);
  if (!IsDomain(domain)) return false;
  if (EqualsIgnoringAsciiCase(from, BareJid(to))) return true;
  if (from.find_first_of("@/") != std::string_view::npos) return false;
  if (!IsDomain(from)) return false;
  if (EqualsIgnoringAsciiCase(from, domain)) return true;
  return from.size() > domain.size() + 1 &&
         from[from.size() - domain.size() - 1] == '.' &&
         EqualsIgnoringAsciiCase(from.substr(from.size() - domain.size()),
                                 domain);
}

}  // namespace pzprotocol
