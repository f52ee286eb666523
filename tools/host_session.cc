#include "tools/host_session.h"

#include <string>

namespace pztools {

namespace {

constexpr char kQueueInterfaceName[] = "pzqueue_interface";

// OnNotifyEvent casts a payload to QueueRecord on the strength of this test alone, so an id may be
// listed here only if its payload is a QueueRecord.
bool IsQueueEvent(uint32_t id) {
  return id == QUEUE_EVENT_STATUS || id == QUEUE_EVENT_ITEM_ADDED ||
         id == QUEUE_EVENT_ITEM_UPDATED || id == QUEUE_EVENT_ITEM_REMOVED;
}

// Keeps a missing text (null) apart from an empty one (a pointer to ""). The pointer borrows from
// `text` and is good only while that string lives unchanged.
const char* NullOrText(const std::optional<std::string>& text) {
  return text ? text->c_str() : nullptr;
}

}  // namespace

HostSession::HostSession(const pzhost::PluginLibrary& plugin,
                         SessionOutput& output, bool trace)
    : plugin_(plugin), output_(output), trace_(trace), core_(this) {
  // Set anew for each session, so that a mode chosen by an earlier session's command does not
  // carry over.
  pzhost::pzcommon::SetRNVMode(0);
  pzhost::pzcommon::SetEventSink(this);
  pzhost::pzcommon::SetHostCallObserver(this);
  pzhost::wirehub::SetHostCallObserver(this);
  pzhost::wirehub::SetOutboundSink(this);
}

HostSession::~HostSession() {
  // Must come before the sinks are removed, so that calls made by the plug-in during its shutdown
  // are still reported.
  Finish();
  pzhost::wirehub::SetOutboundSink(nullptr);
  pzhost::wirehub::SetHostCallObserver(nullptr);
  pzhost::pzcommon::SetHostCallObserver(nullptr);
  pzhost::pzcommon::SetEventSink(nullptr);
}

void HostSession::Finish() {
  // Makes a repeated call harmless: the destructor calls this again after a caller has already
  // done so.
  if (!running_) return;
  output_.StoppingAtEnd();
  Shutdown();
}

int HostSession::Shutdown() {
  int result = plugin_.Shutdown();
  // Cleared whatever the result, so a shutdown that reports failure is not tried a second time by
  // Finish.
  running_ = false;
  // The plug-in's objects are gone: what it could not withdraw (a handler
  // while "core_eventmagr" was hidden) must never be called.
  core_.ForgetRegistrations();
  return result;
}

IPZQueue* HostSession::QueueOrReportError() {
  auto* queue =
      static_cast<IPZQueue*>(core_.FindInterface(kQueueInterfaceName));
  if (queue == nullptr) {
    output_.Error(std::string("nothing is registered under \"") +
                  kQueueInterfaceName + "\"");
  }
  return queue;
}

void HostSession::Run(const Command& command) {
  output_.CommandBegins(command);
  switch (command.kind) {
    case CommandKind::kStart:
    case CommandKind::kStartNullCore: {
      IAPP_interface::IAppCore* core =
          command.kind == CommandKind::kStart ? &core_ : nullptr;
      int result = plugin_.Startup(core);
      // Set even when the start returned an error or was given a null core, so Finish will still
      // call the plug-in's shutdown.
      running_ = true;
      output_.Result(result);
      return;
    }
    case CommandKind::kStop:
      output_.Result(Shutdown());
      return;
    case CommandKind::kEventManager:
      core_.SetEventManagerAvailable(command.on);
      return;
    case CommandKind::kMode:
      pzhost::pzcommon::SetRNVMode(command.mode);
      return;
    case CommandKind::kDeliver:
      output_.Result(
          delivery_.Deliver(0, 0, command.event_code, command.xml.c_str()));
      return;
    case CommandKind::kRequest:
    case CommandKind::kCancel:
    case CommandKind::kAck: {
      IPZQueue* queue = QueueOrReportError();
      if (queue == nullptr) return;
      const char* text = NullOrText(command.text);
      int result =
          command.kind == CommandKind::kRequest  ? queue->RequestQueue(text)
          : command.kind == CommandKind::kCancel ? queue->CancelQueue(text)
                                                 : queue->AckClient(text);
      output_.Result(result);
      return;
    }
    case CommandKind::kCount: {
      IPZQueue* queue = QueueOrReportError();
      if (queue == nullptr) return;
      output_.Count(queue->GetQueueCount());
      return;
    }
    case CommandKind::kHandle: {
      auto handlers = core_.handlers();
      if (handlers.empty()) {
        output_.Error("the event manager holds no handler");
        return;
      }
      // The newest subscription, as an event manager would reach it.
      IAPP_interface::IEventHandler* handler = handlers.back().second;
      output_.Result(handler->HandleEvent(command.handle_args[0],
                                          command.handle_args[1],
                                          command.handle_args[2]));
      return;
    }
  }
}

void HostSession::OnHostCall(const pzhost::HostCall& call) {
  // `trace_` is const, so this test needs no lock on whichever thread the call arrives.
  if (trace_) output_.HostCall(call);
}

int HostSession::OnNotifyEvent(IAPP_interface::IAppCore*, uint32_t event_id,
                               void* payload, void*, int) {
  // The payload is valid only during this call: copy it now.
  HostEvent event;
  event.id = event_id;
  if (IsQueueEvent(event_id) && payload != nullptr) {
    event.record = *static_cast<const QueueRecord*>(payload);
  }
  // Looks the interface up directly, because its absence during an event is no error: the event
  // then goes out without a count. GetQueueCount re-enters the plug-in from inside its own
  // notification.
  if (auto* queue =
          static_cast<IPZQueue*>(core_.FindInterface(kQueueInterfaceName))) {
    event.count = queue->GetQueueCount();
  }
  output_.Event(event);
  return 0;
}

void HostSession::OnOutbound(const pzhost::wirehub::OutboundRequest& request) {
  output_.Outbound(request);
}

}  // namespace pztools
