// The run mode: the queue logic on the component connection's loop thread,
// the store on a thread of its own (store_worker.h).
//
// Every input (an inbound IQ, a presence, a tick, a new session) is handled
// on the loop thread, one at a time: the logic runs, and its output goes to
// the store thread, which commits the outputs queued meanwhile in one
// transaction and hands them back; only then are their stanzas sent. A
// failed commit sends nothing and ends the service with status 1; what was
// not committed was never announced. So does a server that refuses the
// component in a way that no retry mends (its credentials, its name, a port
// that speaks client streams); every other end is retried and told once
// until it changes.
//
// Only the holder of the store's lease opens its component stream. On
// SQLite that is this instance, for good. On PostgreSQL an instance stands
// by until it takes the lease, and steps down (closing its stream, dropping
// its logic) when the lease is lost, its database session is gone, or its
// own server node is: the node's stream ends, or a ping of the node goes
// unanswered.
//
// The main thread only waits for signals: SIGHUP reloads the configuration
// file (the loop thread applies what may change without a restart);
// SIGTERM or SIGINT (or the SIGUSR1 with which a failure is reported) stop
// the service: what is committed is sent, the stream closes, then the lease
// is given up. Under systemd, READY=1 follows the first connect or the
// first standing by, STOPPING=1 the stop signal, and the loop's tick feeds
// the watchdog.
#include "service/daemon/run.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "connection/connection.h"
#include "service/daemon/cli.h"
#include "service/daemon/notify.h"
#include "service/daemon/store_worker.h"
#include "service/database/store.h"
#include "service/log/log.h"
#include "service/status/status_board.h"
#include "service/status/status_server.h"
#include "wire/namespaces.h"
#include "wire/stanza.h"

namespace pzservice {

namespace {

std::string Seconds(Millis ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1fs", static_cast<double>(ms) / 1000);
  return text;
}

// The log line of one event: "join channel=support client=carol@example.com",
// and so on; every word in it is a JID, a configured channel or a fixed
// word (see Event).
std::string EventLine(const Event& event) {
  switch (event.kind) {
    case Event::Kind::kJoin:
      return "join channel=" + event.channel + " client=" + event.client;
    case Event::Kind::kLeave:
      return "leave channel=" + event.channel + " client=" + event.client +
             " reason=" + event.detail + " waited=" + Seconds(event.waited_ms);
    case Event::Kind::kAck:
      return "ack channel=" + event.channel + " client=" + event.client +
             " agent=" + event.agent + " waited=" + Seconds(event.waited_ms);
    case Event::Kind::kRefusal:
      return "refusal client=" + event.client +
             " request=" + (event.request.empty() ? "other" : event.request) +
             " condition=" + event.detail;
    case Event::Kind::kPushError:
      return "push error resource=" + event.client +
             " condition=" + event.detail;
  }
  return "event";
}

// The least time between two log lines of refusals for the rate limit: a
// flood must not become a flood of log lines. Those in between are
// counted in the next line.
constexpr Millis kRateRefusalLogInterval = 1000;

using std::chrono::milliseconds;

// How often the loop asks the logic whether a deadline (a grace period, a
// coalesced position update) has come.
constexpr milliseconds kTickInterval{200};

// The most distinct connection log lines remembered between two sessions.
constexpr size_t kMaxToldLines = 64;

// The time in the logic's terms: milliseconds since the Unix epoch, taken
// from the system clock once and advanced by the steady clock, so that a
// change of the system's time does not move grace periods or coalescing.
class ServiceClock {
 public:
  ServiceClock()
      : epoch_start_(std::chrono::duration_cast<milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count()),
        steady_start_(std::chrono::steady_clock::now()) {}

  Millis Now() const {
    return epoch_start_ + std::chrono::duration_cast<milliseconds>(
                              std::chrono::steady_clock::now() - steady_start_)
                              .count();
  }
  Millis start() const { return epoch_start_; }

 private:
  const Millis epoch_start_;
  const std::chrono::steady_clock::time_point steady_start_;
};

// "HOST pid N": who holds the lease, as the lease row shows it.
std::string LeaseHolderName() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  return std::string(host) + " pid " + std::to_string(getpid());
}

std::string Base36(Millis value) {
  std::string out;
  uint64_t rest = static_cast<uint64_t>(value);
  do {
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[rest % 36]);
    rest /= 36;
  } while (rest != 0);
  return out;
}

