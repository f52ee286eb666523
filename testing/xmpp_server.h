// A real XMPP server for tests, Prosody or ejabberd, behind one interface:
// its own temp folder, generated config, certificates, accounts and free
// ports on 127.0.0.1, run in the foreground as a child of the test and
// removed at the end.
//
//   pztest::ServerOptions options;
//   options.accounts = {{"alice", "alice-password"}};
//   std::string error;
//   auto server = pztest::StartServer(options, &error);  // PZQUEUE_TEST_SERVER
//   ASSERT_NE(server, nullptr) << error;
//   // clients: host 127.0.0.1, port server->c2s_port(), CA server->ca_file()
//   // component: server->component_port(jid), server->component_secret()
//
// The folder holds the config, the server's data and log, a CA (ca.crt)
// and a server certificate signed by it with subjectAltName for the domain
// and every component, all EC P-256, plus other-ca.crt: a CA that signed
// nothing, for tests of a failed TLS check. c2s requires TLS.
//
// Every wait is bounded. Kill() and StartAgain() keep the folder, the ports
// and the accounts, so that clients reconnect to the same server.
//
// Thread safety: one thread uses a server; start it from a thread that
// outlives it (see ChildProcess).
#ifndef PZQUEUE_TESTING_XMPP_SERVER_H_
#define PZQUEUE_TESTING_XMPP_SERVER_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/child_process.h"

namespace pztest {

struct ServerAccount {
  std::string user;  // the localpart
  std::string password;
};

struct ServerOptions {
  std::string domain = "pzqueue.test";
  // Components, each with the shared secret below; see component_port.
  // Empty: none.
  std::vector<std::string> components = {"queue.pzqueue.test"};
  // Those of `components` that the server lets send from any address, as
  // a forger would.
  std::vector<std::string> unchecked_from_components;
  // Empty: a random one.
  std::string component_secret;
  std::vector<ServerAccount> accounts;
  // The names in the server certificate. Empty: the domain and the
  // components. Give other names to test a certificate for another name.
  std::vector<std::string> certificate_names;
  // False: the server offers no TLS at all (and does not require it), for
  // tests that a client insists on it.
  bool tls = true;
  // Log at debug level: every stanza the server receives is in the log.
  bool debug_log = false;
  // A config file of the caller's, such as a shipped snippet, that the
  // generated config includes unchanged: Prosody with Include at its end,
  // after the VirtualHost, as Debian's prosody.cfg.lua does; ejabberd with
  // include_config_file (allow_only: [listen]). Empty: none. With one, the
  // file declares `components` itself, each on its port in
  // `included_component_ports` (Prosody: one port for all) and with
  // `component_secret`, and the generated config declares none of them.
  std::string include_file;
  std::map<std::string, uint16_t> included_component_ports;
  // The longest wait for the ports to accept after a start: generous, for
  // an Erlang VM that starts on a machine busy with other suites.
  std::chrono::milliseconds start_timeout{60000};
};

// Text that a server's log holds once the event has happened (at debug
// level for those marked so). Empty when that server does not log it.
struct LogSigns {
  std::string tls_started;         // a client began TLS (debug)
  std::string mechanisms_offered;  // login mechanisms offered (debug)
  std::string login_attempt;       // an <auth> was received (debug)
  std::string authenticated;       // a client logged in
  std::string component_login;     // a component logged in
};

class XmppServer {
 public:
  // Stops the server and removes the folder.
  virtual ~XmppServer();

  XmppServer(const XmppServer&) = delete;
  XmppServer& operator=(const XmppServer&) = delete;

  virtual const char* name() const = 0;  // "prosody", "ejabberd"

  // Asks the server to end, SIGKILL after a bounded grace. True when it
  // was running.
  bool Stop();
  // SIGKILL to its process group, as a crash would.
  void Kill();
  // Starts it again on the same folder, ports and accounts; returns once
  // its ports accept. False with *error otherwise.
  bool StartAgain(std::string* error);
  bool running();
  // Waits until it accepts on c2s_port and every component port, while it
  // runs, until `deadline`.
  bool WaitServing(std::chrono::steady_clock::time_point deadline);

