// pzqueue-live-demo: the whole system on loopback, for people to watch.
//
// Starts a Prosody of its own (an ejabberd under
// PZQUEUE_TEST_SERVER=ejabberd) and pzqueue-service as its component, then
// three host programs in live mode, each running the built plug-in: the
// agent alice and the customers carol and dave. They play a short story;
// afterwards one timeline, merged from what each side printed as it
// happened, shows it all. Everything is stopped at the end.
//
// With --cluster: two ejabberd nodes in a cluster, one PostgreSQL and two
// services, each connected to its own node; the one that holds the lease
// and its node are killed mid-story, and the timeline shows the other take
// over (scripts/run-cluster.sh).
//
//   pzqueue-live-demo [--cluster] [--host PATH] [--service PATH]
//   pzqueue-live-demo --help | --version
//
// By default the programs are the ones beside this one. Exit status 0 when
// the story ran as told (or after --help or --version), 1 otherwise (the
// timeline says where it stopped), 2 for a bad command line.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/cluster_system.h"
#include "testing/live_system.h"
#include "testing/timeline.h"
#include "version/version.h"

namespace {

using pztest::HostProgram;
using pztest::Json;
using pztest::LiveSystem;
using Clock = std::chrono::steady_clock;

// The story's driver: starts host programs, sends their commands and
// waits for what they must see, each step a line of the timeline.
class Demo {
 public:
  // Starts a host program; `agent` on the agent's node.
  using HostStarter = std::function<std::unique_ptr<HostProgram>(
      const HostProgram::Options& options, bool agent, std::string* error)>;
  using QueueReader =
      std::function<bool(std::vector<pztest::ListEntry>*, std::string*)>;

  Demo(std::string domain, std::string component, HostStarter start_host,
       QueueReader queues)
      : domain_(std::move(domain)),
        component_(std::move(component)),
        start_host_(std::move(start_host)),
        queues_(std::move(queues)) {}

  // The demo keeps the host until it ends. Agents name the service;
  // customers find it by discovery.
  HostProgram* Host(const std::string& user, const std::string& nick,
                    bool agent, bool discover) {
    HostProgram::Options options;
    options.user = user;
    options.nick = nick;
    options.resource = agent ? "desk" : "";
    options.discover = discover;
    Note(user, "> start   (pzqueue-host --connect " + user + "@" + domain_ +
                   (discover ? std::string(" (service found by discovery)")
                             : " --service " + component_) +
                   ")");
    std::string error;
    std::unique_ptr<HostProgram> host = start_host_(options, agent, &error);
    if (host == nullptr) {
      Fail(error);
      return nullptr;
    }
    Say(*host, agent ? "mode 1" : "mode 0");
    hosts_.push_back({user, std::move(host)});
    return hosts_.back().second.get();
  }

  // Sends a command, as a line of the timeline.
  void Say(HostProgram& host, const std::string& command) {
    Note(host.name().substr(0, host.name().find('/')), "> " + command);
    host.Command(command);
  }

  // Waits for what `host` must see; false (and noted) when it does not.
  bool See(HostProgram& host, const std::function<bool(const Json&)>& what,
           const std::string& description,
           std::chrono::milliseconds timeout = pztest::kEventWait) {
    if (host.Expect(what, timeout)) return true;
    Fail(host.bare_jid() + " did not see " + description);
    return false;
  }

  // The service's queues as --print-queues gives them, as a line.
  void Queues() {
    std::vector<pztest::ListEntry> entries;
    std::string error;
    if (!queues_(&entries, &error)) {
      Fail(error);
      return;
    }
    std::string said = "--print-queues:";
    if (entries.empty()) said += " nobody waits";
    for (const auto& entry : entries) {
      said +=
          " " + entry.group + ":" + entry.client + " \"" + entry.name + "\"";
    }
    Note("service", said);
  }

  void Note(const std::string& side, const std::string& text) {
    timeline_.Note(side, text);
  }
  void Fail(const std::string& why) {
    ok_ = false;
    Note("demo", "FAILED: " + why);
  }
  bool ok() const { return ok_; }
  pztest::Timeline& timeline() { return timeline_; }

  // Everything, merged by the time it arrived.
  void Print() {
    for (const auto& [side, host] : hosts_) {
      timeline_.AddHost(side, host->output());
    }
    timeline_.Print();
  }

