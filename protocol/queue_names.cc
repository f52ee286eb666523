/*
 * Defines the names that the push parser matches elements and attributes against; elements carry a
 * namespace and attributes an empty one, since an unprefixed XML attribute is in no namespace.
 */
#include "protocol/queue_names.h"

namespace pzprotocol {

const pzxml::QName kIq(pzwire::kClientNs, "iq");
const pzxml::QName kType("", "type");
const pzxml::QName kFrom("", "from");
const pzxml::QName kTo("", "to");
const pzxml::QName kPz(pzwire::kQueueNs, "pz");
const pzxml::QName kItem(pzwire::kQueueNs, "item");
const pzxml::QName kAct("", "act");
const pzxml::QName kMsg("", "msg");
const pzxml::QName kClient("", "client");
const pzxml::QName kAgent("", "agent");
const pzxml::QName kName("", "name");
const pzxml::QName kGroup("", "group");
const pzxml::QName kTime("", "time");

}  // namespace pzprotocol
