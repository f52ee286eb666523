// pzqueue-live-bench: the whole system on one server over loopback (Prosody,
// or ejabberd with PZQUEUE_TEST_SERVER=ejabberd; SQLite), measured; with
// --cluster, 1 and 2 on the ClusterSystem instead: two ejabberd nodes,
// PostgreSQL, service 0 connected to node 0 with the lease and the agent
// and the customers on node 1, so that each of their stanzas crosses the
// nodes on the way to the service and back.
//
//   1. Latency: a customer's RequestQueue to the agent's 1251, over 1,000
//      joins, beside the floor: an XEP-0199 ping from a client to the
//      service's component and back through the same server.
//   2. Throughput: joins and leaves per second with one agent and 100
//      customers, and the CPU that the service and the server used
//      meanwhile; on the cluster also the service's commits (/metrics).
//   3. Snapshot: an agent connects while 10,000 customers wait; the time
//      until its list is complete, in this process and in a pzqueue-host.
//   4. Idle cost: the CPU of a connected pzqueue-host doing nothing.
//
// The agent is the built plug-in in this process on a live WireHub. The
// latency's customer is the plug-in too, in a child process of this same
// program (--customer), so that RequestQueue itself is timed; both read
// CLOCK_MONOTONIC, which all processes share. The throughput's customers
// are plain client connections sending what RequestQueue and CancelQueue
// send.
//
//   pzqueue-live-bench [--cluster] [--joins N] [--customers N] [--rounds N]
//                      [--waiting N] [--idle-seconds S] [--only snapshot]
//
// With --only snapshot, only 3 runs, into the plug-in here and then into a
// pzqueue-host.
#include <fcntl.h>
#include <httplib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "connection/connection.h"
#include "host/core/host_core.h"
#include "host/plugin_library.h"
#include "host/pzcommon/pzcommon_control.h"
#include "live/live_wirehub.h"
#include "platform/dynamic_library.h"
#include "pzqueue/pz_queue_interface.h"
#include "pzqueue/queue_record.h"
#include "service/database/sqlite_store.h"
#include "testing/cluster_system.h"
#include "testing/live_system.h"
#include "wire/stanza.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds kWait{30000};

double Micros(int64_t nanoseconds) {
  return static_cast<double>(nanoseconds) / 1000;
}

int64_t NowNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// User and system CPU time of a process so far, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return static_cast<double>(utime + stime) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU time and context switches summed over every thread of a process,
// from /proc/PID/task/*/schedstat (nanoseconds) and .../status.
struct ThreadTotals {
  double cpu_seconds = 0;
  long switches = 0;
  int threads = 0;
};

ThreadTotals TotalsOf(pid_t pid) {
  ThreadTotals totals;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    ++totals.threads;
    std::ifstream schedstat(task.path() / "schedstat");
    long long on_cpu_ns = 0;
    if (schedstat >> on_cpu_ns) {
      totals.cpu_seconds += static_cast<double>(on_cpu_ns) / 1e9;
    }
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.find("ctxt_switches:") != std::string::npos) {
        totals.switches += std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  return totals;
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<size_t>(
      std::llround(p * static_cast<double>(values.size() - 1)));
  return values[std::min(index, values.size() - 1)];
}

std::string Beside(const std::string& name) {
  return pzplatform::ExecutableDirectory() + name;
}

