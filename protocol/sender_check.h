// Whether a push comes from an entity that may change the user's queue.
//
// As with roster pushes, only the user's own account and services of the
// user's own server are trusted. A push is accepted when its `from` is
// absent, equals the bare JID (local@domain) of its `to`, or is a bare
// domain (no "@", no "/") equal to the domain of `to` or ending in "." and
// that domain. Without a `to`, only a push without `from` is accepted.
// JIDs compare ASCII-case-insensitively. An empty attribute counts as
// absent. A domain with an empty label ("a..b", ".b", "b.") is no domain:
// as `from` or as the domain of `to` it is never trusted.
#ifndef PZQUEUE_PROTOCOL_SENDER_CHECK_H_
#define PZQUEUE_PROTOCOL_SENDER_CHECK_H_

#include <string_view>

namespace pzprotocol {

bool IsTrustedPushSender(std::string_view from, std::string_view to);

}  // namespace pzprotocol

#endif  // PZQUEUE_PROTOCOL_SENDER_CHECK_H_
