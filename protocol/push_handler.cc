#include "protocol/push_handler.h"

#include <memory>
#include <string>
#include <string_view>

#include "hostapi/pzcommon.h"
#include "hostapi/wirehub.h"
#include "protocol/queue_names.h"
#include "protocol/sender_check.h"
#include "xml/element.h"

namespace pzprotocol {

using namespace std::string_view_literals;

namespace {

std::string Attr(const pzxml::Element& element, const pzxml::QName& name) {
  return std::string(element.Attr(name));
}

}  // namespace

int32_t HandleQueryInfo(uint32_t event_code, const char* text,
                        PushTarget& target) {
  if (event_code != kQueryInfoStanza) return 0;
  std::unique_ptr<pzxml::Document> document;
  {
    const std::string copy = text != nullptr ? text : "";
    document = pzxml::Document::Parse(copy);
  }
  if (document == nullptr) return -1;
  const pzxml::Element& iq = *document->root();
  if (!iq.Is(kIq)) return -1;
  if (iq.Attr(kType) != "set") return -1;
  // Only the user's own account and server may change the queue.
  if (!IsTrustedPushSender(iq.Attr(kFrom), iq.Attr(kTo))) {
    return -1;
  }
  const pzxml::Element* pz = iq.FirstChild(kPz);
  if (pz == nullptr) return -1;
  ProcessQueuePush(*pz, target);
  return 0;
}

void ProcessQueuePush(const pzxml::Element& pz, PushTarget& target) {
  const std::string act = Attr(pz, kAct);
  if (act == "none" || act == "hold") {
    QueueRecord status(act, Attr(pz, kMsg), "", "");
    target.RaiseStatus(&status);
    return;
  }
  if (act == "ack") {
    const bool agent_side = RNVFunction::GetRNVMode() != 0;
    QueueRecord status(act, Attr(pz, agent_side ? kAgent : kClient),
                       Attr(pz, kMsg), "");
    target.RaiseStatus(&status);
    return;
  }
  // One set of copies serves every item: each item's values are assigned
  // over the previous item's, so their buffers are allocated once per push
  // rather than once per item.
  std::string item_act, client, name, group, time;
  for (const pzxml::Element* item = pz.FirstChild(kItem); item != nullptr;) {
    item_act.assign(item->Attr(kAct));
    client.assign(item->Attr(kClient));
    name.assign(item->Attr(kName));
    group.assign(item->Attr(kGroup));
    time.assign(item->Attr(kTime));
    const std::string_view action = item_act;  // compared without a strlen
    if (action == "request"sv) {
      target.AddOrUpdateEntry(client, name, group, time);
    } else if (action == "acked"sv || action == "cancel"sv) {
      target.RemoveEntry(client);
    }
    item = item->NextSibling(kItem);
  }
}

}  // namespace pzprotocol