// Everything the loop thread uses. Made before the connection starts; after
// that only the loop thread touches it, until Stop has joined that thread,
// but for what the store worker's handlers and Reconfigure post to it.
// `board` (null when the status server is off) outlives it.
//
// The loop holds the queue logic only while this instance holds the lease
// (epoch_ not 0): it is made afresh from the store's state at each taking,
// and dropped when the instance steps down. A standby holds its component
// stream closed and sends nothing.
class Service {
 public:
  Service(const ServiceConfig& config, std::unique_ptr<Store> store,
          LogicSettings settings, pthread_t main_thread, StatusBoard* board)
      : config_(config),
        shared_(store->shared()),
        settings_(std::move(settings)),
        id_prefix_(settings_.id_prefix),
        server_domain_(ParentDomain(config.component_jid)),
        main_thread_(main_thread),
        board_(board) {
    StoreWorkerHandlers handlers;
    handlers.on_active = [this](int64_t epoch, PersistedState state) {
      auto shared_state = std::make_shared<PersistedState>(std::move(state));
      connection_->Post([this, epoch, shared_state] {
        BecomeActive(epoch, std::move(*shared_state));
      });
    };
    handlers.on_committed = [this](std::vector<Batch> batches, double seconds) {
      auto shared_batches =
          std::make_shared<std::vector<Batch>>(std::move(batches));
      connection_->Post([this, shared_batches, seconds] {
        Deliver(shared_batches.get(), seconds);
      });
    };
    handlers.on_standby = [this](const std::string& reason) {
      connection_->Post([this, reason] { BecomeStandby(reason); });
    };
    handlers.on_failed = [this](const std::string& error) {
      if (board_ != nullptr) board_->RecordCommit(0, &error);
      Log(LogLevel::kError, error + "; stopping");
      Fail();
    };
    handlers.on_fenced = [this](int64_t epoch) {
      Log(LogLevel::kWarning, "the lease (epoch " + std::to_string(epoch) +
                                  ") ran out without a renewal; closing the "
                                  "component stream");
      connection_->Disconnect();
    };
    worker_ =
        std::make_unique<StoreWorker>(std::move(store), std::move(handlers));
  }

  void Connect() {
    pzconnection::ComponentOptions options;
    options.jid = config_.component_jid;
    options.host = config_.host;
    options.port = config_.port;
    options.secret = config_.secret.reveal();
    pzconnection::Handlers handlers;
    handlers.on_connected = [this](const std::string& jid) {
      if (epoch_ == 0) {
        connection_->Disconnect();
        return;
      }
      Log(LogLevel::kInfo, "connected as " + jid);
      TellReady("connected as " + jid);
      last_end_.clear();
      told_lines_.clear();
      connected_ = true;
      ping_outstanding_ = false;
      next_node_ping_ = clock_.Now() + kNodePingInterval;
      if (board_ != nullptr) board_->SetConnected(true);
      Apply(logic_->Resync(clock_.Now()));
    };
    handlers.on_disconnected =
        [this](const pzconnection::DisconnectInfo& info) {
          OnDisconnected(info);
        };
    handlers.on_stanza = [this](const pzwire::Stanza& stanza) {
      OnStanza(stanza);
    };
    handlers.on_tick = [this] {
      watchdog_.Feed();
      if (epoch_ == 0) return;
      std::optional<Millis> next = logic_->NextDeadline();
      Millis now = clock_.Now();
      if (next.has_value() && *next <= now) Apply(logic_->Tick(now));
      if (shared_) PingNode(now);
      ShowStatus();
    };
    handlers.on_log = [this](pzconnection::LogLevel level,
                             std::string_view line) {
      if (level == pzconnection::LogLevel::kInfo) {
        return Log(LogLevel::kDebug, line);
      }
      // Each line once between two sessions, not once per attempt.
      if (told_lines_.size() >= kMaxToldLines) told_lines_.clear();
      if (!told_lines_.emplace(line).second) return;
      Log(level == pzconnection::LogLevel::kError ? LogLevel::kError
                                                  : LogLevel::kWarning,
          line);
    };
    pzconnection::Settings settings;
    settings.tick_interval = kTickInterval;
    // A conflict is another component of our name, which may be a former
    // run on its way out: keep trying, as after any other refusal.
    settings.hold_after_conflict = false;
    // The stream opens once the lease is held.
    settings.start_held = true;
    connection_ = pzconnection::Connection::NewComponent(
        std::move(options), std::move(handlers), settings);
  }