// The built plug-in in this process, hosted by our own core, on a live
// WireHub. Host events go to a hook, on the connection's loop thread.
class LivePlugin : private pzhost::pzcommon::EventSink,
                   private pzlive::LiveObserver {
 public:
  using Hook = std::function<void(uint32_t id, const QueueRecord& record)>;

  LivePlugin() {
    std::string error;
    plugin_ = pzhost::PluginLibrary::Load(Beside("libpzqueue.so"), &error);
    if (plugin_ == nullptr) {
      std::fprintf(stderr, "pzqueue-live-bench: %s\n", error.c_str());
    }
    pzhost::pzcommon::SetEventSink(this);
  }

  ~LivePlugin() {
    Stop();
    pzhost::pzcommon::SetEventSink(nullptr);
  }

  void SetHook(Hook hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
  }

  // Starts the plug-in, then the connection; waits until it is online.
  bool Start(pzlive::LiveOptions options) {
    if (plugin_ == nullptr) return false;
    plugin_->Startup(&core_);
    queue_ = static_cast<IPZQueue*>(core_.FindInterface("pzqueue_interface"));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      online_ = false;
    }
    hub_ = pzlive::LiveWireHub::Create(std::move(options), this);
    if (!hub_->Start()) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [this] { return online_; });
  }

  void Stop() {
    if (hub_ == nullptr || plugin_ == nullptr) return;
    hub_.reset();
    plugin_->Shutdown();
    core_.ForgetRegistrations();
    queue_ = nullptr;
  }

  IPZQueue* queue() { return queue_; }
  // Prints "r NS" on standard output as each reply to a request comes.
  void PrintReplies() { print_replies_ = true; }
  // When the last OnOnline came (NowNs).
  int64_t online_at() {
    std::lock_guard<std::mutex> lock(mutex_);
    return online_at_;
  }

 private:
  int OnNotifyEvent(IAPP_interface::IAppCore*, uint32_t event_id, void* payload,
                    void*, int) override {
    Hook hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hook = hook_;
    }
    if (hook && payload != nullptr && event_id >= QUEUE_EVENT_STATUS &&
        event_id <= QUEUE_EVENT_ITEM_REMOVED) {
      hook(event_id, *static_cast<const QueueRecord*>(payload));
    }
    return 0;
  }
  void OnOnline(const std::string&, const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    online_ = true;
    online_at_ = NowNs();
    changed_.notify_all();
  }
  void OnOffline(const pzconnection::DisconnectInfo&) override {}
  void OnReply(uint32_t, const pzconnection::IqReply&) override {
    if (print_replies_) {
      std::printf("r %lld\n", static_cast<long long>(NowNs()));
      std::fflush(stdout);
    }
  }
  void OnLog(pzconnection::LogLevel level, std::string_view line) override {
    if (level != pzconnection::LogLevel::kInfo) {
      std::fprintf(stderr, "pzqueue-live-bench: %.*s\n",
                   static_cast<int>(line.size()), line.data());
    }
  }

  pzhost::HostCore core_{nullptr};
  std::unique_ptr<pzhost::PluginLibrary> plugin_;
  std::unique_ptr<pzlive::LiveWireHub> hub_;
  IPZQueue* queue_ = nullptr;
  std::atomic<bool> print_replies_{false};

  std::mutex mutex_;
  std::condition_variable changed_;
  Hook hook_;              // guarded by mutex_
  bool online_ = false;    // guarded by mutex_
  int64_t online_at_ = 0;  // guarded by mutex_
};

// Where the parties of the latency and throughput runs log in, and the
// processes whose CPU those runs report: the single server, or node 1 of
// the cluster while the active service is connected to node 0. Every
// account's password is "pw-" + its user, also in password_file(user).
struct Site {
  std::string folder;  // for the customer child's output
  std::string domain;
  std::string component;
  std::string host;
  uint16_t port = 0;
  std::string ca_file;
  std::function<std::string(const std::string& user)> password_file;
  pid_t service = 0;
  std::vector<pid_t> servers;  // their CPU is summed
  std::string servers_name;    // "prosody", "ejabberd", "the ejabberd nodes"
  // The service's status page ("http://127.0.0.1:PORT/"); empty when it
  // has none.
  std::string status_url;

  std::string Jid(const std::string& user) const { return user + "@" + domain; }
};

pzlive::LiveOptions ClientOf(const Site& site, const std::string& user) {
  pzlive::LiveOptions options;
  options.client.jid = site.Jid(user);
  options.client.password = "pw-" + user;
  options.client.resource = "bench";
  options.client.host = site.host;
  options.client.port = site.port;
  options.client.ca_file = site.ca_file;
  options.service_jid = site.component;
  return options;
}

Site SiteOf(pztest::LiveSystem& system) {
  Site site;
  site.folder = system.folder();
  site.domain = system.domain();
  site.component = system.component();
  site.host = system.prosody().host();
  site.port = system.prosody().c2s_port();
  site.ca_file = system.prosody().ca_file();
  site.password_file = [&system](const std::string& user) {
    return system.password_file(user);
  };
  site.service = system.service_pid();
  site.servers = {system.prosody().pid()};
  site.servers_name = pztest::ServerKind();
  return site;
}

// Service 0, connected to node 0, holds the lease; the parties log in to
// node 1, so each stanza between them and the service crosses the nodes.
Site SiteOf(pztest::ClusterSystem& system) {
  pztest::EjabberdServer& node = system.cluster().server(1);
  Site site;
  site.folder = system.folder();
  site.domain = system.domain();
  site.component = system.component();
  site.host = node.host();
  site.port = node.c2s_port();
  site.ca_file = node.ca_file();
  site.password_file = [&system](const std::string& user) {
    return system.password_file(user);
  };
  site.service = system.service(0).process().pid();
  for (size_t i = 0; i < pztest::EjabberdCluster::kNodes; ++i) {
    site.servers.push_back(system.cluster().pid(i));
  }
  site.servers_name = "the ejabberd nodes";
  return site;
}

double CpuSecondsOf(const std::vector<pid_t>& pids) {
  double total = 0;
  for (pid_t pid : pids) total += CpuSeconds(pid);
  return total;
}

// ---- The customer of the latency run, in a child process ---------------

