// The qualified names of the queue protocol, built when the library loads
// and read-only afterwards, so any thread may use them.
#ifndef PZQUEUE_PROTOCOL_QUEUE_NAMES_H_
#define PZQUEUE_PROTOCOL_QUEUE_NAMES_H_

#include "wire/namespaces.h"
#include "xml/element.h"

namespace pzprotocol {

extern const pzxml::QName kIq;      // ("jabber:client", "iq")
extern const pzxml::QName kType;    // ("", "type")
extern const pzxml::QName kFrom;    // ("", "from")
extern const pzxml::QName kTo;      // ("", "to")
extern const pzxml::QName kPz;      // ("pz:queue", "pz")
extern const pzxml::QName kItem;    // ("pz:queue", "item")
extern const pzxml::QName kAct;     // ("", "act")
extern const pzxml::QName kMsg;     // ("", "msg")
extern const pzxml::QName kClient;  // ("", "client")
extern const pzxml::QName kAgent;   // ("", "agent")
extern const pzxml::QName kName;    // ("", "name")
extern const pzxml::QName kGroup;   // ("", "group")
extern const pzxml::QName kTime;    // ("", "time")

}  // namespace pzprotocol

#endif  // PZQUEUE_PROTOCOL_QUEUE_NAMES_H_