  bool Start() { return connection_->Start() && worker_->Start(); }

  // From the main thread: has the loop thread apply `settings` (a reload)
  // and then log `line`.
  void Reconfigure(LogicSettings settings, std::string line) {
    connection_->Post([this, settings = std::move(settings),
                       line = std::move(line)]() mutable {
      if (failed_.load()) return;
      settings.component_jid = settings_.component_jid;
      settings.id_prefix = id_prefix_;
      settings_ = settings;
      if (logic_.has_value()) {
        Apply(logic_->Reconfigure(std::move(settings), clock_.Now()));
      }
      if (!failed_.load()) Log(LogLevel::kInfo, line);
    });
  }

  // Sends what is committed, closes the stream, then gives the lease up.
  void Stop() {
    worker_->Drain(kStopDrainLimit);
    connection_->Stop();
    worker_->Stop();
  }
  int failure_status() const { return failed_.load() ? kExitFailure : kExitOk; }

 private:
  // How often an active instance on a shared store pings its server node,
  // and how long it waits for the answer before it counts the node as gone.
  static constexpr Millis kNodePingInterval = 1000;
  static constexpr std::chrono::milliseconds kNodePingTimeout{2000};
  // The longest a stop waits for the commits queued before it.
  static constexpr std::chrono::milliseconds kStopDrainLimit{3000};

  // "example.com" for "queue.example.com": the server the component is
  // attached to, which answers its pings. A JID with one label is its own.
  static std::string ParentDomain(const std::string& jid) {
    size_t dot = jid.find('.');
    return dot == std::string::npos ? jid : jid.substr(dot + 1);
  }

  // READY=1 once: the first session, or standing by.
  void TellReady(const std::string& status) {
    if (told_ready_) {
      NotifyStatus(status);
    } else {
      told_ready_ = true;
      NotifyReady(status);
    }
  }

  // The store worker took the lease and loaded `state`: a fresh logic, what
  // the load drops committed first, then the stream opens.
  void BecomeActive(int64_t epoch, PersistedState state) {
    // A taking whose deadline passed before it got here (the database hung
    // while it was made) is stepping down already: no stream for it.
    if (failed_.load() || !worker_->Sendable(epoch)) return;
    LogicSettings settings = settings_;
    // Push ids differ from one taking to the next.
    settings.id_prefix = id_prefix_ + Base36(epoch) + "-";
    logic_.emplace(std::move(settings));
    epoch_ = epoch;
    if (board_ != nullptr) board_->SetLease(epoch, shared_);
    if (shared_) {
      Log(LogLevel::kInfo,
          "took the lease (epoch " + std::to_string(epoch) + ")");
    }
    Apply(logic_->Restore(std::move(state), clock_.Now()));
    ShowStatus();
    Log(LogLevel::kInfo, "connecting to " + config_.host + ":" +
                             std::to_string(config_.port) + " as " +
                             config_.component_jid);
    connection_->Connect();
  }

  // Not (or no longer) the holder of the lease: the stream closes, and the
  // logic goes until the next taking.
  void BecomeStandby(const std::string& reason) {
    if (failed_.load()) return;
    if (epoch_ != 0) {
      Log(LogLevel::kWarning, "stepped down: " + reason + "; standing by");
      epoch_ = 0;
      logic_.reset();
      if (board_ != nullptr) board_->SetLease(0, shared_);
      connection_->Disconnect();
      if (board_ != nullptr) board_->SetConnected(false);
    } else {
      Log(LogLevel::kInfo, "standing by: " + reason);
    }
    if (board_ != nullptr) board_->Update({}, clock_.Now());
    TellReady("standing by: " + reason);
  }