// Reads "join" and "leave" from standard input; prints the time just
// before each RequestQueue as "t NS", and "ready" once online.
int RunCustomer(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 2; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  pzlive::LiveOptions options;
  options.client.jid = args["--jid"];
  std::string error;
  if (!pzlive::ReadPasswordFile(args["--password-file"],
                                &options.client.password, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  options.client.resource = "bench";
  options.client.host = args["--host"];
  options.client.port = static_cast<uint16_t>(std::stoi(args["--port"]));
  options.client.ca_file = args["--ca"];
  options.service_jid = args["--service"];
  LivePlugin plugin;
  plugin.PrintReplies();
  if (!plugin.Start(options)) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "join") {
      const int64_t t = NowNs();
      plugin.queue()->RequestQueue("support");
      std::printf("t %lld\n", static_cast<long long>(t));
    } else if (line == "leave") {
      plugin.queue()->CancelQueue("support");
      std::printf("ok\n");
    }
    std::fflush(stdout);
  }
  return 0;
}

// ---- 1. Latency --------------------------------------------------------

struct Latency {
  std::vector<double> join_us;
  std::vector<double> reply_us;  // RequestQueue to its reply
  std::vector<double> ping_us;
};

bool MeasureLatency(const Site& site, LivePlugin& agent, int joins,
                    Latency* result) {
  const std::string customer = site.Jid("solo");
  std::mutex mutex;
  std::condition_variable changed;
  int64_t added_at = 0;
  bool removed = false;
  agent.SetHook([&](uint32_t id, const QueueRecord& record) {
    if (record.Client != customer) return;
    std::lock_guard<std::mutex> lock(mutex);
    if (id == QUEUE_EVENT_ITEM_ADDED) added_at = NowNs();
    if (id == QUEUE_EVENT_ITEM_REMOVED) removed = true;
    changed.notify_all();
  });

  pztest::ChildProcess child;
  pztest::ChildOptions options;
  options.stdin_pipe = true;
  options.stdout_path = site.folder + "/customer.out";
  options.stderr_path = site.folder + "/customer.err";
  pztest::OutputLines out(options.stdout_path);
  std::string error;
  if (!child.Start({Beside("pzqueue-live-bench"), "--customer", "--jid",
                    customer, "--password-file", site.password_file("solo"),
                    "--host", site.host, "--port", std::to_string(site.port),
                    "--ca", site.ca_file, "--service", site.component},
                   options, &error)) {
    out.StartFailed();
    std::fprintf(stderr, "pzqueue-live-bench: %s\n", error.c_str());
    return false;
  }
  auto is = [](const char* prefix) {
    return [prefix](const std::string& line) {
      return line.compare(0, std::strlen(prefix), prefix) == 0;
    };
  };
  size_t next = 0;
  std::optional<size_t> ready = out.WaitForLine(next, is("ready"), kWait);
  if (!ready) {
    std::fprintf(stderr, "pzqueue-live-bench: the customer did not log in\n");
    return false;
  }
  next = *ready + 1;
  bool ok = true;
  for (int i = 0; i < joins + 20 && ok; ++i) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      added_at = 0;
      removed = false;
    }
    child.WriteStdin("join\n");
    std::optional<size_t> sent = out.WaitForLine(next, is("t "), kWait);
    ok = sent.has_value();
    if (!ok) break;
    next = *sent + 1;
    const int64_t t0 = std::stoll(out.Texts()[*sent].substr(2));
    int64_t t1;
    {
      std::unique_lock<std::mutex> lock(mutex);
      ok = changed.wait_for(lock, kWait, [&] { return added_at != 0; });
      t1 = added_at;
    }
    std::optional<size_t> replied = out.WaitForLine(next, is("r "), kWait);
    ok = ok && replied.has_value();
    if (!ok) break;
    next = *replied + 1;
    const int64_t t2 = std::stoll(out.Texts()[*replied].substr(2));
    // The first rounds warm the connections and caches up.
    if (i >= 20) {
      result->join_us.push_back(Micros(t1 - t0));
      result->reply_us.push_back(Micros(t2 - t0));
    }
    child.WriteStdin("leave\n");
    // The leave's reply, so that the next join finds the lines in order.
    std::optional<size_t> left = out.WaitForLine(next, is("r "), kWait);
    ok = left.has_value();
    if (!ok) break;
    next = *left + 1;
    std::unique_lock<std::mutex> lock(mutex);
    ok = ok && changed.wait_for(lock, kWait, [&] { return removed; });
  }
  agent.SetHook(nullptr);
  child.CloseStdin();
  child.Terminate(seconds(10));
  if (!ok) {
    std::fprintf(stderr, "pzqueue-live-bench: a join or leave got lost\n");
    return false;
  }

  // The floor: ping the component and back, from a plain client.
  std::mutex ping_mutex;
  std::condition_variable ping_changed;
  bool up = false;
  pzconnection::Handlers handlers;
  handlers.on_connected = [&](const std::string&) {
    std::lock_guard<std::mutex> lock(ping_mutex);
    up = true;
    ping_changed.notify_all();
  };
  pzconnection::ClientOptions client = ClientOf(site, "pinger").client;
  auto pinger = pzconnection::Connection::NewClient(client, handlers);
  pinger->Start();
  {
    std::unique_lock<std::mutex> lock(ping_mutex);
    if (!ping_changed.wait_for(lock, kWait, [&] { return up; })) return false;
  }
  for (int i = 0; i < joins + 20; ++i) {
    pzwire::Stanza ping("iq");
    ping.SetAttribute("type", "get").SetAttribute("to", site.component);
    ping.AddChild(pzwire::Stanza("ping"))
        .SetAttribute("xmlns", "urn:xmpp:ping");
    bool answered = false;
    int64_t t1 = 0;
    const int64_t t0 = NowNs();
    pinger->SendIq(ping, kWait, [&](const pzconnection::IqReply& reply) {
      std::lock_guard<std::mutex> lock(ping_mutex);
      answered = true;
      t1 = reply.outcome == pzconnection::IqOutcome::kResult ||
                   reply.outcome == pzconnection::IqOutcome::kError
               ? NowNs()
               : 0;
      ping_changed.notify_all();
    });
    std::unique_lock<std::mutex> lock(ping_mutex);
    if (!ping_changed.wait_for(lock, kWait, [&] { return answered; }) ||
        t1 == 0) {
      return false;
    }
    if (i >= 20) result->ping_us.push_back(Micros(t1 - t0));
  }
  pinger->Stop();
  return true;
}

