// JIDs ("local@domain/resource") and the one rule by which they compare:
// bare forms (local@domain) equal ignoring ASCII case, resources (with
// their '/') equal exactly. ASCII lower-casing is what the server's
// stringprep does for the common case; nothing here applies the rest of
// it.
//
// The view functions, inline so that the plug-in shares them without
// linking anything, split at the first '/' and then at the first '@' of
// the bare form, and never validate: they work on whatever a stanza's
// attribute holds. ParseJid validates and gives a Jid whose local part and
// domain are lowered, so that two parsed Jids name the same entity exactly
// when they are equal.
#ifndef PZQUEUE_WIRE_JID_H_
#define PZQUEUE_WIRE_JID_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "wire/ascii.h"

namespace pzwire {

// The bare form (local@domain or domain) of a JID: everything before the
// first '/'.
inline std::string_view BareJid(std::string_view jid) {
  return jid.substr(0, jid.find('/'));
}

// The domain part of a JID: its bare form after the first '@', if any.
inline std::string_view DomainOf(std::string_view jid) {
  const std::string_view bare = BareJid(jid);
  const size_t at = bare.find('@');
  return at == std::string_view::npos ? bare : bare.substr(at + 1);
}

// Whether two JIDs name the same entity by the rule above.
inline bool SameJid(std::string_view a, std::string_view b) {
  const std::string_view bare_a = BareJid(a);
  const std::string_view bare_b = BareJid(b);
  return EqualsIgnoringAsciiCase(bare_a, bare_b) &&
         a.substr(bare_a.size()) == b.substr(bare_b.size());
}

// Whether an IQ result or error from `from` answers a request that
// `own_jid` sent to `request_to`: it must come from the addressee; a
// request without one went to our own account, for which the server
// answers, so there it may come from no one, our bare or full JID or our
// domain.
inline bool IsReplySender(std::string_view from, std::string_view request_to,
                          std::string_view own_jid) {
  if (!request_to.empty()) return SameJid(from, request_to);
  return from.empty() || SameJid(from, BareJid(own_jid)) ||
         SameJid(from, own_jid) || SameJid(from, DomainOf(own_jid));
}

struct Jid {
  std::string local;     // may be empty; lowered
  std::string domain;    // lowered
  std::string resource;  // may be empty; as sent

  std::string Bare() const;  // "local@domain" or "domain"
  std::string Full() const;  // Bare() plus "/resource" when there is one

  friend bool operator==(const Jid& a, const Jid& b) {
    return a.local == b.local && a.domain == b.domain &&
           a.resource == b.resource;
  }
  friend bool operator!=(const Jid& a, const Jid& b) { return !(a == b); }
};

// Parses `text`; returns false (and leaves *jid unspecified) when it is no
// JID: empty domain, empty local part before '@', empty resource after '/',
// a part over 1023 bytes, blanks or controls in the local part or domain,
// '@' or '/' in the domain, or one of "&'/:<>@ in the local part.
bool ParseJid(std::string_view text, Jid* jid);

// True when `text` parses as a JID with a local part and no resource.
bool IsBareJid(std::string_view text);

}  // namespace pzwire

#endif  // PZQUEUE_WIRE_JID_H_
