// The host program's own consumer: its waiting list follows 1251 to 1253 in
// order, its event log serves waits, and the copies of both come from
// memory of their own rather than from the heap that the plug-in's records
// share on the delivering thread.
#include "host_program/host_consumer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/counting_allocator.h"

namespace pzhostprogram {
namespace {

using std::chrono::milliseconds;

// A client long enough to be kept on the heap by std::string.
QueueRecord Record(int number, const std::string& name = "Waiting") {
  return QueueRecord("customer-" + std::to_string(number) + "@example.com",
                     name + " " + std::to_string(number), "support",
                     "2026-12-24T23:00:00Z");
}

HostEvent Event(uint32_t id, const QueueRecord& record) {
  HostEvent event;
  event.id = id;
  event.record = record;
  return event;
}

std::vector<std::string> ClientsOf(const WaitingList& list) {
  std::vector<std::string> clients;
  for (const QueueRecord& entry : list.Entries()) {
    clients.push_back(entry.Client + "=" + entry.Name);
  }
  return clients;
}

TEST(WaitingListTest, FollowsTheEventsInOrder) {
  WaitingList list;
  for (int i = 0; i < 3; ++i)
    list.Apply(Event(QUEUE_EVENT_ITEM_ADDED, Record(i)));
  // Updated in place, by either id; removed; added again at the end.
  list.Apply(Event(QUEUE_EVENT_ITEM_UPDATED, Record(1, "Renamed")));
  list.Apply(Event(QUEUE_EVENT_ITEM_ADDED, Record(2, "Again")));
  list.Apply(Event(QUEUE_EVENT_ITEM_REMOVED, Record(0)));
  list.Apply(Event(QUEUE_EVENT_ITEM_ADDED, Record(0)));
  // An update of an unlisted client appends it; a removal of one is nothing.
  list.Apply(Event(QUEUE_EVENT_ITEM_UPDATED, Record(3)));
  list.Apply(Event(QUEUE_EVENT_ITEM_REMOVED, Record(4)));
  list.Apply(Event(QUEUE_EVENT_STATUS, Record(5)));
  EXPECT_EQ(ClientsOf(list),
            (std::vector<std::string>{"customer-1@example.com=Renamed 1",
                                      "customer-2@example.com=Again 2",
                                      "customer-0@example.com=Waiting 0",
                                      "customer-3@example.com=Waiting 3"}));
  list.Clear();
  EXPECT_TRUE(list.Entries().empty());
  list.Apply(Event(QUEUE_EVENT_ITEM_ADDED, Record(1)));
  EXPECT_EQ(ClientsOf(list),
            std::vector<std::string>{"customer-1@example.com=Waiting 1"});
}

TEST(EventLogTest, AWaitConsumesUpToTheEventItMatches) {
  EventLog log;
  for (int i = 0; i < 3; ++i) {
    SessionEvent event;
    event.host = Event(QUEUE_EVENT_ITEM_ADDED, Record(i));
    log.Append(event);
  }
  SessionEvent connected;
  connected.what = WaitSpec::What::kConnected;
  connected.text = "agent@example.com/host";
  log.Append(connected);

  WaitSpec second;
  second.code = QUEUE_EVENT_ITEM_ADDED;
  second.fields = {{"client", "customer-1@example.com"}, {"group", "support"}};
  EXPECT_TRUE(log.WaitFor(second, milliseconds(1)));
  WaitSpec first = second;
  first.fields = {{"client", "customer-0@example.com"}};
  EXPECT_FALSE(log.WaitFor(first, milliseconds(1)));  // consumed meanwhile

  log.Append(connected);
  WaitSpec jid;
  jid.what = WaitSpec::What::kConnected;
  jid.fields = {{"jid", "agent@example.com/host"}};
  EXPECT_TRUE(log.WaitFor(jid, milliseconds(1)));
}

// Before, each event cost the general heap five allocations or more (a
// list node, a map node and three copies of the client), which lay between
// the plug-in's records and spread them out.
TEST(HostConsumerTest, KeepsItsCopiesOutOfTheGeneralHeap) {
  if (!pztest::kHeapCounted) GTEST_SKIP() << "no counting allocator here";
  constexpr int kEvents = 20000;
  std::vector<SessionEvent> events(kEvents);
  for (int i = 0; i < kEvents; ++i) {
    events[i].host = Event(QUEUE_EVENT_ITEM_ADDED, Record(i));
  }
  WaitingList list;
  EventLog log;
  const size_t before = pztest::HeapAllocations();
  for (const SessionEvent& event : events) {
    list.Apply(event.host);
    log.Append(event);
  }
  const size_t made = pztest::HeapAllocations() - before;
  EXPECT_LT(made, static_cast<size_t>(kEvents / 20));
  EXPECT_EQ(list.Entries().size(), static_cast<size_t>(kEvents));
}

}  // namespace
}  // namespace pzhostprogram
