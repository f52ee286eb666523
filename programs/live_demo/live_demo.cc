// pzqueue-live-demo: the whole system on loopback, for people to watch.
//
// Starts a Prosody of its own (an ejabberd under
// PZQUEUE_TEST_SERVER=ejabberd) and pzqueue-service as its component, then
// three host programs in live mode, each running the built plug-in: the
// agent alice and the customers carol and dave. They play a short story;
// afterwards one timeline, merged from what each side printed as it
// happened, shows it all. Everything is stopped at the end.
//
//   pzqueue-live-demo [--host PATH] [--service PATH]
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
#include <memory>
#include <string>
#include <vector>

#include "testing/live_system.h"
#include "version/version.h"

namespace {

using pztest::HostProgram;
using pztest::Json;
using pztest::LiveSystem;
using Clock = std::chrono::steady_clock;

struct TimelineLine {
  Clock::time_point when;
  std::string side;
  std::string text;
};

// A JSON line of the host program, said for people.
std::string Readable(const std::string& line) {
  std::optional<Json> value = pztest::ParseLine(line);
  if (!value) return line;
  const Json& v = *value;
  auto text = [&](const char* key) {
    return v.contains(key) && v[key].is_string() ? v[key].get<std::string>()
                                                 : std::string();
  };
  if (v.contains("event")) {
    const int code = v["event"].get<int>();
    if (code == 1250) {
      std::string said =
          "status " + text("client") + " \"" + text("name") + "\"";
      if (!text("group").empty()) said += " (" + text("group") + ")";
      return "event 1250  " + said;
    }
    const char* what = code == 1251   ? "added"
                       : code == 1252 ? "updated"
                       : code == 1253 ? "removed"
                                      : "?";
    return "event " + std::to_string(code) + "  " + what + " " +
           text("client") + " \"" + text("name") + "\" in " + text("group") +
           " since " + text("time") + "  (count " +
           (v["count"].is_number() ? std::to_string(v["count"].get<int>())
                                   : std::string("?")) +
           ")";
  }
  if (v.contains("connected")) return "connected as " + text("connected");
  if (v.contains("disconnected"))
    return "disconnected: " + text("disconnected");
  if (v.contains("iq")) {
    std::string said = "sends iq " + text("iq");
    for (auto& [key, param] : v["params"].items()) {
      said += " " + key + "=\"" + param.get<std::string>() + "\"";
    }
    if (v.contains("error")) said += "  NOT SENT: " + text("error");
    return said;
  }
  if (v.contains("reply")) {
    std::string said = "reply " + text("reply");
    const std::string stanza = text("stanza");
    for (const char* condition :
         {"item-not-found", "forbidden", "bad-request", "resource-constraint",
          "policy-violation", "service-unavailable"}) {
      if (stanza.find(condition) != std::string::npos) {
        said += " (" + std::string(condition) + ")";
      }
    }
    return said;
  }
  if (v.contains("entry")) {
    return "  list " + std::to_string(v["entry"].get<int>()) + ". " +
           text("client") + " \"" + text("name") + "\" in " + text("group");
  }
  if (v.contains("entries")) {
    return "  list: " + std::to_string(v["entries"].get<int>()) + " waiting";
  }
  if (v.contains("result")) {
    return v["result"].is_null() ? "result: none"
                                 : "result " + v["result"].dump();
  }
  if (v.contains("count")) return "count " + v["count"].dump();
  if (v.contains("error")) return "error: " + text("error");
  if (v.contains("warning")) return "warning: " + text("warning");
  return line;
}

class Demo {
 public:
  explicit Demo(LiveSystem& system) : system_(system), start_(Clock::now()) {}

  // The demo keeps the host until it ends.
  HostProgram* Host(const std::string& user, const std::string& nick,
                    bool agent) {
    HostProgram::Options options;
    options.user = user;
    options.nick = nick;
    options.resource = agent ? "desk" : "";
    options.discover = !agent;
    Note(user, "> start   (pzqueue-host --connect " + system_.Jid(user) +
                   (agent ? " --service " + system_.component()
                          : std::string(" (service found by discovery)")) +
                   ")");
    std::string error;
    std::unique_ptr<HostProgram> host = system_.StartHost(options, &error);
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
           const std::string& description) {
    if (host.Expect(what)) return true;
    Fail(host.bare_jid() + " did not see " + description);
    return false;
  }

  // The service's queues as --print-queues gives them, as a line.
  void Queues() {
    std::vector<pztest::ListEntry> entries;
    std::string error;
    if (!system_.PrintQueues(&entries, &error)) {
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
    notes_.push_back({Clock::now(), side, text});
  }
  void Fail(const std::string& why) {
    ok_ = false;
    Note("demo", "FAILED: " + why);
  }
  bool ok() const { return ok_; }

  // Everything, merged by the time it arrived.
  void Print() {
    std::vector<TimelineLine> lines = notes_;
    for (const auto& [side, host] : hosts_) {
      for (const pztest::OutputLine& line : host->output().Lines()) {
        lines.push_back({line.arrived, side, Readable(line.text)});
      }
    }
    if (const pztest::OutputLines* service = system_.service_output()) {
      for (const pztest::OutputLine& line : service->Lines()) {
        lines.push_back({line.arrived, "service", line.text});
      }
    }
    std::stable_sort(lines.begin(), lines.end(),
                     [](const TimelineLine& a, const TimelineLine& b) {
                       return a.when < b.when;
                     });
    std::printf("%9s  %-8s %s\n", "seconds", "side", "what it saw");
    for (const TimelineLine& line : lines) {
      const double seconds =
          std::chrono::duration<double>(line.when - start_).count();
      std::printf("%9.3f  %-8s %s\n", seconds, line.side.c_str(),
                  line.text.c_str());
    }
    std::fflush(stdout);
  }

 private:
  LiveSystem& system_;
  const Clock::time_point start_;
  std::vector<TimelineLine> notes_;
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

// The story: two customers join, the agent acks the first, the second
// leaves.
void PlayStory(LiveSystem& system, Demo& demo) {
  HostProgram* alice = demo.Host("alice", "Alice", /*agent=*/true);
  HostProgram* carol = demo.Host("carol", "Carol", /*agent=*/false);
  HostProgram* dave = demo.Host("dave", "Dave", /*agent=*/false);
  if (!alice || !carol || !dave) return;
  const std::string carol_jid = system.Jid("carol");
  const std::string dave_jid = system.Jid("dave");
  demo.Queues();

  demo.Say(*carol, "request \"support\"");
  if (!demo.See(*carol, Event(1250, "client", "hold"), "a hold status") ||
      !demo.See(*alice, Event(1251, "client", carol_jid), "carol join")) {
    return;
  }
  demo.Say(*dave, "request \"support\"");
  if (!demo.See(*dave, Event(1250, "client", "hold"), "a hold status") ||
      !demo.See(*alice, Event(1251, "client", dave_jid), "dave join")) {
    return;
  }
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

constexpr char kUsage[] =
    "usage: pzqueue-live-demo [--host PATH] [--service PATH]\n"
    "       pzqueue-live-demo --help | --version\n"
    "  --host PATH     the pzqueue-host to run (default: the one beside this)\n"
    "  --service PATH  the pzqueue-service to run (default: the one beside\n"
    "                  this)\n"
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
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--host" || arg == "--service") && i + 1 < argc) {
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
  Demo demo(*system);
  PlayStory(*system, demo);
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

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pzqueue-live-demo: %s\n", e.what());
    return 1;
  }
}