  // A commit's batches: their events are told; their stanzas go out while
  // their epoch may still send.
  void Deliver(std::vector<Batch>* batches, double seconds) {
    if (failed_.load()) return;
    if (board_ != nullptr && seconds > 0)
      board_->RecordCommit(seconds, nullptr);
    bool debug = LogEnabled(LogLevel::kDebug);
    for (Batch& batch : *batches) {
      for (const Event& event : batch.out.events) LogEvent(event);
      if (board_ != nullptr) board_->Record(batch.out.events, clock_.Now());
      if (!worker_->Sendable(batch.epoch)) continue;
      for (pzwire::Stanza& stanza : batch.out.stanzas) {
        if (debug) Log(LogLevel::kDebug, "sent " + pzwire::ToText(stanza));
        connection_->Send(std::move(stanza));
      }
    }
  }

  // Says how the stream ended, once for each state: a retry that ends the
  // way the last one did is not told again. A refusal that only the
  // operator can mend ends the service. On a shared store, the holder of
  // the lease whose server node is gone gives the lease up.
  void OnDisconnected(const pzconnection::DisconnectInfo& info) {
    connected_ = false;
    if (board_ != nullptr) board_->SetConnected(false);
    if (info.requested) {
      Log(LogLevel::kInfo, "disconnected: " + info.reason);
      return;
    }
    if (std::optional<std::string> problem = OperatorProblem(info)) {
      Log(LogLevel::kError, *problem + "; stopping");
      connection_->Disconnect();
      Fail();
      return;
    }
    if (shared_ && epoch_ != 0) {
      NodeGone((info.was_connected ? "disconnected: " : "cannot connect: ") +
               info.reason);
      return;
    }
    if (info.reason == last_end_) return;
    last_end_ = info.reason;
    NotifyStatus((info.was_connected ? "disconnected: " : "cannot connect: ") +
                 info.reason + "; retrying");
    if (info.was_connected) {
      Log(LogLevel::kWarning,
          "disconnected: " + info.reason + "; reconnecting");
    } else {
      Log(LogLevel::kWarning, "cannot connect: " + info.reason +
                                  "; retrying (told again when this changes)");
    }
  }

  // The server node on this machine is gone: connecting to another would
  // leave a stale route on the living one, so an instance that can take
  // the lease with a node of its own does so, and this one asks again only
  // after two lease lengths.
  void NodeGone(const std::string& reason) {
    const std::string server =
        config_.host + ":" + std::to_string(config_.port);
    Log(LogLevel::kWarning, "the server node at " + server + " is gone (" +
                                reason + "); giving up the lease");
    connection_->Disconnect();
    worker_->StepDown("the server node at " + server + " is gone",
                      std::chrono::milliseconds{2 * config_.lease_ms});
  }

  // A node that hangs keeps its TCP connection: only an unanswered ping
  // tells. Any answer, an error too, shows the node alive.
  void PingNode(Millis now) {
    if (ping_outstanding_ || now < next_node_ping_ || !connected_) {
      return;
    }
    ping_outstanding_ = true;
    next_node_ping_ = now + kNodePingInterval;
    pzwire::Stanza iq("iq");
    iq.SetAttribute("type", "get");
    iq.SetAttribute("from", config_.component_jid);
    iq.SetAttribute("to", server_domain_);
    iq.AddChild(pzwire::Stanza("ping", pzwire::kPingNs));
    const int64_t epoch = epoch_;
    connection_->SendIq(
        std::move(iq), kNodePingTimeout,
        [this, epoch](const pzconnection::IqReply& reply) {
          ping_outstanding_ = false;
          if (reply.outcome == pzconnection::IqOutcome::kTimeout &&
              epoch == epoch_) {
            NodeGone("no answer to a ping in " +
                     std::to_string(kNodePingTimeout.count()) + " ms");
          }
        });
  }

