// Inbound pushes: deciding whether a stanza is a queue push, and reading
// what it asks for.
//
// Reading a push changes nothing and calls nothing of the host's: it leaves
// in a QueuePush either the one status event or the list changes in
// document order, and the caller applies them. The host mode is the
// caller's to read, and only for an "ack" push, which is the one push whose
// record depends on it.
//
// Threads: any. A QueuePush is used by one thread at a time; nothing else
// is kept between calls. Takes no lock.
#ifndef PZQUEUE_PROTOCOL_PUSH_HANDLER_H_
#define PZQUEUE_PROTOCOL_PUSH_HANDLER_H_

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "hostapi/pzcommon.h"
#include "pzqueue/queue_record.h"

namespace pzxml {
class Document;
}

namespace pzprotocol {

// One item of an item push that changes the waiting list. The views refer
// into the tree held by the QueuePush that lists the item.
struct PushItem {
  enum class Change {
    kAddOrUpdate,  // act "request"
    kRemove,       // act "acked" or "cancel"; only `client` is read
  };
  Change change;
  std::string_view client;
  std::string_view name;
  std::string_view group;
  std::string_view time;
};

// What one query-info event carries. Meant to be kept and reused: each
// Parse replaces what the last one left, keeping the storage of the item
// list, so that a stream of pushes does not build that list anew each time.
class QueuePush {
 public:
  enum class Kind {
    kNotStanza,  // an event code other than 25: the text was not read
    kRejected,   // not a queue push from a trusted sender
    kStatus,     // act "none", "hold" or "ack": one status event
    kItems,      // any other act: the changes of items()
  };

  QueuePush();
  ~QueuePush();
  QueuePush(const QueuePush&) = delete;
  QueuePush& operator=(const QueuePush&) = delete;

  // Reads one query-info event. `text` is read only for the code 25 and is
  // not kept. Throws only std::bad_alloc, and leaves the push kNotStanza
  // then.
  Kind Parse(uint32_t event_code, const char* text);

  Kind kind() const { return kind_; }

  // kStatus: whether StatusRecord reads the mode, which is so for "ack".
  bool StatusNeedsMode() const;
  // kStatus: the payload of QUEUE_EVENT_STATUS. `mode` is the host's mode,
  // read only for "ack": not zero names the agent, zero the client.
  QueueRecord StatusRecord(ERNVMODE mode) const;

  // kItems: the items whose act is "request", "acked" or "cancel", in
  // document order; other items change nothing and are not listed. Valid
  // until the next Parse or Clear.
  const std::vector<PushItem>& items() const { return items_; }

  // Drops the tree and all that refers into it, keeping the item list's
  // storage; the push is kNotStanza afterwards.
  void Clear();

  // The bytes of storage kept across Clear.
  size_t KeptBytes() const { return items_.capacity() * sizeof(PushItem); }

 private:
  Kind ParseStanza(const char* text);

  Kind kind_ = Kind::kNotStanza;
  std::unique_ptr<pzxml::Document> document_;
  // kStatus: the pz element's attributes that a status record may carry.
  std::string_view act_;
  std::string_view msg_;
  std::string_view client_;
  std::string_view agent_;
  std::vector<PushItem> items_;
};

}  // namespace pzprotocol

#endif  // PZQUEUE_PROTOCOL_PUSH_HANDLER_H_
