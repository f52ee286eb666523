// OnQueryInfo through the loaded plug-in and the host stand-ins.
//
// The plug-in is loaded and started once, with a host core of our own, and
// kept for the whole run. Each input is a few deliveries on a WireHub delivery
// thread:
//   byte 0, bits 0-1: the host mode (RNVFunction::GetRNVMode), 0 to 3
//           bit 6:    deliver a null text first
//           bit 7:    event code 24 + bits 2-3 (24 to 27) instead of 25
//   the rest: the texts of up to 16 stanzas, separated by NULs, delivered
//           in order with the waiting list carried from one to the next
//
// What must hold for every input:
//   - a code other than 25 gives 0 and nothing happens;
//   - a text that is no queue push by its structure gives -1, nothing happens;
//   - an accepted push (0) raises exactly the events that our own reading of
//     the text predicts against a model of the waiting list: one status
//     event with the mode's party, or one entry event per item that changes
//     the list, in document order;
//   - in every event the count already agrees with it (1251 one more, 1252
//     the same, 1253 one less), and afterwards it equals the model's size.
// Afterwards the list is emptied by a push of our own, so that each input
// starts from an empty list and replays alone.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "host/core/host_core.h"
#include "host/plugin_library.h"
#include "host/pzcommon/pzcommon_control.h"
#include "host/wirehub/wirehub_control.h"
#include "pzqueue/pz_queue_interface.h"
#include "pzqueue/queue_record.h"
#include "xml/element.h"

namespace {

struct Seen {
  uint32_t id;
  QueueRecord record;
  int count;  // GetQueueCount during the event
};

// Loads the plug-in from beside this program and starts it with a core of
// its own; records every host event. Deliveries run on one delivery thread
// of its own, one at a time, while the caller waits.
class PluginHost final : private pzhost::pzcommon::EventSink {
 public:
  PluginHost() : core_(nullptr) {
    std::string error;
    plugin_ = pzhost::PluginLibrary::Load(pzhost::PluginLibrary::DefaultPath(),
                                          &error);
    PZFUZZ_CHECK(plugin_ != nullptr, error);
    pzhost::pzcommon::SetEventSink(this);
    PZFUZZ_CHECK(plugin_->Startup(&core_) == 0, "Dll_Startup");
    queue_ = static_cast<IPZQueue*>(core_.FindInterface("pzqueue_interface"));
    PZFUZZ_CHECK(queue_ != nullptr, "no pzqueue_interface");
  }

  // Deliver waits, so no delivery is in flight when the plug-in stops.
  ~PluginHost() {
    plugin_->Shutdown();
    pzhost::pzcommon::SetEventSink(nullptr);
    pzhost::pzcommon::SetRNVMode(0);
  }

  IPZQueue& queue() { return *queue_; }

  std::optional<int32_t> Deliver(uint32_t code, const char* text) {
    return delivery_.Deliver(0, 0, code, text);
  }

  // The events since the last call.
  std::vector<Seen> TakeEvents() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Seen> events;
    events.swap(events_);
    return events;
  }

 private:
  int OnNotifyEvent(IAPP_interface::IAppCore* core, uint32_t event_id,
                    void* payload, void* extra, int flag) override {
    PZFUZZ_CHECK(core == &core_ && extra == nullptr && flag == 1,
                 "event arguments of " + std::to_string(event_id));
    Seen seen{event_id, *static_cast<const QueueRecord*>(payload),
              queue_->GetQueueCount()};
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(seen));
    return 0;
  }

  pzhost::HostCore core_;
  std::unique_ptr<pzhost::PluginLibrary> plugin_;
  IPZQueue* queue_ = nullptr;

  std::mutex mutex_;
  std::vector<Seen> events_;  // guarded by mutex_

  pzhost::wirehub::DeliveryThread delivery_;
};

PluginHost* g_host = nullptr;

// The most texts one input delivers.
constexpr int kMaxTexts = 16;

void StopHost() {
  delete g_host;
  g_host = nullptr;
}

// The model's own names, written out rather than taken from the plug-in's
// constants, so that a wrong constant there shows up as a disagreement.
const pzxml::QName kIq("jabber:client", "iq");
const pzxml::QName kPz("pz:queue", "pz");
const pzxml::QName kItem("pz:queue", "item");
const pzxml::QName kType("", "type");
const pzxml::QName kFrom("", "from");
const pzxml::QName kTo("", "to");
const pzxml::QName kAct("", "act");
const pzxml::QName kMsg("", "msg");
const pzxml::QName kClient("", "client");
const pzxml::QName kAgent("", "agent");
const pzxml::QName kName("", "name");
const pzxml::QName kGroup("", "group");
const pzxml::QName kTime("", "time");

