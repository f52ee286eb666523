#include "connection/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <strophe.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "connection/component_workaround.h"
#include "connection/loop_waker.h"
#include "connection/strophe_library.h"
#include "platform/mutex.h"
#include "platform/program_io.h"
#include "platform/thread_annotations.h"
#include "wire/jid.h"
#include "wire/namespaces.h"
#include "wire/xml_text.h"

namespace pzconnection {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The longest sleep of the loop. Work from other threads wakes it at once;
// this only bounds how late the loop notices time-outs of its own.
constexpr milliseconds kIdleWait{500};
// The sleep when the waker could not be set up: work from other threads
// then waits at most this long.
constexpr milliseconds kPollWait{10};
// How long Stop waits for the server to close the stream. libstrophe
// forces the close itself after two seconds.
constexpr milliseconds kCloseWait{3000};

enum class Mode { kComponent, kClient };

struct OutboundIq {
  pzwire::Stanza stanza;
  milliseconds timeout;
  Connection::IqCallback callback;
};

enum class Control { kDisconnect, kConnect };

using Work =
    std::variant<pzwire::Stanza, OutboundIq, std::function<void()>, Control>;

struct PendingIq {
  std::string to;
  Clock::time_point deadline;
  Connection::IqCallback callback;
};

const char* StreamErrorName(xmpp_error_type_t type) {
  switch (type) {
    case XMPP_SE_BAD_FORMAT:
      return "bad-format";
    case XMPP_SE_BAD_NS_PREFIX:
      return "bad-namespace-prefix";
    case XMPP_SE_CONFLICT:
      return "conflict";
    case XMPP_SE_CONN_TIMEOUT:
      return "connection-timeout";
    case XMPP_SE_HOST_GONE:
      return "host-gone";
    case XMPP_SE_HOST_UNKNOWN:
      return "host-unknown";
    case XMPP_SE_IMPROPER_ADDR:
      return "improper-addressing";
    case XMPP_SE_INTERNAL_SERVER_ERROR:
      return "internal-server-error";
    case XMPP_SE_INVALID_FROM:
      return "invalid-from";
    case XMPP_SE_INVALID_ID:
      return "invalid-id";
    case XMPP_SE_INVALID_NS:
      return "invalid-namespace";
    case XMPP_SE_INVALID_XML:
      return "invalid-xml";
    case XMPP_SE_NOT_AUTHORIZED:
      return "not-authorized";
    case XMPP_SE_POLICY_VIOLATION:
      return "policy-violation";
    case XMPP_SE_REMOTE_CONN_FAILED:
      return "remote-connection-failed";
    case XMPP_SE_RESOURCE_CONSTRAINT:
      return "resource-constraint";
    case XMPP_SE_RESTRICTED_XML:
      return "restricted-xml";
    case XMPP_SE_SEE_OTHER_HOST:
      return "see-other-host";
    case XMPP_SE_SYSTEM_SHUTDOWN:
      return "system-shutdown";
    case XMPP_SE_UNSUPPORTED_ENCODING:
      return "unsupported-encoding";
    case XMPP_SE_UNSUPPORTED_STANZA_TYPE:
      return "unsupported-stanza-type";
    case XMPP_SE_UNSUPPORTED_VERSION:
      return "unsupported-version";
    case XMPP_SE_XML_NOT_WELL_FORMED:
      return "xml-not-well-formed";
    case XMPP_SE_UNDEFINED_CONDITION:
    default:
      return "undefined-condition";
  }
}

// What a stream error means to whoever reads the reason, for the conditions
// that have an obvious reading; null otherwise. `was_up`: it ended a
// session, not a login.
const char* StreamErrorMeaning(xmpp_error_type_t type, bool was_up) {
  switch (type) {
    case XMPP_SE_CONFLICT:
      return was_up ? "another login with the same address replaced this one"
                    : "another login holds this address";
    case XMPP_SE_NOT_AUTHORIZED:
      return "the server refused the credentials";
    case XMPP_SE_HOST_UNKNOWN:
      return "the server does not serve this address";
    case XMPP_SE_INVALID_NS:
      return "the server expected another kind of stream on this port";
    case XMPP_SE_SYSTEM_SHUTDOWN:
      return "the server is shutting down";
    case XMPP_SE_CONN_TIMEOUT:
      return "the server gave up waiting for us";
    default:
      return nullptr;
  }
}

// libstrophe hands the end of a TLS stream over as OpenSSL's
// SSL_get_error() code, and that of a plain stream as an errno value.
constexpr int kSslErrorSsl = 1;         // SSL_ERROR_SSL
constexpr int kSslErrorSyscall = 5;     // SSL_ERROR_SYSCALL
constexpr int kSslErrorZeroReturn = 6;  // SSL_ERROR_ZERO_RETURN

// The reason for OpenSSL's text of a failed certificate check, as
// X509_verify_cert_error_string gives it.
std::string DescribeCertificateFailure(std::string_view openssl,
                                       std::string_view domain) {
  auto has = [&](std::string_view part) {
    return openssl.find(part) != std::string_view::npos;
  };
  if (has("hostname mismatch")) {
    return "the server's certificate is not valid for " + std::string(domain);
  }
  if (has("issuer certificate") || has("self signed") || has("self-signed") ||
      has("first certificate") || has("certificate signature failure")) {
    return "the server's certificate is not signed by a trusted CA (" +
           std::string(openssl) + ")";
  }
  if (has("has expired")) return "the server's certificate has expired";
  if (has("not yet valid")) return "the server's certificate is not yet valid";
  return "the server's certificate failed the TLS check: " +
         std::string(openssl);
}

std::string RandomHex(size_t digits) {
  std::random_device device;
  std::uniform_int_distribution<int> digit(0, 15);
  std::string out;
  for (size_t i = 0; i < digits; ++i)
    out.push_back("0123456789abcdef"[digit(device)]);
  return out;
}

int CeilMilliseconds(Clock::duration duration) {
  if (duration <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<milliseconds>(duration);
  return static_cast<int>(std::min<milliseconds::rep>(ms.count(), 1 << 30));
}

// Low latency for small stanzas: no Nagle delay on our side of the stream.
int SetNoDelay(xmpp_conn_t* /*conn*/, void* sock) {
  int on = 1;
  setsockopt(*static_cast<int*>(sock), IPPROTO_TCP, TCP_NODELAY, &on,
             sizeof(on));
  return 0;
}

class ConnectionImpl;

// The Connection whose loop runs on this thread. libstrophe's certificate
// callback carries no user data; each loop thread serves one Connection.
thread_local ConnectionImpl* current_loop = nullptr;

class ConnectionImpl final : public Connection {
 public:
  ConnectionImpl(Mode mode, ComponentOptions component, ClientOptions client,
                 Handlers handlers, Settings settings)
      : mode_(mode),
        component_(std::move(component)),
        client_(std::move(client)),
        handlers_(std::move(handlers)),
        settings_(settings),
        jid_(MakeJid(mode_, component_, client_)),
        id_prefix_("pzc" + RandomHex(8) + "-"),
        held_(settings.start_held) {}

  ~ConnectionImpl() override { Stop(); }

  bool Start() override;
  void Stop() override;
  bool Send(pzwire::Stanza stanza) override;
  std::string SendIq(pzwire::Stanza iq, milliseconds timeout,
                     IqCallback callback) override;
  void Post(std::function<void()> task) override;
  void Disconnect() override { Enqueue(Control::kDisconnect); }
  void Connect() override { Enqueue(Control::kConnect); }
  bool IsLoopThread() const override {
    return loop_thread_.load() == std::this_thread::get_id();
  }
  const std::string& jid() const override { return jid_; }

 private:
  enum class State { kWaiting, kConnecting, kConnected, kClosing };

  static std::string MakeJid(Mode mode, const ComponentOptions& component,
                             const ClientOptions& client) {
    if (mode == Mode::kComponent) return component.jid;
    if (client.jid.find('/') != std::string::npos) return client.jid;
    return client.jid + "/" +
           (client.resource.empty() ? "pz" + RandomHex(8) : client.resource);
  }

  // Queues `work` and wakes the loop. Returns false when stopped.
  bool Enqueue(Work work) PZ_EXCLUDES(mutex_);

  // libstrophe objects, made before the loop thread starts and released
  // by it at its end.
  bool SetUp();
  void TearDown();

  void Run();
  void Handle(Work& work);
  void SendNow(pzwire::Stanza stanza);
  void StartAttempt(Clock::time_point now);
  void RunTimers(Clock::time_point now);
  int NextWaitMilliseconds(Clock::time_point now) const;
  void CloseForShutdown();
  void FailPendingIqs(IqOutcome outcome);
  void ScheduleReconnect(Clock::time_point now);
  std::string DescribeEnd(int error, xmpp_stream_error_t* stream_error) const;
  // "HOST:PORT" of the server that attempts go to.
  std::string ServerAddress() const;
  // Notes what libstrophe's debug line of `area` and `message` tells about
  // the attempt; nothing of the line is kept.
  void NoteDebugLine(std::string_view area, std::string_view message);
  void Log(LogLevel level, std::string_view line) const;

  void OnConnectionEvent(xmpp_conn_event_t event, int error,
                         xmpp_stream_error_t* stream_error);
  void OnStanza(xmpp_stanza_t* raw);
  bool MatchesPendingReply(const pzwire::Stanza& stanza);

  static void ConnectionEventThunk(xmpp_conn_t* conn, xmpp_conn_event_t event,
                                   int error, xmpp_stream_error_t* stream_error,
                                   void* userdata);
  static int StanzaThunk(xmpp_conn_t* conn, xmpp_stanza_t* stanza,
                         void* userdata);
  static void LogThunk(void* userdata, xmpp_log_level_t level, const char* area,
                       const char* message);
  static int CertificateFailed(const xmpp_tlscert_t* cert,
                               const char* const error);

  // Constant after construction.
  const Mode mode_;
  const ComponentOptions component_;
  const ClientOptions client_;
  const Handlers handlers_;
  const Settings settings_;
  const std::string jid_;
  const std::string id_prefix_;

  // Start and Stop, one at a time.
  pzplatform::Mutex lifecycle_mutex_;
  std::thread thread_ PZ_GUARDED_BY(lifecycle_mutex_);
  bool started_ PZ_GUARDED_BY(lifecycle_mutex_) = false;
  bool joined_ PZ_GUARDED_BY(lifecycle_mutex_) = false;

  // The hand-over to the loop thread.
  pzplatform::Mutex mutex_;
  std::vector<Work> queue_ PZ_GUARDED_BY(mutex_);
  bool accepting_ PZ_GUARDED_BY(mutex_) = false;  // from Start to Stop
  bool stop_requested_ PZ_GUARDED_BY(mutex_) = false;

  std::atomic<std::thread::id> loop_thread_{};
  std::atomic<bool> session_up_{false};
  std::atomic<uint64_t> next_id_{0};
  LoopWaker waker_;

  // The loop thread's own state; SetUp touches it before the thread runs
  // and TearDown after its loop ended.
  xmpp_log_t log_{};
  xmpp_ctx_t* ctx_ = nullptr;
  xmpp_conn_t* conn_ = nullptr;
  State state_ = State::kWaiting;
  bool held_;                     // Disconnect() in effect, or start_held
  bool stopping_ = false;         // Stop() in effect
  bool close_requested_ = false;  // the stream's end was asked for by us
  bool session_was_up_ = false;   // in the current attempt
  // Of the current attempt: the TCP connect completed; the errno with which
  // it failed (0: none known); TLS was up; the server refused a SASL login;
  // the failed certificate check, as a reason.
  bool tcp_up_ = false;
  int connect_errno_ = 0;
  bool secured_ = false;
  bool sasl_refused_ = false;
  std::string certificate_error_;
  std::string first_error_;  // of the current attempt
  Clock::time_point next_attempt_;
  Clock::time_point attempt_deadline_;
  Clock::time_point connected_at_;
  Clock::time_point next_tick_;
  milliseconds delay_{0};
  std::map<std::string, PendingIq> pending_;
  std::mt19937_64 random_{std::random_device{}()};
};

bool ConnectionImpl::Start() {
  pzplatform::MutexLock lifecycle(&lifecycle_mutex_);
  if (started_) return false;
  started_ = true;
  if (!SetUp()) {
    TearDown();
    joined_ = true;
    return false;
  }
  {
    pzplatform::MutexLock lock(&mutex_);
    accepting_ = true;
  }
  // The loop thread takes no asynchronous signal: SIGPIPE from a write to a
  // closed socket becomes EPIPE, and process signals go to other threads.
  // Signals of faults stay unblocked, so that a crash is reported.
  sigset_t blocked;
  sigfillset(&blocked);
  for (int fault :
       {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) {
    sigdelset(&blocked, fault);
  }
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    {
      pzplatform::MutexLock lock(&mutex_);
      accepting_ = false;
    }
    TearDown();
    joined_ = true;
    return false;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return true;
}

void ConnectionImpl::Stop() {
  if (IsLoopThread()) {
    // From a handler: ask, and let the owner's Stop join.
    pzplatform::MutexLock lock(&mutex_);
    stop_requested_ = true;
    return;
  }
  pzplatform::MutexLock lifecycle(&lifecycle_mutex_);
  if (!started_ || joined_) return;
  {
    pzplatform::MutexLock lock(&mutex_);
    stop_requested_ = true;
  }
  waker_.Wake();
  thread_.join();
  joined_ = true;
}

bool ConnectionImpl::Enqueue(Work work) {
  {
    pzplatform::MutexLock lock(&mutex_);
    if (!accepting_ || stop_requested_) return false;
    queue_.push_back(std::move(work));
  }
  if (!IsLoopThread()) waker_.Wake();
  return true;
}

bool ConnectionImpl::Send(pzwire::Stanza stanza) {
  if (!session_up_.load()) return false;
  return Enqueue(std::move(stanza));
}

std::string ConnectionImpl::SendIq(pzwire::Stanza iq, milliseconds timeout,
                                   IqCallback callback) {
  if (iq.id().empty()) {
    iq.SetAttribute("id", id_prefix_ + std::to_string(++next_id_));
  }
  std::string id = iq.id();
  if (!Enqueue(OutboundIq{std::move(iq), timeout, std::move(callback)})) {
    return std::string();
  }
  return id;
}

void ConnectionImpl::Post(std::function<void()> task) {
  Enqueue(std::move(task));
}

bool ConnectionImpl::SetUp() {
  EnsureStropheInitialized();
  log_.handler = &ConnectionImpl::LogThunk;
  log_.userdata = this;
  ctx_ = xmpp_ctx_new(nullptr, &log_);
  if (ctx_ == nullptr) return false;
  xmpp_ctx_set_timeout(ctx_, static_cast<unsigned long>(kIdleWait.count()));
  conn_ = NewStropheConnection(ctx_);
  if (conn_ == nullptr) return false;
  xmpp_conn_set_jid(conn_, jid_.c_str());
  if (mode_ == Mode::kComponent) {
    xmpp_conn_set_pass(conn_, component_.secret.c_str());
    if (!PrepareComponentConnection(conn_)) return false;
  } else {
    xmpp_conn_set_pass(conn_, client_.password.c_str());
    // TLS is required and verified (no certificate callback accepts a
    // failed check); stream management is off, so that every reconnect
    // is a fresh session that announces itself again.
    xmpp_conn_set_flags(
        conn_, XMPP_CONN_FLAG_MANDATORY_TLS | XMPP_CONN_FLAG_DISABLE_SM);
    if (!client_.ca_file.empty()) {
      xmpp_conn_set_cafile(conn_, client_.ca_file.c_str());
    }
    xmpp_conn_set_certfail_handler(conn_, &ConnectionImpl::CertificateFailed);
  }
  xmpp_conn_set_sockopt_callback(conn_, &SetNoDelay);
  // Added once: user handlers outlive reconnects.
  xmpp_handler_add(conn_, &ConnectionImpl::StanzaThunk, nullptr, nullptr,
                   nullptr, this);
  waker_.Open(ctx_);
  Clock::time_point now = Clock::now();
  state_ = State::kWaiting;
  next_attempt_ = now;
  delay_ = settings_.reconnect_initial_delay;
  next_tick_ = now + settings_.tick_interval;
  return true;
}

void ConnectionImpl::TearDown() {
  if (conn_ != nullptr) {
    xmpp_conn_release(conn_);
    conn_ = nullptr;
  }
  waker_.Close();
  if (ctx_ != nullptr) {
    xmpp_ctx_free(ctx_);
    ctx_ = nullptr;
  }
}

void ConnectionImpl::Run() {
  loop_thread_.store(std::this_thread::get_id());
  current_loop = this;
  if (!waker_.healthy()) {
    Log(LogLevel::kWarning,
        "connection: no loopback waker; work from other threads may wait "
        "up to 10 ms");
  }
  while (true) {
    waker_.Rearm();
    std::vector<Work> work;
    bool stop;
    {
      pzplatform::MutexLock lock(&mutex_);
      work.swap(queue_);
      stop = stop_requested_;
    }
    for (Work& item : work) Handle(item);
    if (stop) break;
    Clock::time_point now = Clock::now();
    RunTimers(now);
    int wait = NextWaitMilliseconds(Clock::now());
    {
      pzplatform::MutexLock lock(&mutex_);
      // Work queued on this thread, by the items or timers above, did not
      // wake anyone.
      if (!queue_.empty() || stop_requested_) wait = 0;
    }
    xmpp_run_once(ctx_, static_cast<unsigned long>(wait));
    if (state_ != State::kWaiting && !secured_ && xmpp_conn_is_secured(conn_)) {
      secured_ = true;
    }
  }
  CloseForShutdown();
  {
    // Nothing is taken from now on; what was queued after the last drain
    // is answered as a send without a session would be.
    std::vector<Work> rest;
    {
      pzplatform::MutexLock lock(&mutex_);
      accepting_ = false;
      rest.swap(queue_);
    }
    for (Work& item : rest) Handle(item);
  }
  TearDown();
  current_loop = nullptr;
}

void ConnectionImpl::Handle(Work& work) {
  if (pzwire::Stanza* stanza = std::get_if<pzwire::Stanza>(&work)) {
    SendNow(std::move(*stanza));
  } else if (OutboundIq* iq = std::get_if<OutboundIq>(&work)) {
    const std::string& id = iq->stanza.id();
    if (state_ != State::kConnected || stopping_ || pending_.count(id) != 0) {
      if (iq->callback)
        iq->callback(IqReply{IqOutcome::kNotSent, pzwire::Stanza()});
      return;
    }
    pending_[id] = PendingIq{iq->stanza.to(), Clock::now() + iq->timeout,
                             std::move(iq->callback)};
    SendNow(std::move(iq->stanza));
  } else if (auto* task = std::get_if<std::function<void()>>(&work)) {
    if (*task) (*task)();
  } else if (Control* control = std::get_if<Control>(&work)) {
    if (*control == Control::kDisconnect) {
      held_ = true;
      if (state_ == State::kConnecting || state_ == State::kConnected) {
        close_requested_ = true;
        state_ = State::kClosing;
        xmpp_disconnect(conn_);
      }
    } else {
      held_ = false;
      if (state_ == State::kWaiting) {
        next_attempt_ = Clock::now();
        delay_ = settings_.reconnect_initial_delay;
      }
    }
  }
}

void ConnectionImpl::SendNow(pzwire::Stanza stanza) {
  if (state_ != State::kConnected || stopping_) return;
  const std::string& ns = stanza.xmlns();
  if (ns == pzwire::kClientNs || ns == pzwire::kComponentNs)
    stanza.RemoveAttribute("xmlns");
  if (mode_ == Mode::kComponent && stanza.from().empty()) {
    stanza.SetAttribute("from", jid_);
  }
  if (!pzwire::IsSendable(stanza)) {
    Log(LogLevel::kWarning,
        "connection: a stanza with an invalid name "
        "was not sent");
    return;
  }
  std::string text = pzwire::ToText(stanza);
  xmpp_send_raw(conn_, text.data(), text.size());
}

void ConnectionImpl::StartAttempt(Clock::time_point now) {
  first_error_.clear();
  close_requested_ = false;
  session_was_up_ = false;
  tcp_up_ = false;
  connect_errno_ = 0;
  secured_ = false;
  sasl_refused_ = false;
  certificate_error_.clear();
  state_ = State::kConnecting;
  attempt_deadline_ = now + settings_.login_timeout;
  int result;
  if (mode_ == Mode::kComponent) {
    result =
        xmpp_connect_component(conn_, component_.host.c_str(), component_.port,
                               &ConnectionImpl::ConnectionEventThunk, this);
  } else {
    result = xmpp_connect_client(
        conn_, client_.host.empty() ? nullptr : client_.host.c_str(),
        client_.port, &ConnectionImpl::ConnectionEventThunk, this);
  }
  if (result != XMPP_EOK) {
    // Nothing was started (no address, no socket): no event will come.
    state_ = State::kWaiting;
    DisconnectInfo info;
    info.reason = first_error_.empty()
                      ? "could not start a connection to the server"
                      : first_error_;
    ScheduleReconnect(now);
    if (handlers_.on_disconnected) handlers_.on_disconnected(info);
  }
}

void ConnectionImpl::RunTimers(Clock::time_point now) {
  if (state_ == State::kWaiting && !held_ && now >= next_attempt_) {
    StartAttempt(now);
  }
  if (state_ == State::kConnecting && now >= attempt_deadline_) {
    if (first_error_.empty()) {
      first_error_ =
          tcp_up_ ? "the login timed out" : "no answer from " + ServerAddress();
    }
    close_requested_ = false;
    state_ = State::kClosing;
    xmpp_disconnect(conn_);
  }
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.deadline <= now) {
      IqCallback callback = std::move(it->second.callback);
      it = pending_.erase(it);
      if (callback) callback(IqReply{IqOutcome::kTimeout, pzwire::Stanza()});
    } else {
      ++it;
    }
  }
  if (settings_.tick_interval > milliseconds::zero() && now >= next_tick_) {
    next_tick_ += settings_.tick_interval;
    if (next_tick_ <= now) next_tick_ = now + settings_.tick_interval;
    if (handlers_.on_tick) handlers_.on_tick();
  }
}

int ConnectionImpl::NextWaitMilliseconds(Clock::time_point now) const {
  Clock::time_point until = now + (waker_.healthy() ? kIdleWait : kPollWait);
  if (state_ == State::kWaiting && !held_)
    until = std::min(until, next_attempt_);
  if (state_ == State::kConnecting) until = std::min(until, attempt_deadline_);
  for (const auto& entry : pending_)
    until = std::min(until, entry.second.deadline);
  if (settings_.tick_interval > milliseconds::zero()) {
    until = std::min(until, next_tick_);
  }
  return CeilMilliseconds(until - now);
}

void ConnectionImpl::CloseForShutdown() {
  stopping_ = true;
  if (state_ == State::kConnected || state_ == State::kConnecting ||
      state_ == State::kClosing) {
    close_requested_ = true;
    if (state_ != State::kClosing) xmpp_disconnect(conn_);
    state_ = State::kClosing;
    // A stream still at its TCP connect has nothing to close.
    Clock::time_point deadline = Clock::now() + kCloseWait;
    while (!xmpp_conn_is_disconnected(conn_) &&
           !xmpp_conn_is_connecting(conn_)) {
      Clock::time_point now = Clock::now();
      if (now >= deadline) break;
      xmpp_run_once(ctx_, static_cast<unsigned long>(
                              std::min(CeilMilliseconds(deadline - now), 50)));
    }
  }
  // A stream that did not close in time is cut by the release in
  // TearDown, which raises the disconnect event on this thread.
  if (conn_ != nullptr && !xmpp_conn_is_disconnected(conn_)) {
    xmpp_conn_release(conn_);
    conn_ = nullptr;
  }
  FailPendingIqs(IqOutcome::kDisconnected);
}

void ConnectionImpl::FailPendingIqs(IqOutcome outcome) {
  std::map<std::string, PendingIq> failed;
  failed.swap(pending_);
  for (auto& entry : failed) {
    if (entry.second.callback)
      entry.second.callback(IqReply{outcome, pzwire::Stanza()});
  }
}

void ConnectionImpl::ScheduleReconnect(Clock::time_point now) {
  if (session_was_up_ && now - connected_at_ >= settings_.reconnect_max_delay) {
    delay_ = settings_.reconnect_initial_delay;
  }
  milliseconds delay = std::max(delay_, milliseconds(1));
  std::uniform_int_distribution<milliseconds::rep> draw(delay.count() / 2,
                                                        delay.count());
  next_attempt_ = now + milliseconds(draw(random_));
  delay_ = std::min(delay * 2,
                    std::max(settings_.reconnect_max_delay, milliseconds(1)));
}

std::string ConnectionImpl::DescribeEnd(
    int error, xmpp_stream_error_t* stream_error) const {
  if (stopping_) return "stopped";
  if (close_requested_) return "disconnected on request";
  if (stream_error != nullptr) {
    std::string reason = StreamErrorName(stream_error->type);
    const char* meaning =
        StreamErrorMeaning(stream_error->type, session_was_up_);
    const bool has_text =
        stream_error->text != nullptr && stream_error->text[0] != '\0';
    if (meaning != nullptr) {
      reason += ": ";
      reason += meaning;
      if (has_text) reason += std::string(" (") + stream_error->text + ")";
    } else if (has_text) {
      reason += ": ";
      reason += stream_error->text;
    }
    return reason;
  }
  if (!certificate_error_.empty()) return certificate_error_;
  if (sasl_refused_ && !session_was_up_) {
    return "the server refused the password for " +
           std::string(pzwire::BareJid(jid_));
  }
  if (!tcp_up_ && connect_errno_ != 0) {
    if (connect_errno_ == ECONNREFUSED) {
      return "connection refused by " + ServerAddress();
    }
    return "cannot connect to " + ServerAddress() + ": " +
           pzplatform::ErrorText(connect_errno_);
  }
  if (!first_error_.empty()) return first_error_;
  if (error == ETIMEDOUT) return "no answer from " + ServerAddress();
  if (!tcp_up_ && !session_was_up_) {
    return "cannot connect to " + ServerAddress();
  }
  const char* closed = session_was_up_
                           ? "the server closed the connection"
                           : "the server closed the connection during login";
  if (secured_ || (mode_ == Mode::kClient && session_was_up_)) {
    // OpenSSL 3 reports a close without TLS's own end, which is what a
    // server that dies leaves, as SSL_ERROR_SSL.
    if (error == kSslErrorZeroReturn || error == kSslErrorSsl) return closed;
    if (error == kSslErrorSyscall) return "connection reset by the server";
    if (error != 0) return "the TLS stream to the server broke off";
    return closed;
  }
  if (error == ECONNABORTED) return "the connection to the server broke off";
  if (error == EHOSTUNREACH || error == ENETUNREACH || error == ENETDOWN) {
    return pzplatform::ErrorText(error);
  }
  // libstrophe reports a plain stream's end of file as ECONNRESET (0.12) or
  // with whatever errno was left over (0.14).
  return closed;
}

std::string ConnectionImpl::ServerAddress() const {
  if (mode_ == Mode::kComponent) {
    return component_.host + ":" + std::to_string(component_.port);
  }
  std::string host =
      client_.host.empty() ? std::string(pzwire::DomainOf(jid_)) : client_.host;
  return host + ":" + std::to_string(client_.port != 0 ? client_.port : 5222);
}

void ConnectionImpl::NoteDebugLine(std::string_view area,
                                   std::string_view message) {
  // The fixed texts of libstrophe's event loop and SASL code (0.12 to
  // 0.14).
  constexpr std::string_view kConnectFailed = "connection failed, error ";
  constexpr std::string_view kSaslFailedEnd = " auth failed";
  if (area != "xmpp") return;
  if (message == "connection successful") {
    tcp_up_ = true;
  } else if (message.substr(0, kConnectFailed.size()) == kConnectFailed) {
    if (connect_errno_ == 0) {
      connect_errno_ =
          std::atoi(std::string(message.substr(kConnectFailed.size())).c_str());
    }
  } else if (message.substr(0, 5) == "SASL " &&
             message.size() > kSaslFailedEnd.size() &&
             message.substr(message.size() - kSaslFailedEnd.size()) ==
                 kSaslFailedEnd) {
    sasl_refused_ = true;
  }
}

void ConnectionImpl::Log(LogLevel level, std::string_view line) const {
  if (handlers_.on_log && IsLoopThread()) handlers_.on_log(level, line);
}

void ConnectionImpl::OnConnectionEvent(xmpp_conn_event_t event, int error,
                                       xmpp_stream_error_t* stream_error) {
  Clock::time_point now = Clock::now();
  if (event == XMPP_CONN_CONNECT) {
    state_ = State::kConnected;
    session_was_up_ = true;
    connected_at_ = now;
    session_up_.store(true);
    std::string bound = jid_;
    if (mode_ == Mode::kClient) {
      const char* jid = xmpp_conn_get_bound_jid(conn_);
      if (jid != nullptr) bound = jid;
    }
    if (handlers_.on_connected) handlers_.on_connected(bound);
    return;
  }
  if (event != XMPP_CONN_DISCONNECT && event != XMPP_CONN_FAIL) return;
  session_up_.store(false);
  DisconnectInfo info;
  info.reason = DescribeEnd(error, stream_error);
  info.was_connected = session_was_up_;
  info.requested = close_requested_ || stopping_;
  if (stream_error != nullptr && !info.requested) {
    info.stream_error = StreamErrorName(stream_error->type);
    // Taking the address back would only push the other login out.
    if (stream_error->type == XMPP_SE_CONFLICT &&
        settings_.hold_after_conflict) {
      held_ = true;
    }
  }
  info.held = held_ && !stopping_;
  state_ = State::kWaiting;
  FailPendingIqs(IqOutcome::kDisconnected);
  if (!stopping_) ScheduleReconnect(now);
  // An attempt cut short by Stop is no news; a session that ends is.
  if (handlers_.on_disconnected && (!stopping_ || info.was_connected)) {
    handlers_.on_disconnected(info);
  }
}

void ConnectionImpl::OnStanza(xmpp_stanza_t* raw) {
  if (stopping_) return;
  std::optional<pzwire::Stanza> stanza = FromStrophe(raw);
  if (!stanza.has_value()) {
    std::optional<pzwire::Stanza> reply = TooDeepReplyFor(raw);
    if (reply.has_value()) {
      Log(LogLevel::kWarning, "connection: refused a stanza nested too deep");
      SendNow(std::move(*reply));
    } else {
      Log(LogLevel::kWarning, "connection: dropped a stanza nested too deep");
    }
    return;
  }
  if (MatchesPendingReply(*stanza)) return;
  if (handlers_.on_stanza) handlers_.on_stanza(*stanza);
}

bool ConnectionImpl::MatchesPendingReply(const pzwire::Stanza& stanza) {
  if (stanza.name() != "iq") return false;
  const std::string& type = stanza.type();
  if (type != "result" && type != "error") return false;
  auto it = pending_.find(stanza.id());
  if (it == pending_.end()) return false;
  const std::string& from = stanza.from();
  const std::string& to = it->second.to;
  if (!pzwire::IsReplySender(from, to, jid_)) return false;
  IqCallback callback = std::move(it->second.callback);
  pending_.erase(it);
  if (callback) {
    callback(IqReply{type == "result" ? IqOutcome::kResult : IqOutcome::kError,
                     stanza});
  }
  return true;
}

void ConnectionImpl::ConnectionEventThunk(xmpp_conn_t* /*conn*/,
                                          xmpp_conn_event_t event, int error,
                                          xmpp_stream_error_t* stream_error,
                                          void* userdata) {
  static_cast<ConnectionImpl*>(userdata)->OnConnectionEvent(event, error,
                                                            stream_error);
}

int ConnectionImpl::StanzaThunk(xmpp_conn_t* /*conn*/, xmpp_stanza_t* stanza,
                                void* userdata) {
  static_cast<ConnectionImpl*>(userdata)->OnStanza(stanza);
  return 1;  // keep the handler
}

void ConnectionImpl::LogThunk(void* userdata, xmpp_log_level_t level,
                              const char* area, const char* message) {
  ConnectionImpl* self = static_cast<ConnectionImpl*>(userdata);
  if (!self->IsLoopThread()) return;
  // Debug output carries every byte of the stream, credentials included:
  // it is matched against a few fixed texts and dropped.
  if (level == XMPP_LEVEL_DEBUG) {
    if (area != nullptr && message != nullptr) {
      self->NoteDebugLine(area, message);
    }
    return;
  }
  std::string line = std::string(area != nullptr ? area : "xmpp") + ": " +
                     (message != nullptr ? message : "");
  if (level == XMPP_LEVEL_ERROR && self->first_error_.empty()) {
    self->first_error_ = line;
  }
  self->Log(level == XMPP_LEVEL_ERROR  ? LogLevel::kError
            : level == XMPP_LEVEL_WARN ? LogLevel::kWarning
                                       : LogLevel::kInfo,
            line);
}

int ConnectionImpl::CertificateFailed(const xmpp_tlscert_t* /*cert*/,
                                      const char* const error) {
  // The first failed check is the one that ended the attempt.
  if (current_loop != nullptr && current_loop->certificate_error_.empty()) {
    current_loop->certificate_error_ = DescribeCertificateFailure(
        error != nullptr ? error : "", pzwire::DomainOf(current_loop->jid_));
  }
  return 0;  // refuse the connection
}

}  // namespace

std::unique_ptr<Connection> Connection::NewComponent(ComponentOptions options,
                                                     Handlers handlers,
                                                     Settings settings) {
  return std::make_unique<ConnectionImpl>(Mode::kComponent, std::move(options),
                                          ClientOptions(), std::move(handlers),
                                          settings);
}

std::unique_ptr<Connection> Connection::NewClient(ClientOptions options,
                                                  Handlers handlers,
                                                  Settings settings) {
  return std::make_unique<ConnectionImpl>(Mode::kClient, ComponentOptions(),
                                          std::move(options),
                                          std::move(handlers), settings);
}

}  // namespace pzconnection
