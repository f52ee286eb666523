#include "protocol/sender_check.h"

#include "wire/ascii.h"
#include "wire/jid.h"

namespace pzprotocol {
namespace {

// A domain is one or more labels joined by "."; no label is empty.
bool IsDomain(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  return text.find("..") == std::string_view::npos;
}

}  // namespace

bool IsTrustedPushSender(std::string_view from, std::string_view to) {
  if (from.empty()) return true;
  if (to.empty()) return false;
  const std::string_view domain = pzwire::DomainOf(to);
  if (!IsDomain(domain)) return false;
  if (pzwire::SameJid(from, pzwire::BareJid(to))) return true;
  if (from.find_first_of("@/") != std::string_view::npos) return false;
  if (!IsDomain(from)) return false;
  if (pzwire::SameJid(from, domain)) return true;
  // A service of our server: a subdomain of its domain.
  return from.size() > domain.size() + 1 &&
         from[from.size() - domain.size() - 1] == '.' &&
         pzwire::EqualsIgnoringAsciiCase(
             from.substr(from.size() - domain.size()), domain);
}

}  // namespace pzprotocol
