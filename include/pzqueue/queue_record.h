// The payload of the plug-in's host events, and their ids.
//
// A host's consumer includes this header to read the record that an event
// carries: the event's payload pointer is the address of a QueueRecord,
// valid only for the duration of the RNVFunction::NotifyEvent call. Copy
// what you need during the call; never keep the pointer.
#ifndef PZQUEUE_PZQUEUE_QUEUE_RECORD_H_
#define PZQUEUE_PZQUEUE_QUEUE_RECORD_H_

#include <cstdint>
#include <string>

// A status push: Client is "none", "hold" or "ack".
constexpr uint32_t QUEUE_EVENT_STATUS = 1250;
// A client joined the waiting list.
constexpr uint32_t QUEUE_EVENT_ITEM_ADDED = 1251;
// A waiting client's entry was rewritten in place.
constexpr uint32_t QUEUE_EVENT_ITEM_UPDATED = 1252;
// A client left the waiting list; the record is its entry as stored.
constexpr uint32_t QUEUE_EVENT_ITEM_REMOVED = 1253;

// One waiting entry, or the contents of a status event. Four UTF-8 strings,
// exactly as received; nothing in them is parsed or checked.
struct QueueRecord {
  QueueRecord() = default;
  QueueRecord(std::string client, std::string name, std::string group,
              std::string time)
      : Client(std::move(client)),
        Name(std::move(name)),
        Group(std::move(group)),
        Time(std::move(time)) {}

  std::string Client;  // the waiting client; the waiting list's key
  std::string Name;
  std::string Group;
  std::string Time;  // text, never interpreted
};

#endif  // PZQUEUE_PZQUEUE_QUEUE_RECORD_H_
