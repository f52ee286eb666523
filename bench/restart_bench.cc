// pzqueue-service's restart with many waiting: the time and memory of
// the store's Load plus QueueLogic::Load, as the service does them at
// start-up or when it takes the lease.
//
//   pzservice_restart_bench N [FOLDER] [--resync]
//   pzservice_restart_bench N --postgres
//   pzservice_restart_bench N --live [ROUNDS]
//
// By default the state is loaded as the service does it (QueueLogic::Restore,
// the rows moved in); --resync uses QueueLogic::Load, which also builds the
// resync's pushes.
//
// Makes (once, in a child process, so that its memory is not counted) a
// database in FOLDER (default: the temp folder) with N waiting in four
// channels, two agent resources online that were shown every customer, and
// every tenth customer online; then loads it and prints the seconds of each
// step, the peak RSS and the RSS the loaded state keeps.
//
// --postgres does the same on a PostgreSQL of its own (the tests'
// PostgresServer): what a standby loads when it takes the lease.
//
// --live times the real pzqueue-service (beside this program) instead:
// with such a database, against a Prosody started as the live tests start
// it, from its exec to its component session being up, ROUNDS times
// (default 3), with its peak and current RSS at that moment.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/dynamic_library.h"
#include "service/database/store.h"
#include "service/logic/queue_logic.h"
#include "testing/live_system.h"
#include "testing/postgres_server.h"

namespace {

using pzservice::Change;
using pzservice::Millis;

constexpr Millis kT0 = 1714566896000;
constexpr int kChannels = 4;
constexpr size_t kMaxWaiting = size_t{10} * 1000 * 1000;
const char* const kAgentResources[] = {"desk", "phone"};

pzservice::LogicSettings Settings() {
  pzservice::LogicSettings settings;
  settings.component_jid = "queue.example.com";
  for (int c = 0; c < kChannels; ++c) {
    auto& channel = settings.channels["channel" + std::to_string(c)];
    channel.agents = {"agent@example.com"};
    channel.max_waiting = kMaxWaiting;
  }
  return settings;
}

std::string Client(int64_t i, const std::string& domain) {
  return "customer" + std::to_string(i) + "@" + domain;
}

// The store that `options` names, holding the lease; null when not.
std::unique_ptr<pzservice::Store> OpenHeld(
    const pzservice::StoreOptions& options) {
  std::string error;
  std::unique_ptr<pzservice::Store> store =
      pzservice::OpenStore(options, &error);
  pzservice::LeaseGrant grant;
  if (store != nullptr &&
      store->TryTakeLease(&grant, &error) != pzservice::StoreStatus::kOk) {
    store.reset();
  }
  if (store == nullptr) std::fprintf(stderr, "%s\n", error.c_str());
  return store;
}

// The database of N waiting that `options` names, the agent being
// agent@`domain`.
bool Build(const pzservice::StoreOptions& options, int64_t waiting,
           const std::string& domain) {
  std::string error;
  std::unique_ptr<pzservice::Store> store = OpenHeld(options);
  if (store == nullptr) return false;
  std::vector<Change> changes;
  auto flush = [&] {
    bool ok = store->Commit(changes, &error) == pzservice::StoreStatus::kOk;
    changes.clear();
    if (!ok) std::fprintf(stderr, "%s\n", error.c_str());
    return ok;
  };
  const std::string agent = "agent@" + domain + "/";
  for (const char* resource : kAgentResources) {
    changes.push_back(pzservice::ResourceRow{agent + resource, "Agent"});
  }
  for (int64_t i = 0; i < waiting; ++i) {
    std::string client = Client(i, domain);
    std::string channel = "channel" + std::to_string(i % kChannels);
    int64_t seq = i + 1;
    changes.push_back(pzservice::WaitingRow{
        client, channel, "Customer " + std::to_string(i), kT0 + i, seq, 0});
    for (const char* resource : kAgentResources) {
      changes.push_back(pzservice::ShownRow{agent + resource, client, channel,
                                            seq, false, 0});
    }
    if (i % 10 == 0) {
      changes.push_back(pzservice::ResourceRow{client + "/desktop", ""});
    }
    if (changes.size() >= 300000 && !flush()) return false;
  }
  for (int c = 0; c < kChannels; ++c) {
    changes.push_back(
        pzservice::EstimateRow{"channel" + std::to_string(c), 60000.0, 10});
  }
  return flush();
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since)
      .count();
}

double PeakMb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KB on Linux
}