 private:
  const std::string domain_;
  const std::string component_;
  const HostStarter start_host_;
  const QueueReader queues_;
  pztest::Timeline timeline_;
  std::vector<std::pair<std::string, std::unique_ptr<HostProgram>>> hosts_;
  bool ok_ = true;
};

std::function<bool(const Json&)> Event(int code, const std::string& key,
                                       const std::string& value) {
  return [=](const Json& line) {
    return line.contains("event") && line["event"] == code &&
           line.contains(key) && line[key] == value;
  };
}

bool Has(const Json& line, const char* key) { return line.contains(key); }

// `customer` joins "support": it is put on hold and `agent` sees it
// added. False (and noted) when either does not come.
bool Join(Demo& demo, HostProgram& customer, HostProgram& agent) {
  demo.Say(customer, "request \"support\"");
  return demo.See(customer, Event(1250, "client", "hold"), "a hold status") &&
         demo.See(agent, Event(1251, "client", customer.bare_jid()),
                  customer.name() + " join");
}

// The story: two customers join, the agent acks the first, the second
// leaves.
void PlayStory(LiveSystem& system, Demo& demo) {
  HostProgram* alice = demo.Host("alice", "Alice", /*agent=*/true, false);
  HostProgram* carol = demo.Host("carol", "Carol", /*agent=*/false, true);
  HostProgram* dave = demo.Host("dave", "Dave", /*agent=*/false, true);
  if (!alice || !carol || !dave) return;
  const std::string carol_jid = system.Jid("carol");
  const std::string dave_jid = system.Jid("dave");
  demo.Queues();

  if (!Join(demo, *carol, *alice)) return;
  if (!Join(demo, *dave, *alice)) return;
  demo.Queues();
  demo.Say(*alice, "list");
  if (!demo.See(
          *alice, [](const Json& l) { return Has(l, "entries"); },
          "its list")) {
    return;
  }

  demo.Say(*alice, "ack \"" + carol_jid + "\"");
  if (!demo.See(*carol, Event(1250, "client", "ack"), "the ack") ||
      !demo.See(*alice, Event(1253, "client", carol_jid), "carol leave") ||
      !demo.See(*dave, Event(1250, "client", "hold"), "its new position")) {
    return;
  }
  demo.Say(*dave, "cancel \"support\"");
  if (!demo.See(*dave, Event(1250, "client", "none"), "the none status") ||
      !demo.See(*alice, Event(1253, "client", dave_jid), "dave leave")) {
    return;
  }
  demo.Queues();
  demo.Say(*alice, "list");
  demo.See(
      *alice, [](const Json& l) { return Has(l, "entries"); }, "its list");
  for (HostProgram* host : {alice, carol, dave}) {
    demo.Note(host->name().substr(0, host->name().find('/')),
              "> (end of input)");
    if (host->Finish() != 0) demo.Fail(host->bare_jid() + " did not end well");
  }
}

// Prints the timeline, keeps the folder of a story that did not go as
// told, stops everything and says so; the exit status.
template <typename System>
int Finish(Demo& demo, std::unique_ptr<System> system) {
  demo.Print();
  if (!demo.ok()) {
    system->KeepFolder();
    std::fprintf(stderr,
                 "pzqueue-live-demo: the story did not go as told; "
                 "the logs are in %s\n",
                 system->folder().c_str());
  }
  system.reset();
  std::fprintf(stderr, "pzqueue-live-demo: everything is stopped\n");
  return demo.ok() ? 0 : 1;
}

// The cluster's story: two instances share the database, the first holds
// the lease; carol and dave wait; the active instance and its node are
// killed mid-story; the standby takes over through the other node, erin
// joins behind carol, and alice acks carol.
void PlayClusterStory(pztest::ClusterSystem& system, Demo& demo) {
  std::string error;
  demo.Note("demo", "> start service0 (connects to node0 only)");
  if (!system.StartService(0, &error) ||
      !system.service(0).WaitForLog("connected as")) {
    return demo.Fail("service0 did not connect: " + error);
  }
  demo.Note("demo", "> start service1 (connects to node1 only)");
  if (!system.StartService(1, &error)) return demo.Fail(error);
  HostProgram* alice = demo.Host("alice", "Alice", /*agent=*/true, false);
  HostProgram* carol = demo.Host("carol", "Carol", /*agent=*/false, false);
  HostProgram* dave = demo.Host("dave", "Dave", /*agent=*/false, false);
  if (!alice || !carol || !dave) return;
  const std::string carol_jid = system.Jid("carol");
  if (!Join(demo, *carol, *alice)) return;
  if (!Join(demo, *dave, *alice)) return;
  demo.Queues();
  demo.Note("demo", "> kill -9 service0 and node0 (dave's node)");
  system.service(0).process().Kill();
  system.cluster().Kill(0);
  if (!system.service(1).WaitForLog("connected as", pztest::kConvergeWait)) {
    return demo.Fail("service1 did not take over");
  }
  // Until node1 drops the dead node's route, a request may still go there.
  if (!system.cluster().WaitForRouteCount(1, system.component(), 1,
                                          pztest::kConvergeWait)) {
    return demo.Fail("node1 kept the dead node's route");
  }
  demo.Note("demo",
            "node1 routes " + system.component() + " to service1 alone");
  HostProgram* erin = demo.Host("erin", "Erin", /*agent=*/false, false);
  if (erin == nullptr) return;
  if (!Join(demo, *erin, *alice)) return;
  demo.Say(*alice, "ack \"" + carol_jid + "\"");
  if (!demo.See(*carol, Event(1250, "client", "ack"), "the ack") ||
      !demo.See(*alice, Event(1253, "client", carol_jid), "carol leave")) {
    return;
  }
  // Dave's node is gone without a word from him: liveness and grace.
  if (!demo.See(*alice, Event(1253, "client", system.Jid("dave")),
                "dave leave after the liveness check and the grace period",
                pztest::kConvergeWait)) {
    return;
  }
  demo.Queues();
  demo.Say(*alice, "list");
  demo.See(
      *alice, [](const Json& l) { return Has(l, "entries"); }, "its list");
}

int RunCluster(const pztest::Programs& programs) {
  pztest::ClusterOptions options;
  options.programs = programs;
  options.users = {"alice", "carol", "dave", "erin"};
  options.channels = {{"support", {"alice"}}};
  options.service_settings = {{"position_update_seconds", 1},
                              {"liveness_seconds", 2},
                              {"grace_seconds", 2}};
  std::fprintf(stderr,
               "pzqueue-live-demo: starting two ejabberd nodes in a cluster "
               "and PostgreSQL on 127.0.0.1...\n");
  std::string error;
  std::unique_ptr<pztest::ClusterSystem> system =
      pztest::ClusterSystem::Start(options, &error);
  if (system == nullptr) {
    std::fprintf(stderr, "pzqueue-live-demo: %s\n", error.c_str());
    return 1;
  }
  std::fprintf(stderr,
               "pzqueue-live-demo: node0 at 127.0.0.1:%u, node1 at "
               "127.0.0.1:%u, PostgreSQL at %s; playing the story...\n",
               system->cluster().client_port(0),
               system->cluster().client_port(1),
               system->postgres().uri().c_str());
  // alice on node1 throughout; carol on node1, dave on node0.
  std::map<std::string, size_t> nodes = {
      {"alice", 1}, {"carol", 1}, {"dave", 0}, {"erin", 1}};
  Demo demo(
      system->domain(), system->component(),
      [&](const HostProgram::Options& host, bool, std::string* why) {
        return system->StartHost(nodes[host.user], host, why);
      },
      [&](std::vector<pztest::ListEntry>* entries, std::string* why) {
        return system->PrintQueues(entries, why);
      });
  PlayClusterStory(*system, demo);
  for (size_t i = 0; i < pztest::ClusterSystem::kInstances; ++i) {
    demo.timeline().AddServiceLog("service" + std::to_string(i),
                                  system->service(i).log_path());
  }
  return Finish(demo, std::move(system));
}

constexpr char kUsage[] =
    "usage: pzqueue-live-demo [--cluster] [--host PATH] [--service PATH]\n"
    "       pzqueue-live-demo --help | --version\n"
    "  --host PATH     the pzqueue-host to run (default: the one beside this)\n"
    "  --service PATH  the pzqueue-service to run (default: the one beside\n"
    "                  this)\n"
    "  --cluster       two ejabberd nodes in a cluster, PostgreSQL and two\n"
    "                  services; the active one and its node are killed\n"
    "                  mid-story\n"
    "  -h, --help      print this text and exit\n"
    "  --version       print the version line and exit\n";

std::string Beside(const char* argv0, const std::string& name) {
  std::string self = argv0;
  size_t slash = self.rfind('/');
  return (slash == std::string::npos ? std::string(".")
                                     : self.substr(0, slash)) +
         "/" + name;
}

}  // namespace

