// The whole system on loopback, for the end-to-end tests, the live
// benchmarks and scripts/run-live.sh: a server of its own (the tests'
// fixture: Prosody or ejabberd, as PZQUEUE_TEST_SERVER says), the queue service
// as its component, and host programs in live mode, each a child process. The
// caller talks to the host programs through their standard input (session
// commands) and reads their JSON lines.
//
// Every wait is bounded, and the destructors stop every process. Start
// everything from one thread that outlives it (see pztest::ChildProcess).
//
// Thread safety: one thread, the caller's.
#ifndef PZQUEUE_TESTING_LIVE_SYSTEM_H_
#define PZQUEUE_TESTING_LIVE_SYSTEM_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/output_lines.h"
#include "testing/xmpp_server.h"

namespace pztest {

using Json = nlohmann::json;

// Bounds of the waits; none is a measured time.
inline constexpr std::chrono::seconds kEventWait{15};
inline constexpr std::chrono::seconds kConvergeWait{30};

// An entry of a waiting list as both sides show it.
struct ListEntry {
  std::string group;  // the channel
  std::string client;
  std::string name;
  friend bool operator==(const ListEntry& a, const ListEntry& b) {
    return a.group == b.group && a.client == b.client && a.name == b.name;
  }
};
std::string ToString(const std::vector<ListEntry>& entries);
// For the test framework's messages.
inline void PrintTo(const ListEntry& entry, std::ostream* out) {
  *out << entry.group << ":" << entry.client << "(" << entry.name << ")";
}

// The JSON value of a line, or nothing when it is no JSON.
std::optional<Json> ParseLine(const std::string& line);

class LiveSystem;
class HostProgram;

// Where a host program logs in: its server's address and CA, the domain
// of its accounts and the service's component.
struct HostServer {
  std::string host;
  uint16_t port = 0;
  std::string ca_file;
  std::string domain;
  std::string component;
};

// One pzqueue-host --json in live mode, reading commands from a pipe.
class HostProgram {
 public:
  struct Options {
    std::string user;       // the account's local part
    std::string nick;       // --nick, when not empty
    std::string resource;   // --resource, when not empty
    bool discover = false;  // no --service: found by service discovery
    bool trace = false;     // --trace
    // Where the password is given: --password-file, PZQUEUE_PASSWORD,
    // or both.
    enum class Password { kFile, kEnvironment, kBoth };
    Password password = Password::kFile;
    // Another server than the system's: its domain, port and CA.
    std::string domain;
    uint16_t port = 0;
    std::string ca_file;
  };

  // Starts `program` logged in to `server` as options.user, with the
  // password "pw-" + user (from `password_file` or the environment), its
  // output in `output_base`.out and .err, and sends it `start`; unless
  // `expect_login` is false (for a failed login), waits for its session to
  // be up and the plug-in started. Null, with *error, when that does not
  // happen.
  static std::unique_ptr<HostProgram> Start(const std::string& program,
                                            const HostServer& server,
                                            const Options& options,
                                            const std::string& password_file,
                                            const std::string& output_base,
                                            std::string* error,
                                            bool expect_login = true);

  // Stops the program (SIGTERM, then SIGKILL).
  ~HostProgram();

  const std::string& name() const { return name_; }
  const std::string& bare_jid() const { return bare_jid_; }
  const OutputLines& output() const { return *out_; }
  pid_t pid() const { return child_.pid(); }

  // Writes one session command.
  void Command(const std::string& line);

  // The next line after the ones consumed so far whose JSON satisfies
  // `match`; it and the lines before it are consumed. Nothing when no such
  // line comes within `timeout`.
  std::optional<Json> Expect(const std::function<bool(const Json&)>& match,
                             std::chrono::milliseconds timeout = kEventWait);
  // The next host event `code` whose fields equal `fields`.
  std::optional<Json> ExpectEvent(
      uint32_t code, const std::map<std::string, std::string>& fields = {},
      std::chrono::milliseconds timeout = kEventWait);
  // Like Expect for each of `matches`, in any order: each takes the first
  // line after the consumed ones that it accepts and that no other has
  // taken. Once all are found, everything up to the last of them is
  // consumed and they are returned in the order of `matches`.
  std::optional<std::vector<Json>> ExpectAll(
      const std::vector<std::function<bool(const Json&)>>& matches,
      std::chrono::milliseconds timeout = kEventWait);
  // Every line from index `from` that is JSON; consumes nothing.
  std::vector<Json> LinesFrom(size_t from) const;
  size_t cursor() const { return cursor_; }

  // The host's `list`, read back from its lines; false when it did not
  // answer.
  bool List(std::vector<ListEntry>* entries);

  // Closes its input and waits for its exit status; -1 when it had to be
  // killed.
  int Finish(std::chrono::milliseconds timeout = kConvergeWait);

 private:
  HostProgram() = default;