std::string Attr(const pzxml::Element& element, const pzxml::QName& name) {
  return std::string(element.Attr(name));
}

std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// The labels of a domain, or none when it is no domain (a label is empty).
std::vector<std::string> Labels(const std::string& domain) {
  std::vector<std::string> labels;
  size_t start = 0;
  while (true) {
    const size_t dot = domain.find('.', start);
    labels.push_back(domain.substr(start, dot - start));
    if (labels.back().empty()) return {};
    if (dot == std::string::npos) return labels;
    start = dot + 1;
  }
}

// The sender rule: no sender; the user's own bare JID; or a domain that is
// the user's server or lies below it, label by label. Case-insensitive.
bool TrustedSender(std::string_view from_text, std::string_view to_text) {
  if (from_text.empty()) return true;
  if (to_text.empty()) return false;
  const std::string from = AsciiLower(from_text);
  const std::string to = AsciiLower(to_text);
  const std::string bare = to.substr(0, to.find('/'));
  const size_t at = bare.find('@');
  const std::vector<std::string> server =
      Labels(at == std::string::npos ? bare : bare.substr(at + 1));
  if (server.empty()) return false;
  if (from == bare) return true;
  if (from.find_first_of("@/") != std::string::npos) return false;
  const std::vector<std::string> sender = Labels(from);
  return sender.size() >= server.size() &&
         std::equal(server.rbegin(), server.rend(), sender.rbegin());
}

bool Same(const Seen& a, const Seen& b) {
  return a.id == b.id && a.count == b.count &&
         a.record.Client == b.record.Client && a.record.Name == b.record.Name &&
         a.record.Group == b.record.Group && a.record.Time == b.record.Time;
}

std::string Show(const std::vector<Seen>& events) {
  std::string text;
  for (const Seen& e : events) {
    text += "\n  " + std::to_string(e.id) + " " + e.record.Client + "|" +
            e.record.Name + "|" + e.record.Group + "|" + e.record.Time + " #" +
            std::to_string(e.count);
  }
  return text;
}

// The waiting list as the events describe it, in order.
using Model = std::vector<QueueRecord>;

int Find(const Model& model, const std::string& client) {
  for (size_t i = 0; i < model.size(); ++i) {
    if (model[i].Client == client) return static_cast<int>(i);
  }
  return -1;
}

// The events the push `pz` must raise under `mode`, applied to `model`.
std::vector<Seen> Predict(const pzxml::Element& pz, int mode, Model* model) {
  const int count = static_cast<int>(model->size());
  const std::string act = Attr(pz, kAct);
  if (act == "none" || act == "hold") {
    return {Seen{QUEUE_EVENT_STATUS, QueueRecord(act, Attr(pz, kMsg), "", ""),
                 count}};
  }
  if (act == "ack") {
    return {Seen{QUEUE_EVENT_STATUS,
                 QueueRecord(act, Attr(pz, mode != 0 ? kAgent : kClient),
                             Attr(pz, kMsg), ""),
                 count}};
  }
  std::vector<Seen> events;
  for (const pzxml::Element* item = pz.FirstChild(kItem); item != nullptr;
       item = item->NextSibling(kItem)) {
    const std::string item_act = Attr(*item, kAct);
    QueueRecord record(Attr(*item, kClient), Attr(*item, kName),
                       Attr(*item, kGroup), Attr(*item, kTime));
    const int found = Find(*model, record.Client);
    if (item_act == "request") {
      if (found >= 0) {
        (*model)[static_cast<size_t>(found)] = record;
        events.push_back(Seen{QUEUE_EVENT_ITEM_UPDATED, record,
                              static_cast<int>(model->size())});
      } else {
        model->push_back(record);
        events.push_back(Seen{QUEUE_EVENT_ITEM_ADDED, record,
                              static_cast<int>(model->size())});
      }
    } else if ((item_act == "acked" || item_act == "cancel") && found >= 0) {
      QueueRecord removed = (*model)[static_cast<size_t>(found)];
      model->erase(model->begin() + found);
      events.push_back(Seen{QUEUE_EVENT_ITEM_REMOVED, removed,
                            static_cast<int>(model->size())});
    }
  }
  return events;
}