  // Registers accounts: with Prosody running or not, with ejabberd while
  // it runs. False with *error.
  bool Register(const ServerAccount& account, std::string* error) {
    return RegisterAll({account}, error);
  }
  virtual bool RegisterAll(const std::vector<ServerAccount>& accounts,
                           std::string* error) = 0;

  const std::string& domain() const { return options_.domain; }
  const std::vector<std::string>& components() const {
    return options_.components;
  }
  const std::string& host() const { return host_; }  // "127.0.0.1"
  uint16_t c2s_port() const { return c2s_port_; }
  // Where `component` logs in; 0 for a name that is not a component. The
  // servers differ: Prosody has one port for all, ejabberd one for each.
  uint16_t component_port(const std::string& component) const;
  // The first component's.
  uint16_t component_port() const;
  const std::string& component_secret() const { return secret_; }
  const std::string& folder() const { return folder_; }
  std::string ca_file() const { return folder_ + "/ca.crt"; }
  std::string other_ca_file() const { return folder_ + "/other-ca.crt"; }
  const std::string& log_path() const { return log_path_; }
  // The last lines of the log, for failure messages.
  std::string LogTail(size_t lines = 30) const;
  const LogSigns& log_signs() const { return signs_; }
  pid_t pid() const { return child_.pid(); }

 protected:
  explicit XmppServer(const ServerOptions& options) : options_(options) {}

  // The whole start: folder, secret, certificates, ports and config (new
  // ports when another process took one), launch, accounts.
  bool Setup(const std::string& folder_prefix, std::string* error);

  // Picks this server's ports: c2s_port_, component_ports_ and any of
  // its own.
  virtual bool PickPorts(std::string* error) = 0;
  virtual bool WriteConfig(std::string* error) = 0;
  // Starts the server and returns once it serves on its ports.
  // *port_taken tells, on failure, whether a port was held by someone else.
  virtual bool Launch(std::string* error, bool* port_taken) = 0;
  // The grace of Stop.
  virtual std::chrono::milliseconds stop_grace() const;

  // Waits until every port accepts, while the child runs, until `deadline`.
  bool WaitForPorts(const std::vector<uint16_t>& ports,
                    std::chrono::steady_clock::time_point deadline);

  const ServerOptions options_;
  std::string folder_;
  std::string log_path_;
  std::string host_ = "127.0.0.1";
  uint16_t c2s_port_ = 0;
  std::map<std::string, uint16_t> component_ports_;
  std::string secret_;
  LogSigns signs_;
  ChildProcess child_;

 private:
  bool MakeCertificates(std::string* error);
};

// The server that PZQUEUE_TEST_SERVER names: "prosody" (also when unset)
// or "ejabberd".
std::string ServerKind();
// Whether that server and openssl are installed.
bool ServerAvailable();
// Starts that server. Null with *error (and nothing left behind) on
// failure.
std::unique_ptr<XmppServer> StartServer(const ServerOptions& options,
                                        std::string* error);

// `count` distinct TCP ports on 127.0.0.1 that were free a moment ago,
// below the range from which the kernel gives outgoing connections their
// ports; false when there are none.
bool FreeLoopbackPorts(size_t count, std::vector<uint16_t>* ports);
// One of them; 0 on failure.
uint16_t FreeLoopbackPort();

// Waits up to `timeout` until 127.0.0.1:`port` accepts a connection.
bool WaitForPort(uint16_t port, std::chrono::milliseconds timeout);

// A fresh folder under TMPDIR (or /tmp), or empty on failure; and its
// removal with everything in it.
std::string MakeTempFolder(const std::string& prefix);
void RemoveFolder(const std::string& folder);

// Random letters and digits, for secrets and names.
std::string RandomToken(size_t length);
// The contents of `path` from byte `offset` on.
std::string ReadFileFrom(const std::string& path, uintmax_t offset = 0);
// Replaces `path` with `text`; false on failure.
bool WriteTextFile(const std::string& path, const std::string& text);

}  // namespace pztest

#endif  // PZQUEUE_TESTING_XMPP_SERVER_H_