  std::string name_;
  std::string bare_jid_;
  // Destroyed after the child, whose end ends the output.
  std::unique_ptr<OutputLines> out_;
  pztest::ChildProcess child_;
  size_t cursor_ = 0;  // lines before it are consumed
};

struct ChannelConfig {
  std::string name;
  std::vector<std::string> agents;  // local parts
  size_t max_waiting = 0;           // 0: the service's default
};

// Where the programs are.
struct Programs {
  std::string host;     // pzqueue-host
  std::string service;  // pzqueue-service
};

struct SystemOptions {
  Programs programs;
  // Accounts, each with the password "pw-" + user.
  std::vector<std::string> users;
  std::vector<ChannelConfig> channels;
  // Settings of the service beyond the component, the database and the
  // channels ("grace_seconds", "rate_limit", ...).
  Json service_settings = Json::object();
  // The server logs at debug level (every stanza it receives).
  bool debug_log = false;
  // Components of the server beside the service's, for test parties.
  std::vector<std::string> extra_components;
};

// The service's "channels" for `channels`, agents as JIDs of `domain`.
Json ChannelsConfig(const std::vector<ChannelConfig>& channels,
                    const std::string& domain);
// The channels of `channels` of which `user` is an agent.
std::vector<std::string> AgentChannels(
    const std::vector<ChannelConfig>& channels, const std::string& user);

// `service` --config `config_file` --print-queues, its output in `out`,
// as list entries of `channels` (all when empty), in the service's order;
// false, with *error, when it failed.
bool PrintQueuesOf(const std::string& service, const std::string& config_file,
                   const std::string& out, std::vector<ListEntry>* entries,
                   std::string* error,
                   const std::vector<std::string>& channels = {});

// Waits until `host`'s list equals the queues that `queues` reads for
// `channels` (the agent `user`'s). Each channel's entries must be in
// queue order; across channels the list may interleave them. False, with
// both sides in *why, when they still differ at the end of the wait.
bool ListConverges(
    HostProgram& host, const std::string& user,
    const std::vector<std::string>& channels,
    const std::function<bool(std::vector<ListEntry>*, std::string*)>& queues,
    std::string* why);

class LiveSystem {
 public:
  // The server, the accounts, and the service, in a fresh folder.
  static std::unique_ptr<LiveSystem> Start(const SystemOptions& options,
                                           std::string* error);

  // Stops everything; removes the folder unless KeepFolder was called.
  ~LiveSystem();

  // Leaves the folder (logs, config, database) for a look afterwards.
  void KeepFolder() { keep_folder_ = true; }
  const std::string& folder() const { return folder_; }

  // The server, whichever it is.
  pztest::XmppServer& prosody() { return *prosody_; }
  const std::string& domain() const { return prosody_->domain(); }
  const std::string& component() const { return prosody_->components()[0]; }
  std::string Jid(const std::string& user) const {
    return user + "@" + domain();
  }
  std::string password_file(const std::string& user) const {
    return folder_ + "/" + user + ".password";
  }
  pid_t service_pid() const { return service_.pid(); }
  // The service's SQLite database.
  std::string database() const { return folder_ + "/queue.sqlite3"; }
  // The service's standard error, line by line.
  const OutputLines* service_output() const { return service_out_.get(); }

  // Starts a host program and sends it `start`; unless `expect_login` is
  // false (for a failed login), waits for its session to be up and the
  // plug-in started. Null, with *error, when that does not happen.
  std::unique_ptr<HostProgram> StartHost(const HostProgram::Options& options,
                                         std::string* error,
                                         bool expect_login = true);

  // The service's process: SIGKILL; and a new one on the same database,
  // returning once its component session is up.
  void KillService();
  bool StartService(std::string* error);
  // The number of component logins in the server's log so far, and a wait
  // until it reaches `sessions`.
  int component_sessions() const;
  bool WaitForComponent(int sessions, std::chrono::milliseconds timeout);

  // The service's --print-queues, as list entries of `channels` (all when
  // empty), in the service's order; false, with *error, when it failed.
  bool PrintQueues(std::vector<ListEntry>* entries, std::string* error,
                   const std::vector<std::string>& channels = {});

  // The channels of which `user` is an agent.
  std::vector<std::string> ChannelsOf(const std::string& user) const;

  // Waits until `host`'s list equals the service's queues for the
  // channels of its user. Each channel's entries must be in queue order;
  // across channels the list may interleave them. False, with both sides
  // in *why, when they still differ at the end of the wait.
  bool Converges(HostProgram& host, const std::string& user, std::string* why);

 private:
  LiveSystem() = default;

  SystemOptions options_;
  std::string folder_;
  std::string config_file_;
  bool keep_folder_ = false;
  std::unique_ptr<pztest::XmppServer> prosody_;
  std::unique_ptr<OutputLines> service_out_;
  pztest::ChildProcess service_;
  int service_starts_ = 0;
  int hosts_started_ = 0;
};

}  // namespace pztest

#endif  // PZQUEUE_TESTING_LIVE_SYSTEM_H_