// ---- 2. Throughput -----------------------------------------------------

struct Throughput {
  int customers = 0;
  int operations = 0;
  double seconds = 0;
  double service_cpu = 0;  // CPU seconds in the run
  double servers_cpu = 0;
  double bench_cpu = 0;  // this process: the agent's plug-in and clients
  // From the service's /metrics, when it has a status page: its commits
  // that held changes during the run, and their seconds.
  std::optional<double> commits;
  double commit_seconds = 0;
};

// The value of the sample "NAME VALUE" in a /metrics text.
std::optional<double> SampleOf(const std::string& metrics,
                               const std::string& name) {
  std::istringstream lines(metrics);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
        line[name.size()] == ' ') {
      return std::strtod(line.c_str() + name.size() + 1, nullptr);
    }
  }
  return std::nullopt;
}

struct CommitCounts {
  double count = 0;
  double seconds = 0;
};

// The service's pzqueue_commit_seconds count and sum so far.
std::optional<CommitCounts> ReadCommits(const std::string& status_url) {
  if (status_url.empty()) return std::nullopt;
  httplib::Client client(status_url.substr(0, status_url.size() - 1));
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  httplib::Result result = client.Get("/metrics");
  if (!result || result->status != 200) return std::nullopt;
  std::optional<double> count =
      SampleOf(result->body, "pzqueue_commit_seconds_count");
  std::optional<double> sum =
      SampleOf(result->body, "pzqueue_commit_seconds_sum");
  if (!count || !sum) return std::nullopt;
  return CommitCounts{*count, *sum};
}

// One customer: join, wait for the result, leave, wait, `rounds` times.
class LoopCustomer {
 public:
  LoopCustomer(pzconnection::ClientOptions options, std::string service,
               int rounds)
      : service_(std::move(service)), rounds_(rounds) {
    pzconnection::Handlers handlers;
    handlers.on_connected = [this](const std::string&) {
      std::lock_guard<std::mutex> lock(mutex_);
      up_ = true;
      changed_.notify_all();
    };
    connection_ =
        pzconnection::Connection::NewClient(std::move(options), handlers);
  }

  bool Connect() {
    connection_->Start();
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, kWait, [this] { return up_; })) return false;
    lock.unlock();
    pzwire::Stanza presence("presence");
    presence.SetAttribute("to", service_);
    connection_->Send(presence);
    return true;
  }

  // Starts the rounds; each step is sent from the loop thread as the
  // previous reply comes.
  void Go() { Step(); }

  bool WaitDone() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(5), [this] {
      return done_ || failed_;
    }) && !failed_;
  }
  int operations() const { return 2 * rounds_; }
  void Stop() { connection_->Stop(); }

 private:
  void Step() {
    const bool join = sent_ % 2 == 0;
    if (sent_ == 2 * rounds_) {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
      changed_.notify_all();
      return;
    }
    ++sent_;
    pzwire::Stanza iq("iq");
    iq.SetAttribute("type", join ? "get" : "set").SetAttribute("to", service_);
    iq.AddChild(pzwire::Stanza("pz"))
        .SetAttribute("xmlns", "pz:queue")
        .SetAttribute("act", join ? "request" : "cancel")
        .SetAttribute("channel", "support");
    connection_->SendIq(iq, kWait, [this](const pzconnection::IqReply& reply) {
      if (reply.outcome != pzconnection::IqOutcome::kResult) {
        std::lock_guard<std::mutex> lock(mutex_);
        failed_ = true;
        changed_.notify_all();
        return;
      }
      Step();
    });
  }

  const std::string service_;
  const int rounds_;
  std::unique_ptr<pzconnection::Connection> connection_;
  int sent_ = 0;  // the loop thread, after Go

  std::mutex mutex_;
  std::condition_variable changed_;
  bool up_ = false;      // guarded by mutex_
  bool done_ = false;    // guarded by mutex_
  bool failed_ = false;  // guarded by mutex_
};

