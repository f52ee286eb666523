// The service's CPU per inbound stanza against the stanza's size: its bytes
// through the connection layer's parser, the conversion to the logic's
// input and the queue logic, for three shapes of a queue request:
//   service/stanza/attribute/N   one attribute of about N bytes
//   service/stanza/children/N    about N bytes of empty child elements
//   service/stanza/text/N        about N bytes of character data
// Each iteration is the same customer's request again, answered with a
// result and a "hold" push. "per_KB" is the time per 1,024 bytes of the
// stanza: it stays flat while the cost grows linearly with the size.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>

#include "connection/stream_parser.h"
#include "service/logic/queue_logic.h"
#include "wire/stanza.h"

namespace {

using pzservice::Millis;

constexpr Millis kT0 = 1714566896000;
constexpr int64_t kSmallest = 1024;
constexpr int64_t kLargest = int64_t{256} * 1024;

enum Shape { kAttribute, kChildren, kText };

pzservice::LogicSettings Settings() {
  pzservice::LogicSettings settings;
  settings.component_jid = "queue.example.com";
  settings.channels["support"].agents = {"alice@example.com"};
  settings.rate_per_second = 1e12;
  settings.rate_burst = 1e12;
  return settings;
}

// A request of `shape` whose text is within a few bytes of `size`.
std::string RequestText(Shape shape, size_t size) {
  const std::string head =
      "<iq type='get' id='b1' from='carol@example.com/pc' "
      "to='queue.example.com'><pz xmlns='pz:queue' act='request' "
      "channel='support'";
  std::string text = head;
  switch (shape) {
    case kAttribute:
      text += " pad='";
      text.append(size > text.size() + 9 ? size - text.size() - 9 : 0, 'a');
      text += "'/></iq>";
      break;
    case kChildren:
      text += ">";
      while (text.size() + 11 < size) text += "<x/>";
      text += "</pz></iq>";
      break;
    case kText:
      text += ">";
      text.append(size > text.size() + 10 ? size - text.size() - 10 : 0, 'a');
      text += "</pz></iq>";
      break;
  }
  return text;
}

constexpr char kStreamHead[] =
    "<stream:stream xmlns='jabber:component:accept' "
    "xmlns:stream='http://etherx.jabber.org/streams' "
    "from='queue.example.com' id='bench'>";

// One stream, as on the service's connection: each iteration feeds the
// request's bytes in one read, and the parser's handler hands the stanza to
// the logic, as the service's handler does.
void BM_StanzaSize(benchmark::State& state, Shape shape) {
  const std::string text =
      RequestText(shape, static_cast<size_t>(state.range(0)));
  pzservice::QueueLogic logic(Settings());
  Millis now = kT0;
  size_t handled = 0;
  pzconnection::StreamParser parser([&](const pzwire::Stanza& stanza) {
    if (stanza.name() != "iq") return;
    pzservice::Output out = logic.HandleIq(stanza, ++now);
    benchmark::DoNotOptimize(out.stanzas.data());
    ++handled;
  });
  if (!parser.Feed(kStreamHead)) {
    state.SkipWithError("the stream's opening tag was refused");
    return;
  }
  for (auto _ : state) {
    if (!parser.Feed(text)) {
      state.SkipWithError("the request was refused");
      break;
    }
  }
  if (handled != static_cast<size_t>(state.iterations())) {
    state.SkipWithError("a request was not handled");
  }
  const double kb = static_cast<double>(text.size()) / 1024;
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["per_KB"] =
      benchmark::Counter(kb, benchmark::Counter::kIsIterationInvariantRate |
                                 benchmark::Counter::kInvert);
}

// 1, 4, 16, 64 and 256 KB.
BENCHMARK_CAPTURE(BM_StanzaSize, attribute, kAttribute)
    ->Name("service/stanza/attribute")
    ->RangeMultiplier(4)
    ->Range(kSmallest, kLargest)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StanzaSize, children, kChildren)
    ->Name("service/stanza/children")
    ->RangeMultiplier(4)
    ->Range(kSmallest, kLargest)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StanzaSize, text, kText)
    ->Name("service/stanza/text")
    ->RangeMultiplier(4)
    ->Range(kSmallest, kLargest)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