  // What to check when the server refuses the component for good: its
  // credentials, its name, or a port that is not a component port.
  std::optional<std::string> OperatorProblem(
      const pzconnection::DisconnectInfo& info) const {
    const std::string& jid = config_.component_jid;
    const std::string server =
        config_.host + ":" + std::to_string(config_.port);
    if (info.stream_error == "not-authorized") {
      return "the server refused the component's credentials for " + jid +
             " (" + info.reason +
             "): check that the secret file (component.secret_file, " +
             config_.secret_file +
             ") holds the secret that the server's config gives the "
             "component " +
             jid + ", and that the server declares that component";
    }
    if (info.stream_error == "host-unknown") {
      return "the server at " + server + " does not know the component " + jid +
             " (" + info.reason +
             "): check the component's name (component.jid) against the "
             "components declared in the server's config, and that "
             "component.port is its component port, not its client port";
    }
    // A client port refuses the component's stream, or (Prosody) takes it
    // and then refuses its handshake, the only thing sent before a session.
    if (info.stream_error == "invalid-namespace" ||
        (info.stream_error == "unsupported-stanza-type" &&
         !info.was_connected)) {
      return server + " speaks client streams, not the component protocol (" +
             info.reason +
             "): check component.port; it must be the server's component "
             "port (Prosody: component_ports), not its client port";
    }
    return std::nullopt;
  }

  // Nothing more goes out, and the main thread is woken from its sigwait
  // with SIGUSR1, which every thread holds blocked.
  void Fail() {
    failed_.store(true);
    pthread_kill(main_thread_, SIGUSR1);
  }

  void OnStanza(const pzwire::Stanza& stanza) {
    if (failed_.load() || epoch_ == 0) return;
    if (LogEnabled(LogLevel::kDebug)) {
      Log(LogLevel::kDebug, "received " + pzwire::ToText(stanza));
    }
    if (stanza.name() == "iq") {
      Apply(logic_->HandleIq(stanza, clock_.Now()));
    } else if (stanza.name() == "presence") {
      Apply(logic_->HandlePresence(stanza, clock_.Now()));
    }
  }

  // Hands the output to the store worker, which commits it and gives it
  // back to Deliver: nothing goes out before its commit. A standby drops it.
  void Apply(Output out) {
    if (failed_.load() || epoch_ == 0) return;
    worker_->Submit(std::move(out), epoch_);
  }

  // Every event at info, but refusals for the rate limit at most once per
  // kRateRefusalLogInterval.
  void LogEvent(const Event& event) {
    if (event.kind == Event::Kind::kRefusal &&
        event.detail == "policy-violation") {
      Millis now = clock_.Now();
      if (last_rate_refusal_logged_ != 0 &&
          now - last_rate_refusal_logged_ < kRateRefusalLogInterval) {
        ++rate_refusals_untold_;
        return;
      }
      last_rate_refusal_logged_ = now;
      std::string line = EventLine(event);
      if (rate_refusals_untold_ > 0) {
        line += " (and " + std::to_string(rate_refusals_untold_) +
                " more for the rate limit since the last such line)";
        rate_refusals_untold_ = 0;
      }
      return Log(LogLevel::kInfo, line);
    }
    Log(LogLevel::kInfo, EventLine(event));
  }

  // The channels as they are now, for the status server.
  void ShowStatus() {
    if (board_ == nullptr || !logic_.has_value()) return;
    board_->Update(
        logic_->Status(config_.http.show_clients ? kStatusPageClients : 0),
        clock_.Now());
  }

  const ServiceConfig& config_;
  const ServiceClock clock_;
  const bool shared_;  // the store is shared: lease, node pings
  // Loop thread only: the settings of the next logic, and the push ids'
  // prefix of this run.
  LogicSettings settings_;
  const std::string id_prefix_;
  const std::string server_domain_;
  const pthread_t main_thread_;
  StatusBoard* const board_;
  std::atomic<bool> failed_{false};
  std::unique_ptr<pzconnection::Connection> connection_;
  std::unique_ptr<StoreWorker> worker_;
  // Loop thread only: the lease held (0: standing by) and the logic, which
  // exists while it is held.
  int64_t epoch_ = 0;
  std::optional<QueueLogic> logic_;
  // Loop thread only: a session is up; the pings of the server node.
  bool connected_ = false;
  bool ping_outstanding_ = false;
  Millis next_node_ping_ = 0;
  // Loop thread only: how the last attempt ended, and the connection's log
  // lines told, since the last session.
  std::string last_end_;
  std::set<std::string, std::less<>> told_lines_;
  // Loop thread only: see LogEvent.
  Millis last_rate_refusal_logged_ = 0;  // 0: never
  uint64_t rate_refusals_untold_ = 0;
  // Loop thread only: systemd was told READY=1; the watchdog's keep-alive.
  bool told_ready_ = false;
  Watchdog watchdog_;
};

