// The run mode: the queue logic on the component connection's loop thread.
//
// Every input (an inbound IQ, a presence, a tick, a new session) is handled
// on the loop thread, one at a time: the logic runs, its changes are
// committed to the store in one transaction, and only then are its stanzas
// sent. A failed commit sends nothing and ends the service with status 1;
// what was not committed was never announced. So does a server that
// refuses the component in a way that no retry mends (its credentials, its
// name, a port that speaks client streams); every other end is retried and
// told once until it changes. The main thread only waits for signals:
// SIGHUP reloads the configuration file (the loop thread applies what may
// change without a restart); SIGTERM or SIGINT (or the SIGUSR1 with which
// the loop thread reports a failure) stop the connection, which sends what
// is queued and closes the stream. Under systemd, READY=1 follows the first
// connect, STOPPING=1 the stop signal, and the loop's tick feeds the
// watchdog.
#include "service/daemon/run.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "connection/connection.h"
#include "service/daemon/cli.h"
#include "service/daemon/notify.h"
#include "service/database/database.h"
#include "wire/stanza.h"

namespace pzservice {

namespace {

// Writes "pzqueue-service: TEXT" and a newline to standard error in one
// write, so that the lines of the loop thread and of the main thread never
// interleave.
void LogLine(std::string_view text) {
  std::string line = "pzqueue-service: ";
  line.append(text).append("\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
}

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
// that only the loop thread touches it, until Stop has joined that thread.
// Reconfigure alone is called from the main thread.
class Service {
 public:
  Service(const ServiceConfig& config, std::unique_ptr<Database> store,
          LogicSettings settings, pthread_t main_thread)
      : config_(config),
        store_(std::move(store)),
        logic_(std::move(settings)),
        main_thread_(main_thread) {}

  // Loads the store into the logic and commits what the load drops. No
  // resync yet: nobody is connected, and every new session begins with one.
  bool Load(std::string* error) {
    PersistedState state;
    if (!store_->Load(&state, error)) return false;
    Output out = logic_.Restore(std::move(state), clock_.Now());
    return store_->Commit(out.changes, error);
  }

  void Connect() {
    pzconnection::ComponentOptions options;
    options.jid = config_.component_jid;
    options.host = config_.host;
    options.port = config_.port;
    options.secret = config_.secret.reveal();
    pzconnection::Handlers handlers;
    handlers.on_connected = [this](const std::string& jid) {
      LogLine("connected as " + jid);
      // Ready once the store is loaded and the first session is up.
      if (told_ready_) {
        NotifyStatus("connected as " + jid);
      } else {
        told_ready_ = true;
        NotifyReady("connected as " + jid);
      }
      last_end_.clear();
      told_lines_.clear();
      Apply(logic_.Resync(clock_.Now()));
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
      std::optional<Millis> next = logic_.NextDeadline();
      Millis now = clock_.Now();
      if (next.has_value() && *next <= now) Apply(logic_.Tick(now));
    };
    handlers.on_log = [this](pzconnection::LogLevel level,
                             std::string_view line) {
      if (level == pzconnection::LogLevel::kInfo) return;
      // Each line once between two sessions, not once per attempt.
      if (told_lines_.size() >= kMaxToldLines) told_lines_.clear();
      if (!told_lines_.emplace(line).second) return;
      LogLine(line);
    };
    pzconnection::Settings settings;
    settings.tick_interval = kTickInterval;
    // A conflict is another component of our name, which may be a former
    // run on its way out: keep trying, as after any other refusal.
    settings.hold_after_conflict = false;
    connection_ = pzconnection::Connection::NewComponent(
        std::move(options), std::move(handlers), settings);
  }

  bool Start() { return connection_->Start(); }

  // From the main thread: has the loop thread apply `settings` (a reload)
  // and then log `line`.
  void Reconfigure(LogicSettings settings, std::string line) {
    connection_->Post([this, settings = std::move(settings),
                       line = std::move(line)]() mutable {
      if (failed_.load()) return;
      Apply(logic_.Reconfigure(std::move(settings), clock_.Now()));
      if (!failed_.load()) LogLine(line);
    });
  }

  void Stop() { connection_->Stop(); }
  int failure_status() const { return failed_.load() ? kExitFailure : kExitOk; }
  Millis start_time() const { return clock_.start(); }

 private:
  // Says how the stream ended, once for each state: a retry that ends the
  // way the last one did is not told again. A refusal that only the
  // operator can mend ends the service.
  void OnDisconnected(const pzconnection::DisconnectInfo& info) {
    if (info.requested) {
      LogLine("disconnected: " + info.reason);
      return;
    }
    if (std::optional<std::string> problem = OperatorProblem(info)) {
      LogLine(*problem + "; stopping");
      connection_->Disconnect();
      Fail();
      return;
    }
    if (info.reason == last_end_) return;
    last_end_ = info.reason;
    NotifyStatus((info.was_connected ? "disconnected: " : "cannot connect: ") +
                 info.reason + "; retrying");
    if (info.was_connected) {
      LogLine("disconnected: " + info.reason + "; reconnecting");
    } else {
      LogLine("cannot connect: " + info.reason +
              "; retrying (told again when this changes)");
    }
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
    if (failed_.load()) return;
    if (stanza.name() == "iq") {
      Apply(logic_.HandleIq(stanza, clock_.Now()));
    } else if (stanza.name() == "presence") {
      Apply(logic_.HandlePresence(stanza, clock_.Now()));
    }
  }

  // Commits, then sends. After a failed commit nothing more goes out (see
  // Fail).
  void Apply(const Output& out) {
    if (failed_.load()) return;
    if (!out.changes.empty()) {
      std::string error;
      if (!store_->Commit(out.changes, &error)) {
        LogLine("cannot commit to the database: " + error + "; stopping");
        Fail();
        return;
      }
    }
    for (const pzwire::Stanza& stanza : out.stanzas) connection_->Send(stanza);
  }

  const ServiceConfig& config_;
  const ServiceClock clock_;
  std::unique_ptr<Database> store_;
  QueueLogic logic_;
  const pthread_t main_thread_;
  std::atomic<bool> failed_{false};
  std::unique_ptr<pzconnection::Connection> connection_;
  // Loop thread only: how the last attempt ended, and the connection's log
  // lines told, since the last session.
  std::string last_end_;
  std::set<std::string, std::less<>> told_lines_;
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
    LogLine("cannot reload: " + error + "; nothing changed");
    return;
  }
  for (const std::string& key : KeysNeedingRestart(running, loaded)) {
    std::string line = "reload of " + path + ": ";
    LogLine(line.append(key).append(" needs a restart; not applied"));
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

  std::string error;
  std::unique_ptr<Database> store =
      Database::Open(config.database, config.durability, &error);
  if (!store) {
    LogLine(error);
    return kExitFailure;
  }
  LogicSettings settings = config.logic;
  settings.component_jid = config.component_jid;
  ServiceClock ids_clock;
  // Push ids differ from one run to the next.
  settings.id_prefix = "pzs" + Base36(ids_clock.start()) + "-";
  Service service(config, std::move(store), std::move(settings),
                  pthread_self());
  if (!service.Load(&error)) {
    LogLine("cannot load the database: " + error);
    return kExitFailure;
  }
  service.Connect();
  // Told before the loop starts, so that it always precedes the loop's own
  // "connected as".
  LogLine("connecting to " + config.host + ":" + std::to_string(config.port) +
          " as " + config.component_jid);
  if (!service.Start()) {
    LogLine("cannot start the connection");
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
  if (service.failure_status() == kExitOk) {
    LogLine("stopped");
  }
  return service.failure_status();
}

}  // namespace pzservice
