/*
 * Turns the text of a query-info event into one status or a list of item changes. Parse clears the
 * previous result, then ParseStanza checks the outer iq and its sender before it looks at the pz
 * element. What it stores are views into the parsed tree, so document_ has to live as long as they
 * are read; StatusRecord copies them into strings.
 */
#include "protocol/push_handler.h"

#include <string>

#include "hostapi/wirehub.h"
#include "protocol/queue_names.h"
#include "protocol/sender_check.h"
#include "xml/element.h"

namespace pzprotocol {

using namespace std::string_view_literals;

QueuePush::QueuePush() = default;
QueuePush::~QueuePush() = default;

void QueuePush::Clear() {
  kind_ = Kind::kNotStanza;
  // Views and items go before the tree they point into, so none is left dangling.
  act_ = msg_ = client_ = agent_ = {};
  items_.clear();  // the views only; the capacity stays
  document_.reset();
}

QueuePush::Kind QueuePush::Parse(uint32_t event_code, const char* text) {
  Clear();
  if (event_code != kQueryInfoStanza) return kind_;
  // Set only once the push is whole, so an exception leaves kNotStanza.
  kind_ = ParseStanza(text);
  return kind_;
}

QueuePush::Kind QueuePush::ParseStanza(const char* text) {
  {
    // A null text is parsed as an empty one, because a std::string must not be built from a null
    // pointer.
    const std::string copy = text != nullptr ? text : "";
    document_ = pzxml::Document::Parse(copy);
  }
  if (document_ == nullptr) return Kind::kRejected;
  const pzxml::Element& iq = *document_->root();
  if (!iq.Is(kIq)) return Kind::kRejected;
  if (iq.Attr(kType) != "set") return Kind::kRejected;
  // Only the user's own account and server may change the queue.
  if (!IsTrustedPushSender(iq.Attr(kFrom), iq.Attr(kTo))) {
    return Kind::kRejected;
  }
  const pzxml::Element* pz = iq.FirstChild(kPz);
  if (pz == nullptr) return Kind::kRejected;

  const std::string_view act = pz->Attr(kAct);
  if (act == "none"sv || act == "hold"sv || act == "ack"sv) {
    act_ = act;
    msg_ = pz->Attr(kMsg);
    if (act == "ack"sv) {
      client_ = pz->Attr(kClient);
      agent_ = pz->Attr(kAgent);
    }
    return Kind::kStatus;
  }
  for (const pzxml::Element* item = pz->FirstChild(kItem); item != nullptr;
       item = item->NextSibling(kItem)) {
    const std::string_view action = item->Attr(kAct);
    if (action == "request"sv) {
      items_.push_back(PushItem{PushItem::Change::kAddOrUpdate,
                                item->Attr(kClient), item->Attr(kName),
                                item->Attr(kGroup), item->Attr(kTime)});
    } else if (action == "acked"sv || action == "cancel"sv) {
      items_.push_back(
          PushItem{PushItem::Change::kRemove, item->Attr(kClient), {}, {}, {}});
    }
  }
  // The list may be empty here, when pz has no item with a known act; the push still counts as
  // accepted.
  return Kind::kItems;
}

bool QueuePush::StatusNeedsMode() const { return act_ == "ack"sv; }

QueueRecord QueuePush::StatusRecord(ERNVMODE mode) const {
  if (act_ == "ack"sv) {
    // With client "c", agent "a" and msg "m", mode 1 gives ("ack", "a", "m", "") and mode 0 gives
    // ("ack", "c", "m", "").
    return QueueRecord(std::string(act_),
                       std::string(mode != 0 ? agent_ : client_),
                       std::string(msg_), "");
  }
  // Without a name to report, msg moves up to the second field: ("hold", "m", "", "").
  return QueueRecord(std::string(act_), std::string(msg_), "", "");
}

}  // namespace pzprotocol
