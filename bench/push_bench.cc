// Push handling against the parser under it and against a DOM read.
//
// For each push (a status push, and item pushes of 1, 3, 30 and 300 items):
//   push/expat/SIZE     Expat with namespace processing and element
//                       handlers that do nothing, over the same text;
//   push/libxml2/SIZE   libxml2 reading the same text into a DOM tree (with
//                       namespaces) and freeing it;
//   push/element/SIZE   the element layer alone: the text parsed into a tree
//                       and the attributes that push handling reads read
//                       from it, with no store behind it;
//   push/plugin/SIZE/prefill:N
//                       OnQueryInfo on the loaded plug-in, whose waiting
//                       list holds N entries, with an event sink that does
//                       nothing.
// Item pushes alternate the two texts of a PushPair, so the plug-in appends
// SIZE entries and then removes them, and every iteration changes the list
// while the list is back at N entries after each pair; the two parsers read
// the same alternation. memory/*/300 count the heap of one 300-item push.
#include <benchmark/benchmark.h>
#include <expat.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/bench_host.h"
#include "bench/heap_counter.h"
#include "bench/push_texts.h"
#include "protocol/queue_names.h"
#include "xml/element.h"

namespace pzbench {
namespace {

constexpr int kStatus = -1;
const int kPushSizes[] = {kStatus, 1, 3, 30, 300};
const int kPrefills[] = {0, 100, 1000};

std::string SizeName(int items) {
  return items == kStatus ? "status" : std::to_string(items);
}

// The texts of one push size: a status push alternates with itself.
PushPair TextsFor(int items) {
  if (items == kStatus) {
    std::string status = StatusPush();
    return PushPair{status, status};
  }
  return ItemPushes(items);
}

void SetBytes(benchmark::State& state, const PushPair& texts) {
  state.counters["bytes"] = static_cast<double>(texts.add.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(texts.add.size()));
}

void XMLCALL IgnoreStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL IgnoreEnd(void*, const XML_Char*) {}

// What the element layer asks of Expat: a namespace-processing parser for
// one document in UTF-8, read in one final call.
bool ExpatRead(const std::string& text) {
  XML_Parser parser = XML_ParserCreateNS("UTF-8", '\x01');
  if (parser == nullptr) return false;
  XML_SetElementHandler(parser, IgnoreStart, IgnoreEnd);
  bool ok = XML_Parse(parser, text.data(), static_cast<int>(text.size()),
                      XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return ok;
}

// A DOM read with namespaces, no network; the tree is freed as ours is.
bool LibXml2Read(const std::string& text) {
  xmlDocPtr document = xmlReadMemory(text.data(), static_cast<int>(text.size()),
                                     nullptr, "UTF-8", XML_PARSE_NONET);
  if (document == nullptr) return false;
  bool ok = xmlDocGetRootElement(document) != nullptr;
  xmlFreeDoc(document);
  return ok;
}

using pzprotocol::kAct;
using pzprotocol::kClient;
using pzprotocol::kFrom;
using pzprotocol::kGroup;
using pzprotocol::kIq;
using pzprotocol::kItem;
using pzprotocol::kMsg;
using pzprotocol::kName;
using pzprotocol::kPz;
using pzprotocol::kTime;
using pzprotocol::kTo;
using pzprotocol::kType;

// What push handling asks of the element layer for `text`: the tree, the
// iq's checks, and every attribute that it reads from the pz and its items.
size_t ElementRead(const std::string& text) {
  std::unique_ptr<pzxml::Document> document = pzxml::Document::Parse(text);
  if (document == nullptr) return 0;
  const pzxml::Element* iq = document->root();
  if (!iq->Is(kIq) || iq->Attr(kType) != "set") return 0;
  size_t read = iq->Attr(kFrom).size() + iq->Attr(kTo).size();
  const pzxml::Element* pz = iq->FirstChild(kPz);
  if (pz == nullptr) return 0;
  read += pz->Attr(kAct).size() + pz->Attr(kMsg).size();
  for (const pzxml::Element* item = pz->FirstChild(kItem); item != nullptr;
       item = item->NextSibling(kItem)) {
    read += item->Attr(kAct).size() + item->Attr(kClient).size() +
            item->Attr(kName).size() + item->Attr(kGroup).size() +
            item->Attr(kTime).size();
  }
  return read;
}

void BM_Element(benchmark::State& state, int items) {
  PushPair texts = TextsFor(items);
  size_t i = 0;
  for (auto _ : state) {
    const std::string& text = (i++ & 1) == 0 ? texts.add : texts.remove;
    size_t read = ElementRead(text);
    if (read == 0) {
      state.SkipWithError("the element layer turned the push away");
      break;
    }
    benchmark::DoNotOptimize(read);
  }
  SetBytes(state, texts);
}

void BM_Expat(benchmark::State& state, int items) {
  PushPair texts = TextsFor(items);
  size_t i = 0;
  for (auto _ : state) {
    const std::string& text = (i++ & 1) == 0 ? texts.add : texts.remove;
    if (!ExpatRead(text)) {
      state.SkipWithError("Expat turned the push away");
      break;
    }
  }
  SetBytes(state, texts);
}

void BM_LibXml2(benchmark::State& state, int items) {
  PushPair texts = TextsFor(items);
  size_t i = 0;
  for (auto _ : state) {
    const std::string& text = (i++ & 1) == 0 ? texts.add : texts.remove;
    if (!LibXml2Read(text)) {
      state.SkipWithError("libxml2 turned the push away");
      break;
    }
  }
  SetBytes(state, texts);
}

// Starts the plug-in and fills its list to `prefill` entries.
bool StartWithPrefill(benchmark::State& state, BenchHost& host, int prefill) {
  host.Start();
  if (prefill > 0 && host.Push(PrefillPush(prefill)) != 0) {
    state.SkipWithError("prefill push turned away");
    return false;
  }
  if (host.queue()->GetQueueCount() != prefill) {
    state.SkipWithError("prefill did not fill the list");
    return false;
  }
  return true;
}

void BM_Plugin(benchmark::State& state, int items, int prefill) {
  PushPair texts = TextsFor(items);
  BenchHost& host = BenchHost::Get();
  if (!StartWithPrefill(state, host, prefill)) {
    host.Stop();
    return;
  }
  // One checked pair first: the add must append, the remove must restore.
  const int added = items == kStatus ? 0 : items;
  if (host.Push(texts.add) != 0 ||
      host.queue()->GetQueueCount() != prefill + added ||
      host.Push(texts.remove) != 0 ||
      host.queue()->GetQueueCount() != prefill) {
    state.SkipWithError("push did not change the list as expected");
    host.Stop();
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    const std::string& text = (i++ & 1) == 0 ? texts.add : texts.remove;
    benchmark::DoNotOptimize(host.Push(text));
  }
  if ((i & 1) != 0) host.Push(texts.remove);
  if (host.queue()->GetQueueCount() != prefill) {
    state.SkipWithError("the list did not return to its prefill");
  }
  SetBytes(state, texts);
  host.Stop();
}

void ReportHeap(benchmark::State& state, const HeapCount& count,
                const char* prefix) {
  std::string name(prefix);
  state.counters[name + "peak_bytes"] = static_cast<double>(count.peak_bytes());
  state.counters[name + "retained_bytes"] =
      static_cast<double>(count.current_bytes());
  state.counters[name + "allocations"] =
      static_cast<double>(count.allocations());
}

void BM_MemoryExpat(benchmark::State& state) {
  PushPair texts = ItemPushes(300);
  for (auto _ : state) {
    HeapCount count;
    ExpatRead(texts.add);
    ReportHeap(state, count, "");
  }
}

void BM_MemoryLibXml2(benchmark::State& state) {
  PushPair texts = ItemPushes(300);
  for (auto _ : state) {
    HeapCount count;
    LibXml2Read(texts.add);
    ReportHeap(state, count, "");
  }
}

// The first 300-item push into a freshly started plug-in, whose list must
// grow to hold the entries, and the same push once the list has held them
// before and kept its capacity ("warm_"). Retained bytes are the entries.
void BM_MemoryPlugin(benchmark::State& state) {
  PushPair texts = ItemPushes(300);
  BenchHost& host = BenchHost::Get();
  for (auto _ : state) {
    host.Start();
    {
      HeapCount count;
      host.Push(texts.add);
      ReportHeap(state, count, "");
    }
    host.Push(texts.remove);
    {
      HeapCount count;
      host.Push(texts.add);
      ReportHeap(state, count, "warm_");
    }
    host.Push(texts.remove);
    host.Stop();
  }
}

void RegisterPushBenchmarks() {
  for (int items : kPushSizes) {
    std::string size = SizeName(items);
    benchmark::RegisterBenchmark(("push/expat/" + size).c_str(), BM_Expat,
                                 items);
    benchmark::RegisterBenchmark(("push/libxml2/" + size).c_str(), BM_LibXml2,
                                 items);
    benchmark::RegisterBenchmark(("push/element/" + size).c_str(), BM_Element,
                                 items);
    for (int prefill : kPrefills) {
      benchmark::RegisterBenchmark(
          ("push/plugin/" + size + "/prefill:" + std::to_string(prefill))
              .c_str(),
          BM_Plugin, items, prefill);
    }
  }
  if (!HeapCount::Supported()) return;
  benchmark::RegisterBenchmark("memory/expat/300", BM_MemoryExpat)
      ->Iterations(1);
  benchmark::RegisterBenchmark("memory/libxml2/300", BM_MemoryLibXml2)
      ->Iterations(1);
  benchmark::RegisterBenchmark("memory/plugin/300", BM_MemoryPlugin)
      ->Iterations(1);
}

[[maybe_unused]] const bool g_registered = [] {
  xmlInitParser();
  RegisterPushBenchmarks();
  return true;
}();

}  // namespace
}  // namespace pzbench
