#include "host_program/host_session.h"

#include <cstdio>
#include <string>

#include "host_program/host_program.h"

namespace pzhostprogram {

namespace {

constexpr char kQueueInterfaceName[] = "pzqueue_interface";

// The longest that a login or a disconnect is waited for: beyond the
// connection's own login timeout (15 s), which ends every attempt.
constexpr std::chrono::seconds kLoginWait{20};

bool IsQueueEvent(uint32_t id) {
  return id == QUEUE_EVENT_STATUS || id == QUEUE_EVENT_ITEM_ADDED ||
         id == QUEUE_EVENT_ITEM_UPDATED || id == QUEUE_EVENT_ITEM_REMOVED;
}

const char* NullOrText(const std::optional<std::string>& text) {
  return text ? text->c_str() : nullptr;
}

}  // namespace

HostSession::HostSession(const pzhost::PluginLibrary& plugin,
                         SessionOutput& output, bool trace)
    : plugin_(plugin), output_(output), trace_(trace), core_(this) {
  pzhost::pzcommon::SetRNVMode(0);
  pzhost::pzcommon::SetEventSink(this);
  pzhost::pzcommon::SetHostCallObserver(this);
  pzhost::wirehub::SetHostCallObserver(this);
  pzhost::wirehub::SetOutboundSink(this);
}

HostSession::~HostSession() {
  Finish();
  // Stops the connection while everything its callbacks use still exists.
  link_.reset();
  pzhost::wirehub::SetOutboundSink(nullptr);
  pzhost::wirehub::SetHostCallObserver(nullptr);
  pzhost::pzcommon::SetHostCallObserver(nullptr);
  pzhost::pzcommon::SetEventSink(nullptr);
}

void HostSession::Finish() {
  if (!running_) return;
  output_.StoppingAtEnd();
  Shutdown();
}

int HostSession::Shutdown() {
  int result = plugin_.Shutdown();
  running_ = false;
  // The plug-in's list went with it, without events.
  waiting_.Clear();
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
    case CommandKind::kStartNullCore:
      Start(command.kind == CommandKind::kStart ? &core_ : nullptr);
      return;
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
    case CommandKind::kAck:
      CallQueue(command);
      return;
    case CommandKind::kCount:
      if (IPZQueue* queue = QueueOrReportError()) {
        output_.Count(queue->GetQueueCount());
      }
      return;
    case CommandKind::kHandle:
      Handle(command.handle_args);
      return;
    case CommandKind::kWait:
      Wait(command);
      return;
    case CommandKind::kList:
      output_.List(waiting_.Entries());
      return;
    case CommandKind::kConnect:
      if (LiveOrReportError() && !ConnectedAlready()) LogIn();
      return;
    case CommandKind::kDisconnect:
      if (LiveOrReportError()) Disconnect();
      return;
  }
}

void HostSession::Start(IAPP_interface::IAppCore* core) {
  int result = plugin_.Startup(core);
  running_ = true;
  output_.Result(result);
  // Once the plug-in listens, so that no push of the first session is
  // turned away. A later session on a stream that stayed up gets what it
  // should hold from the service anew.
  if (link_ == nullptr) return;
  if (!link_started_) {
    LogIn();
  } else {
    link_->RenewPresence();
  }
}

void HostSession::CallQueue(const Command& command) {
  IPZQueue* queue = QueueOrReportError();
  if (queue == nullptr) return;
  const char* text = NullOrText(command.text);
  int result = command.kind == CommandKind::kRequest ? queue->RequestQueue(text)
               : command.kind == CommandKind::kCancel ? queue->CancelQueue(text)
                                                      : queue->AckClient(text);
  output_.Result(result);
}

void HostSession::Handle(const uint32_t (&args)[3]) {
  auto handlers = core_.handlers();
  if (handlers.empty()) {
    output_.Error("the event manager holds no handler");
    return;
  }
  // The newest subscription, as an event manager would reach it.
  IAPP_interface::IEventHandler* handler = handlers.back().second;
  output_.Result(handler->HandleEvent(args[0], args[1], args[2]));
}

void HostSession::Wait(const Command& command) {
  if (log_.WaitFor(command.wait, wait_timeout_)) return;
  char seconds[32];
  std::snprintf(seconds, sizeof(seconds), "%g",
                static_cast<double>(wait_timeout_.count()) / 1000);
  output_.Error(std::string("no such event came within ") + seconds +
                " s: " + command.source);
  end_status_ = kExitWaitTimedOut;
}

