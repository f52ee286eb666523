// A real Prosody for tests: its own temp folder, config, certificates,
// accounts and ports on 127.0.0.1, run in the foreground as a child of the
// test and removed at the end.
//
//   pztest::ProsodyOptions options;
//   options.accounts = {{"alice", "alice-password"}};
//   std::string error;
//   auto prosody = pztest::ProsodyServer::Start(options, &error);
//   ASSERT_NE(prosody, nullptr) << error;
//   // clients: host 127.0.0.1, port prosody->c2s_port(), CA prosody->ca_file()
//   // component: prosody->component_port(), prosody->component_secret()
//
// The folder holds prosody.cfg.lua, data/, prosody.log, console.log, a CA
// (ca.crt) and a server certificate signed by it with subjectAltName for
// the domain and every component, all EC P-256, plus other-ca.crt: a CA
// that signed nothing, for tests of a failed TLS check. c2s requires TLS.
//
// Every wait is bounded. Kill() and StartAgain() keep the folder, the ports
// and the accounts, so that clients reconnect to the same server.
//
// Thread safety: one thread uses a ProsodyServer; start it from a thread
// that outlives it (see ChildProcess).
#ifndef PZQUEUE_TESTS_LIVE_PROSODY_FIXTURE_H_
#define PZQUEUE_TESTS_LIVE_PROSODY_FIXTURE_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/live/child_process.h"

namespace pztest {

struct ProsodyAccount {
  std::string user;  // the localpart
  std::string password;
};

struct ProsodyOptions {
  std::string domain = "pzqueue.test";
  // Components at the domain's component port, each with the shared
  // secret below. Empty: none.
  std::vector<std::string> components = {"queue.pzqueue.test"};
  // Those of `components` that the server lets send from any address, as
  // a forger would.
  std::vector<std::string> unchecked_from_components;
  // Empty: a random one.
  std::string component_secret;
  std::vector<ProsodyAccount> accounts;
  // The names in the server certificate. Empty: the domain and the
  // components. Give other names to test a certificate for another name.
  std::vector<std::string> certificate_names;
  // False: the server offers no TLS at all (and does not require it), for
  // tests that a client insists on it.
  bool tls = true;
  // Log at debug level: every stanza the server receives is in the log.
  bool debug_log = false;
  // The longest wait for the ports to accept after a start.
  std::chrono::milliseconds start_timeout{15000};
};

class ProsodyServer {
 public:
  // Prosody, prosodyctl and openssl are installed.
  static bool Available();

  // Sets everything up and starts Prosody, returning once both ports
  // accept. Null with *error (and nothing left behind) on failure.
  static std::unique_ptr<ProsodyServer> Start(const ProsodyOptions& options,
                                              std::string* error);

  // Stops Prosody (Stop) and removes the folder.
  ~ProsodyServer();

  ProsodyServer(const ProsodyServer&) = delete;
  ProsodyServer& operator=(const ProsodyServer&) = delete;

  // SIGTERM, SIGKILL after a bounded grace. True when it was running.
  bool Stop();
  // SIGKILL, as a crash would.
  void Kill();
  // Starts it again on the same folder and ports; returns once the ports
  // accept. False with *error otherwise.
  bool StartAgain(std::string* error);
  bool running();

  // Registers an account (the server may be running). False with *error.
  bool Register(const ProsodyAccount& account, std::string* error);

  const std::string& domain() const { return options_.domain; }
  const std::vector<std::string>& components() const {
    return options_.components;
  }
  const std::string& host() const { return host_; }  // "127.0.0.1"
  uint16_t c2s_port() const { return c2s_port_; }
  uint16_t component_port() const { return component_port_; }
  const std::string& component_secret() const { return secret_; }
  const std::string& folder() const { return folder_; }
  std::string config_path() const { return folder_ + "/prosody.cfg.lua"; }
  std::string ca_file() const { return folder_ + "/ca.crt"; }
  std::string other_ca_file() const { return folder_ + "/other-ca.crt"; }
  std::string log_path() const { return folder_ + "/prosody.log"; }
  // The last lines of the log, for failure messages.
  std::string LogTail(size_t lines = 30) const;
  pid_t pid() const { return child_.pid(); }

 private:
  explicit ProsodyServer(const ProsodyOptions& options) : options_(options) {}

  bool PickPorts(std::string* error);
  bool WriteFiles(std::string* error);
  bool MakeCertificates(std::string* error);
  // Starts Prosody and waits for its ports. *port_taken tells, on failure,
  // whether a port was held by someone else.
  bool Launch(std::string* error, bool* port_taken);

  const ProsodyOptions options_;
  std::string folder_;
  std::string host_ = "127.0.0.1";
  uint16_t c2s_port_ = 0;
  uint16_t component_port_ = 0;
  std::string secret_;
  ChildProcess child_;
};

// A TCP port on 127.0.0.1 that was free a moment ago; 0 on failure.
uint16_t FreeLoopbackPort();

// Waits up to `timeout` until 127.0.0.1:`port` accepts a connection.
bool WaitForPort(uint16_t port, std::chrono::milliseconds timeout);

// A fresh folder under TMPDIR (or /tmp), or empty on failure; and its
// removal with everything in it.
std::string MakeTempFolder(const std::string& prefix);
void RemoveFolder(const std::string& folder);

}  // namespace pztest

#endif  // PZQUEUE_TESTS_LIVE_PROSODY_FIXTURE_H_