// Builds the database that `options` names in a child process, so that
// the memory of building it is not this process's.
bool BuildApart(const pzservice::StoreOptions& options, int64_t waiting,
                const std::string& domain) {
  std::printf("building %s ...\n", options.database.c_str());
  std::fflush(stdout);
  pid_t child = fork();
  if (child == 0) _exit(Build(options, waiting, domain) ? 0 : 1);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string Beside(const std::string& name) {
  return pzplatform::ExecutableDirectory() + name;
}

// A "VmHWM:" or "VmRSS:" figure of process `pid`, in MB.
double StatusMb(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, key.size(), key) == 0) {
      return std::atof(line.c_str() + key.size()) / 1024.0;  // kB
    }
  }
  return 0;
}

int RunLive(int64_t waiting, int rounds) {
  pztest::SystemOptions options;
  options.programs = {Beside("pzqueue-host"), Beside("pzqueue-service")};
  options.users = {"agent"};
  for (int c = 0; c < kChannels; ++c) {
    options.channels.push_back(
        {"channel" + std::to_string(c), {"agent"}, kMaxWaiting});
  }
  std::string error;
  auto system = pztest::LiveSystem::Start(options, &error);
  if (system == nullptr) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  system->KillService();
  const std::string path = system->database();
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(path + suffix);
  }
  pzservice::StoreOptions store;
  store.database = path;
  if (!BuildApart(store, waiting, system->domain())) return 1;
  for (int round = 0; round < rounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    if (!system->StartService(&error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    double connected_s = Seconds(start);
    pid_t pid = system->service_pid();
    std::printf(
        "waiting %lld, live: exec to connected %.3f s; service peak RSS %.0f "
        "MB, RSS %.0f MB at that time\n",
        static_cast<long long>(waiting), connected_s, StatusMb(pid, "VmHWM:"),
        StatusMb(pid, "VmRSS:"));
    std::fflush(stdout);
    system->KillService();
  }
  return 0;
}

double CurrentMb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) *
         static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

}  // namespace

static int Main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s N [FOLDER] [--resync]\n"
                 "       %s N --live [ROUNDS]\n",
                 argv[0], argv[0]);
    return 2;
  }
  const int64_t waiting = std::atoll(argv[1]);
  if (argc > 2 && std::string(argv[2]) == "--live") {
    return RunLive(waiting, argc > 3 ? std::atoi(argv[3]) : 3);
  }
  const bool resync = argc > 3 && std::string(argv[3]) == "--resync";
  const bool postgres = argc > 2 && std::string(argv[2]) == "--postgres";
  std::string error;
  pzservice::StoreOptions options;
  std::unique_ptr<pztest::PostgresServer> server;
  if (postgres) {
    server = pztest::PostgresServer::Start({}, &error);
    if (server == nullptr) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    options.database = server->uri();
    options.password = server->password();
    // Building is one holder's long run of commits without renewals.
    options.lease_ms = 600000;
    if (!BuildApart(options, waiting, "example.com")) return 1;
  } else {
    std::filesystem::path folder = argc > 2
                                       ? std::filesystem::path(argv[2])
                                       : std::filesystem::temp_directory_path();
    options.database =
        (folder / ("pzservice_restart_" + std::to_string(waiting) + ".sqlite3"))
            .string();
    if (!std::filesystem::exists(options.database) &&
        !BuildApart(options, waiting, "example.com")) {
      return 1;
    }
  }
  std::unique_ptr<pzservice::Store> store = OpenHeld(options);
  if (store == nullptr) return 1;
  pzservice::QueueLogic logic(Settings());
  double before = CurrentMb();
  auto start = std::chrono::steady_clock::now();
  double store_s = 0;
  double logic_s = 0;
  size_t changes = 0;
  {
    pzservice::PersistedState state;
    if (!store->Load(&state, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    store_s = Seconds(start);
    auto logic_start = std::chrono::steady_clock::now();
    pzservice::Output out =
        resync ? logic.Load(std::move(state), kT0 + waiting)
               : logic.Restore(std::move(state), kT0 + waiting);
    logic_s = Seconds(logic_start);
    changes = out.changes.size();
    if (store->Commit(out.changes, &error) != pzservice::StoreStatus::kOk) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
  }
  double total_s = Seconds(start);
  double peak = PeakMb();
  malloc_trim(0);
  double steady = CurrentMb();
  std::printf(
      "waiting %lld%s: %s Load %.3f s, QueueLogic %.3f s, total with "
      "commit %.3f s; %zu changes; peak RSS %.0f MB, kept %.0f MB (%.0f MB "
      "before), peak/kept %.2f\n",
      static_cast<long long>(logic.WaitingCount()), resync ? " (resync)" : "",
      postgres ? "PostgreSQL" : "SQLite", store_s, logic_s, total_s, changes,
      peak, steady, before, peak / steady);
  // The teardown of the loaded state is not measured, and takes a while;
  // the server, if any, is stopped by its pid first.
  std::fflush(stdout);
  store.reset();
  server.reset();
  _exit(0);
}

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pzservice_restart_bench: %s\n", e.what());
    return 1;
  }
}
