// Inbound pushes: deciding whether a stanza is a queue push, and applying
// it to what the caller gives.
//
// Threads: any; each call parses its own tree and keeps nothing after it
// returns. Takes no lock of its own: each PushTarget operation is left to
// take what it needs, and no lock is held across two of them.
#ifndef PZQUEUE_PROTOCOL_PUSH_HANDLER_H_
#define PZQUEUE_PROTOCOL_PUSH_HANDLER_H_

#include <cstdint>
#include <string>

#include "pzqueue/queue_record.h"

namespace pzxml {
class Element;
}

namespace pzprotocol {

// What a queue push changes: the waiting list and the host's status event.
class PushTarget {
 public:
  PushTarget(const PushTarget&) = delete;
  PushTarget& operator=(const PushTarget&) = delete;

  // Raises QUEUE_EVENT_STATUS with `record`, valid only during the call.
  virtual void RaiseStatus(QueueRecord* record) = 0;
  // An item whose act is "request".
  virtual void AddOrUpdateEntry(const std::string& client,
                                const std::string& name,
                                const std::string& group,
                                const std::string& time) = 0;
  // An item whose act is "acked" or "cancel".
  virtual void RemoveEntry(const std::string& client) = 0;

 protected:
  PushTarget() = default;
  ~PushTarget() = default;
};

// Handles one query-info event. Returns 0 for an event code other than 25
// (the text is not read) and for a queue push, which is applied to `target`;
// -1 for a text that is not a queue push from a trusted sender, which
// changes nothing.
int32_t HandleQueryInfo(uint32_t event_code, const char* text,
                        PushTarget& target);

// Applies the `pz` element of a push: a status push raises one status
// event; any other act applies each `item` child in document order.
void ProcessQueuePush(const pzxml::Element& pz, PushTarget& target);

}  // namespace pzprotocol

#endif  // PZQUEUE_PROTOCOL_PUSH_HANDLER_H_
