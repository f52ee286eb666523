// The waiting list driven by a script read from the input, against a model.
//
// The store is used directly rather than through the loaded plug-in: the
// order of the entries and the index AddOrUpdateEntry returns can only be
// seen from here, and a store operation costs no thread hop, so the fuzzer
// runs many more scripts. The road from a stanza to these operations is
// fuzzed through the plug-in by fuzz_on_query_info.
//
// Script, one operation per byte (with its operands after it):
//   0-3  request: a client, then name, group and time, each a short text
//   4-5  remove (the store's effect of "acked" and "cancel"): a client
//   6    count: GetEntryCount must equal the model's size
//   7    removal of the first eight entries (all, when fewer), front to back
// A client is one of a small set (case, prefix and middle-byte variants of
// each other, the empty key included) or, for bytes from 0xC0, up to 63 raw
// bytes; a value is one of a few or, from 0xF0, up to 15 raw bytes.
//
// After each operation: exactly the events the model expects, each with
// the count already updated (1251 one more, 1252 the same, 1253 one less),
// 1252's payload the stored entry itself and 1251's not, and the entries
// equal to the model's, in order.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "pzqueue/queue_record.h"
#include "queue/queue_store.h"

namespace {

struct Seen {
  uint32_t id;
  QueueRecord record;
  const void* payload;
  int count;  // GetEntryCount during the event
};

class Recorder final : public pzqueue::QueueStore::Notifier {
 public:
  void NotifyStoreEvent(uint32_t event_id, QueueRecord* record) override {
    seen.push_back(Seen{event_id, *record, record,
                        store != nullptr ? store->GetEntryCount() : -1});
  }

  const pzqueue::QueueStore* store = nullptr;
  std::vector<Seen> seen;
};

Recorder* g_recorder = nullptr;

// Short keys, and long ones that differ only in their first, a middle or
// their last eight bytes.
const char* const kClients[] = {"alice",
                                "Alice",
                                "alice2",
                                "",
                                "bob",
                                "b\xC3\xB6\x62",
                                "alic",
                                " alice",
                                "alice@example.com/desk",
                                "alice@exbmple.com/desk",
                                "alice@example.com/desK",
                                "Alice@example.com/desk",
                                "alice@example.com/des",
                                "0123456789abcdef"};
const char* const kValues[] = {"",      "Alice", "sales",
                               "09:00", "a&b",   "\xE2\x82\xAC"};

std::string Client(pzfuzz::ByteReader& in) {
  uint8_t b = in.Byte();
  if (b >= 0xC0) return in.Bytes(b & 0x3F);
  return kClients[b % (sizeof kClients / sizeof kClients[0])];
}

std::string Value(pzfuzz::ByteReader& in) {
  uint8_t b = in.Byte();
  if (b >= 0xF0) return in.Bytes(b & 0x0F);
  return kValues[b % (sizeof kValues / sizeof kValues[0])];
}

bool Same(const QueueRecord& a, const QueueRecord& b) {
  return a.Client == b.Client && a.Name == b.Name && a.Group == b.Group &&
         a.Time == b.Time;
}

int Find(const std::vector<QueueRecord>& model, const std::string& client) {
  for (size_t i = 0; i < model.size(); ++i) {
    if (model[i].Client == client) return static_cast<int>(i);
  }
  return -1;
}

void Request(pzqueue::QueueStore& store, std::vector<QueueRecord>& model,
             QueueRecord wanted) {
  const int before = static_cast<int>(model.size());
  const int found = Find(model, wanted.Client);
  g_recorder->seen.clear();
  const int index = store.AddOrUpdateEntry(wanted.Client, wanted.Name,
                                           wanted.Group, wanted.Time);
  PZFUZZ_CHECK(g_recorder->seen.size() == 1, "one event per request");
  const Seen& event = g_recorder->seen[0];
  PZFUZZ_CHECK(Same(event.record, wanted), "request payload");
  if (found >= 0) {
    PZFUZZ_CHECK(index == found, "update keeps the position");
    PZFUZZ_CHECK(event.id == QUEUE_EVENT_ITEM_UPDATED, "update raises 1252");
    PZFUZZ_CHECK(event.count == before, "count during 1252");
    PZFUZZ_CHECK(
        event.payload == store.TEST_EntryAddress(static_cast<size_t>(index)),
        "1252 carries the stored entry");
    model[static_cast<size_t>(found)] = std::move(wanted);
  } else {
    PZFUZZ_CHECK(index == before, "a new client is appended");
    PZFUZZ_CHECK(event.id == QUEUE_EVENT_ITEM_ADDED, "add raises 1251");
    PZFUZZ_CHECK(event.count == before + 1, "count during 1251");
    PZFUZZ_CHECK(
        event.payload != store.TEST_EntryAddress(static_cast<size_t>(index)),
        "1251 carries a temporary");
    model.push_back(std::move(wanted));
  }
}

void Remove(pzqueue::QueueStore& store, std::vector<QueueRecord>& model,
            const std::string& client) {
  const int before = static_cast<int>(model.size());
  const int found = Find(model, client);
  g_recorder->seen.clear();
  store.RemoveEntry(client);
  if (found < 0) {
    PZFUZZ_CHECK(g_recorder->seen.empty(),
                 "removing an absent client raises nothing");
    return;
  }
  PZFUZZ_CHECK(g_recorder->seen.size() == 1, "one event per removal");
  const Seen& event = g_recorder->seen[0];
  PZFUZZ_CHECK(event.id == QUEUE_EVENT_ITEM_REMOVED, "removal raises 1253");
  PZFUZZ_CHECK(Same(event.record, model[static_cast<size_t>(found)]),
               "1253 carries the entry as stored");
  PZFUZZ_CHECK(event.count == before - 1, "count during 1253");
  model.erase(model.begin() + found);
}

void CheckEntries(const pzqueue::QueueStore& store,
                  const std::vector<QueueRecord>& model) {
  PZFUZZ_CHECK(store.GetEntryCount() == static_cast<int>(model.size()),
               "count");
  const std::vector<QueueRecord> entries = store.TEST_Entries();
  PZFUZZ_CHECK(entries.size() == model.size(), "number of entries");
  for (size_t i = 0; i < entries.size(); ++i) {
    PZFUZZ_CHECK(Same(entries[i], model[i]), "entry " + std::to_string(i));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_recorder = new Recorder;  // lives as long as the process
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pzfuzz::ByteReader in(data, size);
  {
    pzqueue::QueueStore store(*g_recorder);
    g_recorder->store = &store;
    std::vector<QueueRecord> model;
    while (!in.empty()) {
      const uint8_t op = in.Byte() % 8;
      if (op <= 3) {
        QueueRecord wanted;
        wanted.Client = Client(in);
        wanted.Name = Value(in);
        wanted.Group = Value(in);
        wanted.Time = Value(in);
        Request(store, model, std::move(wanted));
      } else if (op <= 5) {
        Remove(store, model, Client(in));
      } else if (op == 6) {
        PZFUZZ_CHECK(store.GetEntryCount() == static_cast<int>(model.size()),
                     "count call");
      } else {
        const std::vector<QueueRecord> snapshot = model;
        for (size_t i = 0; i < snapshot.size() && i < 8; ++i) {
          Remove(store, model, snapshot[i].Client);
        }
      }
      CheckEntries(store, model);
    }
    g_recorder->seen.clear();
    g_recorder->store = nullptr;
  }
  PZFUZZ_CHECK(g_recorder->seen.empty(), "destroying the list raised an event");
  return 0;
}