bool MeasureThroughput(const Site& site, LivePlugin& agent, int customers,
                       int rounds, Throughput* result) {
  std::atomic<int> agent_events{0};
  agent.SetHook([&](uint32_t id, const QueueRecord&) {
    if (id != QUEUE_EVENT_STATUS) agent_events.fetch_add(1);
  });
  std::vector<std::unique_ptr<LoopCustomer>> loops;
  for (int i = 0; i < customers; ++i) {
    loops.push_back(std::make_unique<LoopCustomer>(
        ClientOf(site, "c" + std::to_string(i)).client, site.component,
        rounds));
    if (!loops.back()->Connect()) {
      std::fprintf(stderr, "pzqueue-live-bench: customer %d did not log in\n",
                   i);
      return false;
    }
  }
  // Let the presences settle before the clock starts.
  std::this_thread::sleep_for(milliseconds(500));
  const double service_before = CpuSeconds(site.service);
  const double servers_before = CpuSecondsOf(site.servers);
  const double bench_before = CpuSeconds(getpid());
  const std::optional<CommitCounts> commits_before =
      ReadCommits(site.status_url);
  const auto start = Clock::now();
  for (auto& loop : loops) loop->Go();
  bool ok = true;
  for (auto& loop : loops) ok = loop->WaitDone() && ok;
  const auto end = Clock::now();
  if (const std::optional<CommitCounts> commits_after =
          ReadCommits(site.status_url);
      commits_before && commits_after) {
    result->commits = commits_after->count - commits_before->count;
    result->commit_seconds = commits_after->seconds - commits_before->seconds;
  }
  result->customers = customers;
  result->seconds = std::chrono::duration<double>(end - start).count();
  result->service_cpu = CpuSeconds(site.service) - service_before;
  result->servers_cpu = CpuSecondsOf(site.servers) - servers_before;
  result->bench_cpu = CpuSeconds(getpid()) - bench_before;
  for (auto& loop : loops) result->operations += loop->operations();
  for (auto& loop : loops) loop->Stop();
  agent.SetHook(nullptr);
  if (!ok) std::fprintf(stderr, "pzqueue-live-bench: a request failed\n");
  return ok;
}

// ---- 3. Snapshot -------------------------------------------------------

struct Snapshot {
  int waiting = 0;
  double online_ms = 0;    // Start to online (login, presence)
  double complete_ms = 0;  // online to the last 1251
};

// Restarts the service with `waiting` customers in "support", written
// straight into the stopped service's database.
bool FillQueue(pztest::LiveSystem& system, int waiting) {
  system.KillService();
  std::string error;
  {
    std::unique_ptr<pzservice::SqliteStore> store =
        pzservice::SqliteStore::Open(system.database(), &error);
    if (store == nullptr) {
      std::fprintf(stderr, "pzqueue-live-bench: %s\n", error.c_str());
      return false;
    }
    const int64_t now_ms =
        std::chrono::duration_cast<milliseconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::vector<pzservice::Change> changes;
    for (int i = 0; i < waiting; ++i) {
      pzservice::WaitingRow row;
      row.client = "w" + std::to_string(i) + "@" + system.domain();
      row.channel = "support";
      row.name = "Waiting " + std::to_string(i);
      row.joined = now_ms;
      row.seq = 1000000 + i;
      changes.push_back(row);
    }
    if (store->Commit(changes, &error) != pzservice::StoreStatus::kOk) {
      std::fprintf(stderr, "pzqueue-live-bench: %s\n", error.c_str());
      return false;
    }
  }
  if (!system.StartService(&error)) {
    std::fprintf(stderr, "pzqueue-live-bench: %s\n", error.c_str());
    return false;
  }
  return true;
}