// `value` as the text of a single-quoted attribute that parses back to it.
std::string Escape(const std::string& value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '\t':
        out += "&#9;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Removes every entry of `model` through the plug-in and checks that the
// list is empty afterwards.
void Empty(Model& model) {
  if (model.empty()) return;
  std::string push =
      "<iq xmlns='jabber:client' type='set'><pz xmlns='pz:queue'>";
  for (const QueueRecord& entry : model) {
    push += "<item act='cancel' client='" + Escape(entry.Client) + "'/>";
  }
  push += "</pz></iq>";
  PZFUZZ_CHECK(g_host->Deliver(kQueryInfoStanza, push.c_str()) == 0,
               "emptying push");
  const std::vector<Seen> events = g_host->TakeEvents();
  PZFUZZ_CHECK(events.size() == model.size(), "emptying raised" + Show(events));
  for (size_t i = 0; i < events.size(); ++i) {
    PZFUZZ_CHECK(
        events[i].id == QUEUE_EVENT_ITEM_REMOVED &&
            events[i].count == static_cast<int>(model.size() - i - 1) &&
            events[i].record.Client == model[i].Client,
        "emptying raised" + Show(events));
  }
  PZFUZZ_CHECK(g_host->queue().GetQueueCount() == 0,
               "not empty after emptying");
  model.clear();
}

// Delivers one text (null: a null pointer) and checks the result and the
// events against `model`, which it brings up to date.
void Deliver(uint32_t code, const char* text, int mode, Model* model) {
  const std::optional<int32_t> result = g_host->Deliver(code, text);
  const std::vector<Seen> events = g_host->TakeEvents();
  PZFUZZ_CHECK(result.has_value(), "the listener is not registered");
  if (code != kQueryInfoStanza) {
    PZFUZZ_CHECK(*result == 0 && events.empty(),
                 "code " + std::to_string(code));
    return;
  }
  std::unique_ptr<pzxml::Document> document =
      text != nullptr ? pzxml::Document::Parse(text) : nullptr;
  const pzxml::Element* iq = document != nullptr ? document->root() : nullptr;
  const pzxml::Element* pz = nullptr;
  if (iq != nullptr && iq->Is(kIq) && iq->Attr(kType) == "set")
    pz = iq->FirstChild(kPz);
  if (pz == nullptr) {
    PZFUZZ_CHECK(*result == -1, "not a push, yet " + std::to_string(*result));
  } else if (!TrustedSender(iq->Attr(kFrom), iq->Attr(kTo))) {
    PZFUZZ_CHECK(*result == -1, "a push from an untrusted sender, yet " +
                                    std::to_string(*result));
  } else {
    PZFUZZ_CHECK(*result == 0, "a push from a trusted sender, yet " +
                                   std::to_string(*result));
  }
  if (*result == 0 && pz != nullptr) {
    const std::vector<Seen> expected = Predict(*pz, mode, model);
    bool same = expected.size() == events.size();
    for (size_t i = 0; same && i < events.size(); ++i)
      same = Same(expected[i], events[i]);
    PZFUZZ_CHECK(same, "events" + Show(events) + "\nexpected" + Show(expected));
  } else {
    PZFUZZ_CHECK(events.empty(), "a refused text raised" + Show(events));
  }
  PZFUZZ_CHECK(
      g_host->queue().GetQueueCount() == static_cast<int>(model->size()),
      "count after the push");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_host = new PluginHost;
  std::atexit(StopHost);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t control = data[0];
  const int mode = control & 3;
  const uint32_t code =
      (control & 0x80) != 0 ? 24 + ((control >> 2) & 3) : kQueryInfoStanza;
  pzhost::pzcommon::SetRNVMode(mode);
  PZFUZZ_CHECK(g_host->queue().GetQueueCount() == 0, "list not empty at start");

  Model model;
  if ((control & 0x40) != 0) Deliver(code, nullptr, mode, &model);
  // The plug-in reads each text as a C string, so NULs separate the texts.
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t start = 0;
  for (int texts = 0; start <= rest.size() && texts < kMaxTexts; ++texts) {
    size_t end = std::min(rest.find('\0', start), rest.size());
    Deliver(code, rest.substr(start, end - start).c_str(), mode, &model);
    start = end + 1;
  }
  Empty(model);
  return 0;
}