// SIGHUP: reads `path` again. What cannot change without a restart is told
// and left as `running` has it; the rest goes to the loop thread, and
// becomes *applied.
void Reload(const std::string& path, const ServiceConfig& running,
            LogicSettings* applied, Service* service) {
  ServiceConfig loaded;
  std::string error;
  if (!LoadConfig(path, &loaded, &error)) {
    Log(LogLevel::kError, "cannot reload: " + error + "; nothing changed");
    return;
  }
  for (const std::string& key : KeysNeedingRestart(running, loaded)) {
    std::string line = "reload of " + path + ": ";
    Log(LogLevel::kWarning,
        line.append(key).append(" needs a restart; not applied"));
  }
  // The log's level changes at once, from this thread (see log.h).
  if (loaded.log_level != LogThreshold()) {
    SetLogThreshold(loaded.log_level);
    Log(LogLevel::kInfo, "reload of " + path + ": log_level is now " +
                             LogLevelName(loaded.log_level));
  }
  LogicSettings settings = loaded.logic;
  std::string line =
      "reloaded " + path + ": " + DescribeReload(*applied, settings);
  *applied = settings;
  service->Reconfigure(std::move(settings), std::move(line));
}

}  // namespace

int RunService(const ServiceConfig& config, const std::string& config_path) {
  // SIGTERM, SIGINT, SIGUSR1 (the loop thread's wake-up after a failed
  // commit) and SIGHUP are taken by sigwait below, on this thread; every
  // thread started from here on inherits them blocked.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGUSR1);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  SetLogThreshold(config.log_level);
  std::string error;
  StoreOptions store_options = StoreOptionsOf(config);
  store_options.holder = LeaseHolderName();
  std::unique_ptr<Store> store = OpenStore(store_options, &error);
  if (!store) {
    Log(LogLevel::kError, error);
    return kExitFailure;
  }
  LogicSettings settings = config.logic;
  settings.component_jid = config.component_jid;
  ServiceClock ids_clock;
  // Push ids differ from one run to the next.
  settings.id_prefix = "pzs" + Base36(ids_clock.start()) + "-";
  std::unique_ptr<StatusBoard> board;
  if (config.http.enabled) {
    std::vector<std::string> channels;
    for (const auto& channel : config.logic.channels) {
      channels.push_back(channel.first);
    }
    board = std::make_unique<StatusBoard>(channels);
  }
  Service service(config, std::move(store), std::move(settings), pthread_self(),
                  board.get());
  std::unique_ptr<StatusServer> status_server;
  if (board != nullptr) {
    // A database on a server has no file whose access /healthz could check.
    status_server = std::make_unique<StatusServer>(
        StatusServerOptions{
            config.http.host, config.http.port, config.http.token.reveal(),
            config.http.show_clients,
            IsPostgresUri(config.database) ? std::string() : config.database},
        board.get());
    if (!status_server->Start(&error)) {
      Log(LogLevel::kError, error);
      return kExitFailure;
    }
    Log(LogLevel::kInfo, "status page at " + status_server->url());
  }
  service.Connect();
  if (!service.Start()) {
    Log(LogLevel::kError, "cannot start the connection");
    return kExitFailure;
  }
  // What the loop thread was last given; main thread only.
  LogicSettings applied = config.logic;
  int signal_number = 0;
  while (sigwait(&signals, &signal_number) == 0 && signal_number == SIGHUP) {
    Reload(config_path, config, &applied, &service);
  }
  NotifyStopping();
  service.Stop();
  if (status_server != nullptr) status_server->Stop();
  if (service.failure_status() == kExitOk) {
    Log(LogLevel::kInfo, "stopped");
  }
  return service.failure_status();
}

}  // namespace pzservice