bool MeasureSnapshot(pztest::LiveSystem& system, int waiting,
                     Snapshot* result) {
  if (!FillQueue(system, waiting)) return false;
  LivePlugin agent;
  std::mutex mutex;
  std::condition_variable changed;
  int added = 0;
  int64_t last_at = 0;
  agent.SetHook([&](uint32_t id, const QueueRecord&) {
    if (id != QUEUE_EVENT_ITEM_ADDED) return;
    std::lock_guard<std::mutex> lock(mutex);
    ++added;
    last_at = NowNs();
    changed.notify_all();
  });
  pzlive::LiveOptions options = ClientOf(SiteOf(system), "agent2");
  const int64_t started = NowNs();
  if (!agent.Start(options)) return false;
  {
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, std::chrono::minutes(2),
                          [&] { return added >= waiting; })) {
      std::fprintf(stderr, "pzqueue-live-bench: the snapshot had %d of %d\n",
                   added, waiting);
      return false;
    }
  }
  result->waiting = waiting;
  result->online_ms = Micros(agent.online_at() - started) / 1000;
  result->complete_ms = Micros(last_at - agent.online_at()) / 1000;
  agent.SetHook(nullptr);
  return true;
}

// ---- 3b. The same snapshot into pzqueue-host ---------------------------

// A pzqueue-host logged in as `user`, or null with the reason told.
std::unique_ptr<pztest::HostProgram> StartHost(pztest::LiveSystem& system,
                                               const std::string& user) {
  pztest::HostProgram::Options options;
  options.user = user;
  std::string error;
  auto host = system.StartHost(options, &error);
  if (host == nullptr) {
    std::fprintf(stderr, "pzqueue-live-bench: %s\n", error.c_str());
  }
  return host;
}

struct HostSnapshot {
  double complete_ms = 0;  // the "connected" line to the last 1251 line
  // CPU seconds from the host's start to then.
  double host_cpu = 0;
  double service_cpu = 0;
  double server_cpu = 0;
};

// A pzqueue-host logged in as an agent of "support" while the service holds
// `waiting` customers there: the plug-in's list and the host's own consumer
// together, as a host sees them. Its list is complete at the 1251 line with
// the count `waiting`.
bool MeasureHostSnapshot(pztest::LiveSystem& system, int waiting,
                         HostSnapshot* result) {
  const pid_t service = system.service_pid();
  const pid_t server = system.prosody().pid();
  const double service_before = CpuSeconds(service);
  const double server_before = CpuSeconds(server);
  auto host = StartHost(system, "agent");
  if (host == nullptr) return false;
  const pztest::OutputLines& out = host->output();
  const std::string last = ",\"count\":" + std::to_string(waiting) + "}";
  auto connected = out.WaitForLine(
      0,
      [](const std::string& line) {
        return line.rfind("{\"connected\":", 0) == 0;
      },
      kWait);
  auto complete = out.WaitForLine(
      connected.value_or(0),
      [&](const std::string& line) {
        return line.rfind("{\"event\":1251,", 0) == 0 &&
               line.size() > last.size() &&
               line.compare(line.size() - last.size(), last.size(), last) == 0;
      },
      std::chrono::minutes(5));
  if (!connected || !complete) {
    std::fprintf(stderr,
                 "pzqueue-live-bench: pzqueue-host's list was not complete "
                 "(%zu lines)\n",
                 out.size());
    return false;
  }
  result->host_cpu = CpuSeconds(host->pid());
  result->service_cpu = CpuSeconds(service) - service_before;
  result->server_cpu = CpuSeconds(server) - server_before;
  const std::vector<pztest::OutputLine> lines = out.Lines();
  result->complete_ms =
      std::chrono::duration<double, std::milli>(lines[*complete].arrived -
                                                lines[*connected].arrived)
          .count();
  return true;
}

// ---- 4. Idle cost ------------------------------------------------------

struct Idle {
  double cpu_percent = 0;
  double wakeups_per_second = 0;
  int threads = 0;
};

bool MeasureIdle(pztest::LiveSystem& system, int idle_seconds, Idle* result) {
  auto host = StartHost(system, "idle");
  if (host == nullptr) return false;
  // What the start-up left to do settles first.
  std::this_thread::sleep_for(seconds(1));
  const ThreadTotals before = TotalsOf(host->pid());
  const auto start = Clock::now();
  std::this_thread::sleep_for(seconds(idle_seconds));
  const ThreadTotals after = TotalsOf(host->pid());
  const double elapsed =
      std::chrono::duration<double>(Clock::now() - start).count();
  result->cpu_percent =
      100.0 * (after.cpu_seconds - before.cpu_seconds) / elapsed;
  result->wakeups_per_second =
      static_cast<double>(after.switches - before.switches) / elapsed;
  result->threads = after.threads;
  return true;
}

struct Settings {
  int joins = 1000;
  int customers = 100;
  int rounds = 50;
  int waiting = 10000;
  int idle_seconds = 10;
  bool snapshot_only = false;
  bool cluster = false;
};