static int Main(int argc, char** argv) {
  pztest::SystemOptions options;
  options.programs.host = Beside(argv[0], "pzqueue-host");
  options.programs.service = Beside(argv[0], "pzqueue-service");
  bool cluster = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--cluster") {
      cluster = true;
    } else if ((arg == "--host" || arg == "--service") && i + 1 < argc) {
      (arg == "--host" ? options.programs.host : options.programs.service) =
          argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    } else if (arg == "--version") {
      std::printf("%s\n", pzversion::VersionLine("pzqueue-live-demo").c_str());
      return std::fflush(stdout) == 0 ? 0 : 1;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (cluster) return RunCluster(options.programs);
  options.users = {"alice", "carol", "dave"};
  options.channels = {{"support", {"alice"}}};
  options.service_settings = {{"position_update_seconds", 1}};

  std::fprintf(stderr,
               "pzqueue-live-demo: starting %s and pzqueue-service on "
               "127.0.0.1...\n",
               pztest::ServerKind().c_str());
  std::string error;
  std::unique_ptr<LiveSystem> system = LiveSystem::Start(options, &error);
  if (system == nullptr) {
    std::fprintf(stderr, "pzqueue-live-demo: %s\n", error.c_str());
    return 1;
  }
  std::fprintf(stderr,
               "pzqueue-live-demo: %s at 127.0.0.1:%u (domain %s), the "
               "service as %s; playing the story...\n",
               system->prosody().name(), system->prosody().c2s_port(),
               system->domain().c_str(), system->component().c_str());
  Demo demo(
      system->domain(), system->component(),
      [&](const HostProgram::Options& host, bool, std::string* why) {
        return system->StartHost(host, why);
      },
      [&](std::vector<pztest::ListEntry>* entries, std::string* why) {
        return system->PrintQueues(entries, why);
      });
  PlayStory(*system, demo);
  if (const pztest::OutputLines* service = system->service_output()) {
    demo.timeline().AddLines("service", *service);
  }
  return Finish(demo, std::move(system));
}

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pzqueue-live-demo: %s\n", e.what());
    return 1;
  }
}
