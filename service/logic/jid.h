// JIDs as the service compares them: "local@domain/resource". Local part
// and domain are compared after ASCII lower-casing (what the server's
// stringprep does for the common case); the resource is kept as sent.
#ifndef PZQUEUE_SERVICE_LOGIC_JID_H_
#define PZQUEUE_SERVICE_LOGIC_JID_H_

#include <string>

namespace pzservice {

struct Jid {
  std::string local;  // may be empty
  std::string domain;
  std::string resource;  // may be empty

  std::string Bare() const;  // "local@domain" or "domain"
  std::string Full() const;  // Bare() plus "/resource" when there is one
};

// Parses `text`; returns false (and leaves *jid unspecified) when it is no
// JID: empty domain, empty local part before '@', empty resource after '/',
// a part over 1023 bytes, or blanks or controls in the local part or domain.
bool ParseJid(const std::string& text, Jid* jid);

// True when `text` parses as a JID with a local part and no resource.
bool IsBareJid(const std::string& text);

}  // namespace pzservice

#endif  // PZQUEUE_SERVICE_LOGIC_JID_H_