// The accounts, channels and service settings of either setup.
std::vector<std::string> UsersOf(const Settings& settings) {
  std::vector<std::string> users = {"agent", "agent2", "solo", "pinger",
                                    "idle"};
  for (int i = 0; i < settings.customers; ++i) {
    users.push_back("c" + std::to_string(i));
  }
  return users;
}
std::vector<pztest::ChannelConfig> ChannelsOf(const Settings& settings) {
  return {{"support",
           {"agent", "agent2"},
           static_cast<size_t>(settings.waiting + 1000)}};
}
pztest::Json ServiceSettingsOf() {
  return {{"grace_seconds", 86400},
          {"rate_limit", {{"per_second", 1e6}, {"burst", 1e6}}}};
}

// 1 and 2 on `site`, with the agent logged in there.
bool MeasureJoins(const Site& site, const Settings& settings, Latency* latency,
                  Throughput* throughput) {
  LivePlugin agent;
  if (!agent.Start(ClientOf(site, "agent"))) {
    std::fprintf(stderr, "pzqueue-live-bench: the agent did not log in\n");
    return false;
  }
  std::fprintf(stderr, "pzqueue-live-bench: 1. latency, %d joins...\n",
               settings.joins);
  bool ok = MeasureLatency(site, agent, settings.joins, latency);
  std::fprintf(stderr,
               "pzqueue-live-bench: 2. throughput, %d customers x %d "
               "rounds...\n",
               settings.customers, settings.rounds);
  return MeasureThroughput(site, agent, settings.customers, settings.rounds,
                           throughput) &&
         ok;
}

void PrintJoins(const Site& site, const Latency& latency,
                const Throughput& throughput) {
  std::printf("1. latency over %zu joins (after 20 warm-up rounds)\n",
              latency.join_us.size());
  const auto print = [](const char* what, const std::vector<double>& us) {
    std::printf("   %-30s p50 %8.1f us   p90 %8.1f us   p99 %8.1f us\n", what,
                Percentile(us, 0.5), Percentile(us, 0.9), Percentile(us, 0.99));
  };
  print("RequestQueue -> agent's 1251", latency.join_us);
  print("RequestQueue -> its reply", latency.reply_us);
  print("floor: ping to the component", latency.ping_us);
  const double floor = Percentile(latency.ping_us, 0.5);
  std::printf("   p50 ratio to the floor         %.2f\n",
              floor > 0 ? Percentile(latency.join_us, 0.5) / floor : 0);
  std::printf("\n2. throughput, one agent, %d customers, %d operations\n",
              throughput.customers, throughput.operations);
  const double s = throughput.seconds > 0 ? throughput.seconds : 1;
  std::printf("   %.0f joins+leaves/s over %.2f s\n", throughput.operations / s,
              throughput.seconds);
  std::printf(
      "   CPU: service %.0f%%, %s %.0f%%, this process (agent "
      "plug-in and the %d clients) %.0f%% of one core\n",
      100 * throughput.service_cpu / s, site.servers_name.c_str(),
      100 * throughput.servers_cpu / s, throughput.customers,
      100 * throughput.bench_cpu / s);
  std::printf("   service CPU per join or leave %.1f us\n",
              throughput.operations > 0
                  ? 1e6 * throughput.service_cpu / throughput.operations
                  : 0.0);
  if (throughput.commits && *throughput.commits > 0) {
    std::printf(
        "   service commits %.0f/s, %.2f joins+leaves a commit, %.2f ms a "
        "commit\n",
        *throughput.commits / s, throughput.operations / *throughput.commits,
        1e3 * throughput.commit_seconds / *throughput.commits);
  }
}

// 1 and 2 on the cluster: service 0 holds the lease on node 0, service 1
// stands by on node 1, the agent and the customers are on node 1.
int RunCluster(const Settings& settings) {
  pztest::ClusterOptions options;
  options.programs = {Beside("pzqueue-host"), Beside("pzqueue-service")};
  options.users = UsersOf(settings);
  options.channels = ChannelsOf(settings);
  options.service_settings = ServiceSettingsOf();
  options.service_settings["http"] = {{"listen", "127.0.0.1:0"}};
  std::fprintf(stderr,
               "pzqueue-live-bench: setting up the ejabberd cluster, "
               "PostgreSQL, %zu accounts and the services...\n",
               options.users.size());
  std::string error;
  auto system = pztest::ClusterSystem::Start(options, &error);
  if (system == nullptr || !system->StartService(0, &error) ||
      !system->StartService(1, &error)) {
    std::fprintf(stderr, "pzqueue-live-bench: %s\n", error.c_str());
    return 1;
  }
  pztest::ServiceProgram& active = system->service(0);
  const std::string told = "status page at ";
  if (!active.WaitForLog("took the lease") ||
      !active.WaitForLog("connected as ") || !active.WaitForLog(told)) {
    std::fprintf(stderr,
                 "pzqueue-live-bench: service 0 is not the connected lease "
                 "holder: %s\n",
                 active.Log().c_str());
    return 1;
  }
  Site site = SiteOf(*system);
  const std::string log = active.Log();
  const size_t at = log.find(told) + told.size();
  site.status_url = log.substr(at, log.find('\n', at) - at);
  if (site.status_url.empty() || site.status_url.back() != '/') {
    std::fprintf(stderr, "pzqueue-live-bench: no status page address in: %s\n",
                 log.c_str());
    return 1;
  }

  Latency latency;
  Throughput throughput;
  const bool ok = MeasureJoins(site, settings, &latency, &throughput);
  std::printf(
      "two ejabberd nodes in a cluster over loopback; service 0 on node 0 "
      "with the lease (PostgreSQL 15, group commit), service 1 standing by; "
      "the agent (the plug-in on a live WireHub) and the customers on "
      "node 1\n\n");
  PrintJoins(site, latency, throughput);
  return ok ? 0 : 1;
}

