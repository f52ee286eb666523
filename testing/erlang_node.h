// The Erlang side of the ejabberd fixtures, shared by EjabberdServer and
// EjabberdCluster: ejabberd's applications, an epmd of the test's own,
// the home folder that holds a cookie, the arguments that put a node's
// distribution on 127.0.0.1, and the short-lived hidden `erl` that
// evaluates one expression against running nodes.
//
//   pztest::Epmd epmd;                     // picks a port, starts epmd
//   pztest::ErlangSite site{folder, epmd.port()};
//   WriteErlangHome(folder, cookie, &error);
//   RunHiddenErl(site, "halt(0).", folder + "/erl.log", timeout, &error);
//
// The cookie lives in a file of its owner's (HOME/.erlang.cookie), never on
// a command line. Names are looked up in the home's inetrc only, so that
// nothing leaves the machine.
//
// Thread safety: one thread uses an Epmd; the functions keep no state.
#ifndef PZQUEUE_TESTING_ERLANG_NODE_H_
#define PZQUEUE_TESTING_ERLANG_NODE_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "testing/child_process.h"

namespace pztest {

// The folder holding ejabberd's Erlang applications (ejabberd-*/ebin), for
// ERL_LIBS; empty when none is installed.
const std::string& EjabberdLibs();

// An Erlang list of the bytes of `text`: exact, whatever they are, so that
// no outside text becomes Erlang code.
std::string ErlangBytes(const std::string& text);

// Lowercase letters and digits, for node names and cookies.
std::string LowercaseToken(size_t length);

// "<prefix><random>@127.0.0.1"; `prefix` is the caller's own constant
// (letters only).
std::string NewNodeName(const std::string& prefix);

// Writes `home`/.erlang.cookie (readable by its owner only, as erl
// demands) and `home`/inetrc. False with *error.
bool WriteErlangHome(const std::string& home, const std::string& cookie,
                     std::string* error);

// Where the erl processes of one fixture live and how they find each
// other. Plain values, copied freely.
struct ErlangSite {
  std::string home;  // HOME of every erl: the cookie and inetrc
  uint16_t epmd_port = 0;
  // The distribution's tick in seconds, set on the command line from the
  // VM's start; 0: Erlang's default.
  int net_ticktime_seconds = 0;

  // The environment of every erl of this site.
  std::vector<std::string> Environment() const;
  // The arguments that make an erl the node `node` of this site.
  std::vector<std::string> NodeArguments(const std::string& node) const;
};

// Runs a hidden node of `site` (not listening, not connecting to the
// others on its own) that evaluates `eval`, output appended to `log_path`.
// Returns its exit status; -1 with *error when it could not be started,
// did not end within `timeout` (then it is killed) or was killed.
int RunHiddenErl(const ErlangSite& site, const std::string& eval,
                 const std::string& log_path, std::chrono::milliseconds timeout,
                 std::string* error);

// An epmd on 127.0.0.1 at a port of its own, so that the system's is
// never used. Killed by pid in the destructor.
class Epmd {
 public:
  Epmd() = default;
  Epmd(const Epmd&) = delete;
  Epmd& operator=(const Epmd&) = delete;

  // Starts epmd on `port`, output to `log_path`; returns once it accepts.
  // False with *error, *port_taken telling whether another process held
  // the port. True at once while it runs.
  bool Start(uint16_t port, const std::string& log_path,
             std::chrono::milliseconds timeout, std::string* error,
             bool* port_taken);
  // Picks free ports until one is not taken (a few attempts).
  bool StartOnFreePort(const std::string& log_path,
                       std::chrono::milliseconds timeout, std::string* error);
  bool running() { return child_.running(); }
  void Kill() { child_.Kill(); }
  uint16_t port() const { return port_; }

 private:
  ChildProcess child_;
  uint16_t port_ = 0;
};

}  // namespace pztest

#endif  // PZQUEUE_TESTING_ERLANG_NODE_H_
