// The XML namespaces that the queue's stanzas use, each written once.
#ifndef PZQUEUE_WIRE_NAMESPACES_H_
#define PZQUEUE_WIRE_NAMESPACES_H_

namespace pzwire {

// The queue protocol: <pz xmlns="pz:queue" act="..."/>, and the disco
// feature that names a queue service.
inline constexpr char kQueueNs[] = "pz:queue";
// The stream namespaces of a client and of a component (XEP-0114) stream;
// a top-level stanza carries its stream's in "xmlns".
inline constexpr char kClientNs[] = "jabber:client";
inline constexpr char kComponentNs[] = "jabber:component:accept";
// Stanza error conditions (RFC 6120).
inline constexpr char kStanzasNs[] = "urn:ietf:params:xml:ns:xmpp-stanzas";
// Service discovery (XEP-0030).
inline constexpr char kDiscoInfoNs[] = "http://jabber.org/protocol/disco#info";
inline constexpr char kDiscoItemsNs[] =
    "http://jabber.org/protocol/disco#items";
// User nickname (XEP-0172) and XMPP ping (XEP-0199).
inline constexpr char kNickNs[] = "http://jabber.org/protocol/nick";
inline constexpr char kPingNs[] = "urn:xmpp:ping";

}  // namespace pzwire

#endif  // PZQUEUE_WIRE_NAMESPACES_H_