int RunSingle(const Settings& settings) {
  pztest::SystemOptions options;
  options.programs = {Beside("pzqueue-host"), Beside("pzqueue-service")};
  options.users = UsersOf(settings);
  options.channels = ChannelsOf(settings);
  options.service_settings = ServiceSettingsOf();
  std::fprintf(stderr,
               "pzqueue-live-bench: setting up %s, %zu accounts "
               "and the service...\n",
               pztest::ServerKind().c_str(), options.users.size());
  std::string error;
  auto system = pztest::LiveSystem::Start(options, &error);
  if (system == nullptr) {
    std::fprintf(stderr, "pzqueue-live-bench: %s\n", error.c_str());
    return 1;
  }
  const Site site = SiteOf(*system);

  bool ok = true;
  Latency latency;
  Throughput throughput;
  if (!settings.snapshot_only) {
    ok = MeasureJoins(site, settings, &latency, &throughput) && ok;
  }
  std::fprintf(stderr, "pzqueue-live-bench: 3. snapshot of %d...\n",
               settings.waiting);
  Snapshot snapshot;
  ok = MeasureSnapshot(*system, settings.waiting, &snapshot) && ok;
  std::fprintf(stderr, "pzqueue-live-bench: 3b. into pzqueue-host...\n");
  HostSnapshot host_snapshot;
  ok = MeasureHostSnapshot(*system, settings.waiting, &host_snapshot) && ok;
  Idle idle;
  if (!settings.snapshot_only) {
    std::fprintf(stderr, "pzqueue-live-bench: 4. idle for %d s...\n",
                 settings.idle_seconds);
    ok = MeasureIdle(*system, settings.idle_seconds, &idle) && ok;
  }

  std::printf(
      "%s over loopback, SQLite, nagle off; agent = the plug-in on a "
      "live WireHub\n\n",
      site.servers_name.c_str());
  PrintJoins(site, latency, throughput);
  std::printf("\n3. snapshot of %d waiting\n", snapshot.waiting);
  std::printf("   start to online %.1f ms; online to the last 1251 %.1f ms\n",
              snapshot.online_ms, snapshot.complete_ms);
  std::printf("   into pzqueue-host: connected to the last 1251 %.1f ms\n",
              host_snapshot.complete_ms);
  std::printf(
      "   CPU from its start: host %.2f s, service %.2f s, %s "
      "%.2f s\n",
      host_snapshot.host_cpu, host_snapshot.service_cpu,
      site.servers_name.c_str(), host_snapshot.server_cpu);
  if (!settings.snapshot_only) {
    std::printf("\n4. idle, connected pzqueue-host (%d threads) over %d s\n",
                idle.threads, settings.idle_seconds);
    std::printf("   CPU %.4f%% of one core, %.1f context switches/s\n",
                idle.cpu_percent, idle.wakeups_per_second);
  }
  return ok ? 0 : 1;
}

}  // namespace

static int Main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--customer") {
    return RunCustomer(argc, argv);
  }
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--cluster") {
      settings.cluster = true;
      continue;
    }
    if (i + 1 == argc) break;
    const std::string value = argv[++i];
    if (arg == "--only") settings.snapshot_only = value == "snapshot";
    if (arg == "--joins") settings.joins = std::atoi(value.c_str());
    if (arg == "--customers") settings.customers = std::atoi(value.c_str());
    if (arg == "--rounds") settings.rounds = std::atoi(value.c_str());
    if (arg == "--waiting") settings.waiting = std::atoi(value.c_str());
    if (arg == "--idle-seconds") {
      settings.idle_seconds = std::atoi(value.c_str());
    }
  }
  return settings.cluster ? RunCluster(settings) : RunSingle(settings);
}

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pzqueue-live-bench: %s\n", e.what());
    return 1;
  }
}
