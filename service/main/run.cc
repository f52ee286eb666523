// The run mode: the queue logic on the component connection's loop thread.
//
// Every input (an inbound IQ, a presence, a tick, a new session) is handled
// on the loop thread, one at a time: the logic runs, its changes are
// committed to the store in one transaction, and only then are its stanzas
// sent. A failed commit sends nothing and ends the service with status 1;
// what was not committed was never announced. The main thread only waits
// for SIGTERM or SIGINT (or the SIGUSR1 with which the loop thread reports
// a failed commit) and then stops the connection, which sends what is
// queued and closes the stream.
#include "service/main/run.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include "connection/connection.h"
#include "service/main/cli.h"
#include "service/main/element_stanza.h"
#include "service/store/store.h"

namespace pzservice {

namespace {

using std::chrono::milliseconds;

// How often the loop asks the logic whether a deadline (a grace period, a
// coalesced position update) has come.
constexpr milliseconds kTickInterval{200};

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
class Service {
 public:
  Service(const ServiceConfig& config, std::unique_ptr<Store> store,
          LogicSettings settings, pthread_t main_thread)
      : config_(config),
        store_(std::move(store)),
        logic_(std::move(settings)),
        main_thread_(main_thread) {}

  // Loads the store into the logic and commits what the load drops. The
  // load's stanzas are not sent: nobody is connected yet, and every new
  // session begins with a resync.
  bool Load(std::string* error) {
    PersistedState state;
    if (!store_->Load(&state, error)) return false;
    Output out = logic_.Load(state, clock_.Now());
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
      std::cerr << "pzqueue-service: connected as " << jid << "\n";
      Apply(logic_.Resync(clock_.Now()));
    };
    handlers.on_disconnected = [](const pzconnection::DisconnectInfo& info) {
      std::cerr << "pzqueue-service: disconnected: " << info.reason << "\n";
    };
    handlers.on_stanza = [this](const pzconnection::Stanza& stanza) {
      OnStanza(stanza);
    };
    handlers.on_tick = [this] {
      std::optional<Millis> next = logic_.NextDeadline();
      Millis now = clock_.Now();
      if (next.has_value() && *next <= now) Apply(logic_.Tick(now));
    };
    handlers.on_log = [](pzconnection::LogLevel level, std::string_view line) {
      if (level == pzconnection::LogLevel::kInfo) return;
      std::cerr << "pzqueue-service: " << line << "\n";
    };
    pzconnection::Settings settings;
    settings.tick_interval = kTickInterval;
    connection_ = pzconnection::Connection::NewComponent(
        std::move(options), std::move(handlers), settings);
  }

  bool Start() { return connection_->Start(); }
  void Stop() { connection_->Stop(); }
  int failure_status() const { return failed_.load() ? kExitFailure : kExitOk; }
  Millis start_time() const { return clock_.start(); }

 private:
  void OnStanza(const pzconnection::Stanza& stanza) {
    if (failed_.load()) return;
    if (std::optional<InboundIq> iq = ToInboundIq(stanza)) {
      Apply(logic_.HandleIq(*iq, clock_.Now()));
    } else if (std::optional<PresenceChange> presence =
                   ToPresenceChange(stanza)) {
      Apply(logic_.HandlePresence(*presence, clock_.Now()));
    }
  }

  // Commits, then sends. After a failed commit nothing more goes out and
  // the main thread is woken from its sigwait with SIGUSR1, which every
  // thread holds blocked.
  void Apply(const Output& out) {
    if (failed_.load()) return;
    if (!out.changes.empty()) {
      std::string error;
      if (!store_->Commit(out.changes, &error)) {
        std::cerr << "pzqueue-service: cannot commit to the database: " << error
                  << "; stopping\n";
        failed_.store(true);
        pthread_kill(main_thread_, SIGUSR1);
        return;
      }
    }
    for (const Element& stanza : out.stanzas) {
      connection_->Send(ToStanza(stanza));
    }
  }

  const ServiceConfig& config_;
  const ServiceClock clock_;
  std::unique_ptr<Store> store_;
  QueueLogic logic_;
  const pthread_t main_thread_;
  std::atomic<bool> failed_{false};
  std::unique_ptr<pzconnection::Connection> connection_;
};

}  // namespace

int RunService(const ServiceConfig& config) {
  // SIGTERM, SIGINT and SIGUSR1 (the loop thread's wake-up after a failed
  // commit) are taken by sigwait below, on this thread; every thread
  // started from here on inherits them blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string error;
  std::unique_ptr<Store> store =
      Store::Open(config.database, config.durability, &error);
  if (!store) {
    std::cerr << "pzqueue-service: " << error << "\n";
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
    std::cerr << "pzqueue-service: cannot load the database: " << error << "\n";
    return kExitFailure;
  }
  service.Connect();
  if (!service.Start()) {
    std::cerr << "pzqueue-service: cannot start the connection\n";
    return kExitFailure;
  }
  std::cerr << "pzqueue-service: connecting to " << config.host << ":"
            << config.port << " as " << config.component_jid << "\n";
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  service.Stop();
  if (service.failure_status() == kExitOk) {
    std::cerr << "pzqueue-service: stopped\n";
  }
  return service.failure_status();
}

}  // namespace pzservice