bool HostSession::LiveOrReportError() {
  if (link_ != nullptr) return true;
  output_.Error("not in live mode: give --connect JID");
  return false;
}

bool HostSession::ConnectedAlready() {
  {
    pzplatform::MutexLock lock(&link_mutex_);
    if (!link_up_) return false;
  }
  output_.Error("already connected");
  return true;
}

bool HostSession::GoLive(const LiveSettings& settings, std::string* error) {
  link_ = MakeLiveLink(settings, this, error);
  return link_ != nullptr;
}

void HostSession::LogIn() {
  uint64_t ups, downs;
  {
    pzplatform::MutexLock lock(&link_mutex_);
    ups = link_ups_;
    downs = link_downs_;
  }
  std::string error;
  if (!link_started_) {
    link_started_ = true;
    if (!link_->Start(&error)) {
      output_.Error("cannot log in as " + link_->jid() + ": " + error);
      end_status_ = kExitLoginFailed;
      return;
    }
  } else {
    link_->Connect();
  }
  // Each attempt ends within the connection's login timeout.
  const auto deadline = std::chrono::steady_clock::now() + kLoginWait;
  bool up = false;
  {
    pzplatform::MutexLock lock(&link_mutex_);
    link_changed_.WaitUntil(&lock, deadline, [&] {
      link_mutex_.AssertHeld();
      return link_ups_ != ups || link_downs_ != downs;
    });
    up = link_ups_ != ups;
    error = link_downs_ != downs ? link_down_reason_
                                 : std::string("the server did not answer");
  }
  if (up) return;
  // No retry behind the session's back: it ends here.
  link_->Disconnect();
  output_.Error("cannot log in as " + link_->jid() + ": " + error);
  end_status_ = kExitLoginFailed;
}

void HostSession::Disconnect() {
  uint64_t downs;
  bool up;
  {
    pzplatform::MutexLock lock(&link_mutex_);
    downs = link_downs_;
    up = link_up_;
  }
  link_->Disconnect();
  if (!up) return;
  // The stream's end is reported before the next command runs.
  const auto deadline = std::chrono::steady_clock::now() + kLoginWait;
  pzplatform::MutexLock lock(&link_mutex_);
  link_changed_.WaitUntil(&lock, deadline, [&] {
    link_mutex_.AssertHeld();
    return link_downs_ != downs;
  });
}

void HostSession::OnLinkUp(const std::string& jid, const std::string&) {
  output_.Connected(jid);
  SessionEvent event;
  event.what = WaitSpec::What::kConnected;
  event.text = jid;
  log_.Append(event);
  {
    pzplatform::MutexLock lock(&link_mutex_);
    link_up_ = true;
    ++link_ups_;
  }
  link_changed_.NotifyAll();
}

void HostSession::OnLinkDown(const std::string& reason, bool, bool) {
  output_.Disconnected(reason);
  SessionEvent event;
  event.what = WaitSpec::What::kDisconnected;
  event.text = reason;
  log_.Append(event);
  {
    pzplatform::MutexLock lock(&link_mutex_);
    link_up_ = false;
    ++link_downs_;
    link_down_reason_ = reason;
  }
  link_changed_.NotifyAll();
}

void HostSession::OnLinkReply(const std::string& outcome,
                              const std::string& stanza) {
  output_.Reply(outcome, stanza);
}

void HostSession::OnLinkWarning(const std::string& line) {
  output_.Warning(line);
}

void HostSession::OnHostCall(const pzhost::HostCall& call) {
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
  if (auto* queue =
          static_cast<IPZQueue*>(core_.FindInterface(kQueueInterfaceName))) {
    event.count = queue->GetQueueCount();
  }
  // The list first: whoever has seen the event's line and then asks for
  // the list must find the event applied.
  waiting_.Apply(event);
  output_.Event(event);
  SessionEvent logged;
  logged.host = std::move(event);
  log_.Append(logged);
  return 0;
}

void HostSession::OnOutbound(const pzhost::wirehub::OutboundRequest& request) {
  output_.Outbound(request);
}

}  // namespace pzhostprogram
