/*
 * Builds the home folder, environment and command lines that the erl processes of one fixture
 * share, and runs the two helpers around them: an epmd and a short-lived hidden erl. The home has
 * to be written and an epmd has to accept before a node starts, since nodes are told not to start
 * an epmd and read their cookie through HOME. The hidden erl takes its flags and environment from
 * the same ErlangSite as the long-lived nodes, which is how it reaches them. Failures come back as
 * a return value with a text in *error.
 */
#include "testing/erlang_node.h"

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <optional>

#include "testing/xmpp_server.h"

namespace pztest {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Tries each root itself before the folders one level below it, and returns the parent of
// ejabberd-*, because ERL_LIBS wants the folder that holds applications. A folder that cannot be
// opened sets `ignored` and counts as empty.
std::string FindEjabberdLibs() {
  std::error_code ignored;
  for (const char* root : {"/usr/lib", "/usr/local/lib"}) {
    std::vector<std::string> candidates = {root};
    for (const auto& entry :
         std::filesystem::directory_iterator(root, ignored)) {
      if (entry.is_directory(ignored)) candidates.push_back(entry.path());
    }
    for (const std::string& folder : candidates) {
      for (const auto& entry :
           std::filesystem::directory_iterator(folder, ignored)) {
        const std::string name = entry.path().filename();
        if (name.rfind("ejabberd-", 0) == 0 &&
            std::filesystem::exists(entry.path() / "ebin" / "ejabberd.app",
                                    ignored)) {
          return folder;
        }
      }
    }
  }
  return std::string();
}

}  // namespace

const std::string& EjabberdLibs() {
  // Searched once, at the first call; an empty result is kept for the life of the process too.
  static const std::string libs = FindEjabberdLibs();
  return libs;
}

std::string ErlangBytes(const std::string& text) {
  std::string out = "[";
  for (size_t i = 0; i < text.size(); ++i) {
    if (i > 0) out += ",";
    // The cast keeps bytes above 127 positive: bytes 0xC3 0xA9 become [195,169], where a signed
    // char would give negative numbers. Empty text gives [].
    out += std::to_string(static_cast<unsigned char>(text[i]));
  }
  return out + "]";
}

std::string LowercaseToken(size_t length) {
  std::string token = RandomToken(length);
  for (char& c : token) {
    // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
    // first.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return token;
}

std::string NewNodeName(const std::string& prefix) {
  return prefix + LowercaseToken(12) + "@127.0.0.1";
}

bool WriteErlangHome(const std::string& home, const std::string& cookie,
                     std::string* error) {
  const std::string cookie_path = home + "/.erlang.cookie";
  std::error_code ignored;
  std::filesystem::remove(cookie_path, ignored);  // read-only once written
  if (!WriteTextFile(cookie_path, cookie) ||
      chmod(cookie_path.c_str(), 0400) != 0 ||
      !WriteTextFile(home + "/inetrc",
                     "{lookup, [file]}.\n"
                     "{host, {127,0,0,1}, [\"localhost\"]}.\n")) {
    *error = "cannot write the cookie or inetrc in " + home;
    return false;
  }
  return true;
}

std::vector<std::string> ErlangSite::Environment() const {
  return {"HOME=" + home,
          "ERL_LIBS=" + EjabberdLibs(),
          "ERL_INETRC=" + home + "/inetrc",
          "ERL_CRASH_DUMP=" + home + "/erl_crash.dump",
          "ERL_CRASH_DUMP_BYTES=0",
          "ERL_EPMD_PORT=" + std::to_string(epmd_port)};
}

// With -start_epmd false the node depends on an epmd that already listens on epmd_port.
std::vector<std::string> ErlangSite::NodeArguments(
    const std::string& node) const {
  std::vector<std::string> argv = {
      "-name",       node,       "-start_epmd",
      "false",       "-kernel",  "inet_dist_use_interface",
      "{127,0,0,1}", "-noinput", "-noshell"};
  if (net_ticktime_seconds > 0) {
    argv.insert(argv.end(), {"-kernel", "net_ticktime",
                             std::to_string(net_ticktime_seconds)});
  }
  return argv;
}

// `eval` must end the VM itself, as halt(0) does; otherwise the node idles until `timeout` and is
// killed. The random node name keeps one run from clashing with another in epmd.
int RunHiddenErl(const ErlangSite& site, const std::string& eval,
                 const std::string& log_path, milliseconds timeout,
                 std::string* error) {
  std::vector<std::string> argv = {"erl"};
  for (std::string& arg : site.NodeArguments(NewNodeName("pzctl"))) {
    argv.push_back(std::move(arg));
  }
  argv.insert(argv.end(), {"-dist_listen", "false", "-hidden", "-connect_all",
                           "false", "-eval", eval});
  ChildProcess erl;
  ChildOptions options;
  options.stdout_path = log_path;
  options.environment = site.Environment();
  if (!erl.Start(argv, options, error)) return -1;
  std::optional<ChildExit> ended = erl.Wait(timeout);
  if (!ended) {
    erl.Kill();
    *error = "erl did not end in time; see " + log_path;
    return -1;
  }
  if (!ended->exited) {
    *error = "erl was killed; see " + log_path;
    return -1;
  }
  return ended->code;
}

bool Epmd::Start(uint16_t port, const std::string& log_path,
                 milliseconds timeout, std::string* error, bool* port_taken) {
  *port_taken = false;
  // A running epmd is kept and `port` is ignored, so port() still tells the one in use.
  if (child_.running()) return true;
  port_ = port;
  ChildOptions options;
  options.stdout_path = log_path;
  if (!child_.Start(
          {"epmd", "-port", std::to_string(port_), "-address", "127.0.0.1"},
          options, error)) {
    return false;
  }
  const Clock::time_point deadline = Clock::now() + timeout;
  // Waiting in short slices lets the loop notice an epmd that has ended long before the whole
  // timeout is over.
  while (!WaitForPort(port_, milliseconds(50))) {
    if (!child_.running() || Clock::now() >= deadline) {
      // It ends at once when its port is taken.
      *port_taken = !child_.running();
      // Must come after running() was read: a killed child would make a plain timeout look like a
      // taken port.
      child_.Kill();
      *error = "epmd did not listen on its port; see " + log_path;
      return false;
    }
  }
  return true;
}

bool Epmd::StartOnFreePort(const std::string& log_path, milliseconds timeout,
                           std::string* error) {
  constexpr int kAttempts = 3;
  // Another process can grab the port between the pick and epmd's bind, so only that failure earns
  // a new pick; others would recur on another port.
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    const uint16_t port = FreeLoopbackPort();
    if (port == 0) {
      *error = "no free loopback port";
      return false;
    }
    bool port_taken = false;
    if (Start(port, log_path, timeout, error, &port_taken)) return true;
    if (!port_taken) return false;
  }
  return false;
}

}  // namespace pztest
