// JIDs ("local@domain/resource") and the one rule by which they compare:
// bare forms (local@domain) equal ignoring ASCII case, resources (with
// their '/') equal exactly. ASCII lower-casing is what the server's
// stringprep does for the common case; nothing here applies the rest of
// it.
//
// The view functions split at the first '/' and then at the first '@' of
// the bare form, and never validate: they work on whatever a stanza's
// attribute holds. ParseJid validates and gives a Jid whose local part and
// domain are lowered, so that two parsed Jids name the same entity exactly
// when they are equal.
#ifndef PZQUEUE_WIRE_JID_H_
#define PZQUEUE_WIRE_JID_H_

#include <string>
#include <string_view>

namespace pzwire {

// The bare form (local@domain or domain) of a JID: everything before the
// first '/'.
std::string_view BareJid(std::string_view jid);

// The domain part of a JID: its bare form after the first '@', if any.
std::string_view DomainOf(std::string_view jid);

// Whether two JIDs name the same entity by the rule above.
bool SameJid(std::string_view a, std::string_view b);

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
