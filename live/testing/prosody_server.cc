/*
 * Runs a real Prosody as a child process for a test, with what it needs generated in one folder.
 * Start picks two loopback ports, makes certificates, then writes the secret and the config, in
 * that order, before Launch starts the server and polls its ports. The config path and ports stay
 * in the object, so Restart brings back the same server with the same data. A null process_ means
 * that no server is running. RunProgram runs the short-lived helpers, openssl and prosodyctl, and
 * hands back their output for error messages.
 */
#include "live/testing/prosody_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace pzlivetest {

namespace {

// Completes a TCP handshake on loopback and hangs up at once. Success shows that something listens
// on the port, not that it answers any protocol.
bool CanConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected =
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return connected;
}

// A CA, and a server certificate signed by it for `names`.
bool MakeCertificates(const std::string& folder, std::string* error) {
  const std::string ec = "ec_paramgen_curve:P-256";
  std::string output;
  // Each run overwrites `output`, and the && chain below stops at the first failure, so *error
  // holds the text of the command that failed.
  auto run = [&](std::vector<std::string> argv) {
    if (RunProgram(argv, &output)) return true;
    *error = "openssl failed: " + output;
    return false;
  };
  // The names reach the certificate through -extfile in the last openssl step, because the signing
  // request itself carries only the CN.
  WriteFile(folder + "/server.ext",
            "subjectAltName=DNS:localhost,DNS:queue.localhost\n");
  // The order matters: the final x509 step signs with ca.key and reads server.csr, so both must
  // exist by then. -nodes leaves the keys unencrypted, so nothing asks for a passphrase.
  return run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
              ec, "-nodes", "-keyout", folder + "/ca.key", "-out",
              folder + "/ca.pem", "-days", "2", "-subj",
              "/CN=PZQueue test CA"}) &&
         run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
              ec, "-nodes", "-keyout", folder + "/wrong_ca.key", "-out",
              folder + "/wrong_ca.pem", "-days", "2", "-subj",
              "/CN=PZQueue other CA"}) &&
         run({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", ec,
              "-nodes", "-keyout", folder + "/server.key", "-out",
              folder + "/server.csr", "-subj", "/CN=localhost"}) &&
         run({"/usr/bin/openssl", "x509", "-req", "-in", folder + "/server.csr",
              "-CA", folder + "/ca.pem", "-CAkey", folder + "/ca.key",
              "-CAcreateserial", "-out", folder + "/server.pem", "-days", "2",
              "-extfile", folder + "/server.ext"});
}

}  // namespace

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. Returns 0 on
// failure. The socket is closed before returning, so the port is not reserved.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

bool RunProgram(const std::vector<std::string>& argv, std::string* output,
                std::chrono::milliseconds timeout) {
  char folder[] = "/tmp/pzlive-run-XXXXXX";
  if (mkdtemp(folder) == nullptr) return false;
  const std::string err = std::string(folder) + "/stderr";
  ChildProcess::Options options;
  options.argv = argv;
  options.stderr_path = err;
  std::string error;
  std::unique_ptr<ChildProcess> child = ChildProcess::Start(options, &error);
  if (child == nullptr) {
    *output = error;
    rmdir(folder);
    return false;
  }
  child->CloseInput();
  std::optional<int> status = child->Wait(timeout);
  // No status means the timeout passed: the program is stopped, and what Stop returns is judged
  // instead.
  if (!status) status = child->Stop();
  // Output may still be arriving after the exit, so this waits up to 5 s before Lines() is read.
  child->WaitForEndOfOutput(std::chrono::seconds(5));
  *output = ReadFile(err);
  for (const std::string& line : child->Lines()) *output += line + "\n";
  // The child goes before its stderr file, and the file before the folder, since rmdir removes
  // only an empty one.
  child.reset();
  unlink(err.c_str());
  rmdir(folder);
  return *status == 0;
}

std::unique_ptr<ProsodyServer> ProsodyServer::Start(const std::string& folder,
                                                    std::string* error) {
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<ProsodyServer> server(new ProsodyServer);
  server->folder_ = folder;
  server->config_file_ = folder + "/prosody.cfg.lua";
  server->ca_file_ = folder + "/ca.pem";
  server->wrong_ca_file_ = folder + "/wrong_ca.pem";
  server->secret_file_ = folder + "/component.secret";
  server->log_file_ = folder + "/prosody.log";
  server->client_port_ = FreePort();
  server->component_port_ = FreePort();
  // The first port is already released when the second is chosen, so the kernel may hand out the
  // same number twice.
  if (server->client_port_ == 0 || server->component_port_ == 0 ||
      server->client_port_ == server->component_port_) {
    *error = "no free ports";
    return nullptr;
  }
  if (!MakeCertificates(folder, error)) return nullptr;
  // A fresh secret per run; it never leaves the folder.
  const std::string secret =
      "test-" + std::to_string(getpid()) + "-" +
      std::to_string(
          std::chrono::steady_clock::now().time_since_epoch().count());
  // The newline is only in this file; component_secret in the config is the bare line.
  WriteFile(server->secret_file_, secret + "\n");
  std::ostringstream config;
  // Staying in the foreground keeps the server the direct child, so signals sent to process_ reach
  // it. Accounts live under data_path and so outlast a restart.
  config << "daemonize = false\n"
         << "run_as_root = true\n"
         << "pidfile = \"" << folder << "/prosody.pid\"\n"
         << "data_path = \"" << folder << "/data\"\n"
         << "log = { debug = \"" << server->log_file_ << "\" }\n"
         << "interfaces = { \"127.0.0.1\" }\n"
         << "c2s_ports = { " << server->client_port_ << " }\n"
         << "component_interfaces = { \"127.0.0.1\" }\n"
         << "component_ports = { " << server->component_port_ << " }\n"
         << "modules_disabled = { \"s2s\" }\n"
         << "network_settings = { nagle = false }\n"
         << "c2s_require_encryption = true\n"
         << "authentication = \"internal_hashed\"\n"
         << "certificates = \"" << folder << "\"\n"
         << "ssl = { certificate = \"" << folder << "/server.pem\"; key = \""
         << folder << "/server.key\" }\n"
         << "modules_enabled = { \"roster\"; \"saslauth\"; \"tls\"; \"disco\"; "
            "\"ping\"; \"presence\"; \"message\"; \"iq\" }\n"
         << "VirtualHost \"" << kDomain << "\"\n"
         << "VirtualHost \"" << kOtherDomain << "\"\n"
         << "Component \"" << kComponent << "\"\n"
         << "  component_secret = \"" << secret << "\"\n";
  std::string data = folder + "/data";
  mkdir(data.c_str(), 0700);
  if (!WriteFile(server->config_file_, config.str())) {
    *error = "cannot write " + server->config_file_;
    return nullptr;
  }
  if (!server->Launch(error)) return nullptr;
  return server;
}

ProsodyServer::~ProsodyServer() { Stop(); }

bool ProsodyServer::Launch(std::string* error) {
  ChildProcess::Options options;
  options.argv = {"/usr/bin/prosody", "-F", "--config", config_file_};
  options.stderr_path = folder_ + "/prosody.stderr";
  process_ = ChildProcess::Start(options, error);
  if (process_ == nullptr) return false;
  // Bounded: Prosody is ready in about 0.1 s.
  for (int i = 0; i < 1000; ++i) {
    if (CanConnect(client_port_) && CanConnect(component_port_)) return true;
    if (process_->Wait(std::chrono::milliseconds(10))) break;
  }
  *error = "Prosody did not listen in time; see " + log_file_;
  // Leaves process_ null, so a later Stop does nothing and Restart can try again.
  process_.reset();
  return false;
}

bool ProsodyServer::Register(const std::string& user,
                             const std::string& password, std::string* error,
                             const std::string& domain) {
  std::string output;
  if (RunProgram({"/usr/bin/prosodyctl", "--config", config_file_, "register",
                  user, domain, password},
                 &output)) {
    return true;
  }
  *error = "prosodyctl register " + user + " failed: " + output;
  return false;
}

// SIGKILL gives Prosody no chance to shut down in order. Wait then collects the exit, for up to 10
// s. Does nothing when no server is running.
void ProsodyServer::Kill() {
  if (process_ == nullptr) return;
  process_->Signal(SIGKILL);
  process_->Wait(std::chrono::seconds(10));
  process_.reset();
}

// May be called repeatedly or after Kill; the destructor and Restart rely on that.
void ProsodyServer::Stop() {
  if (process_ == nullptr) return;
  process_->Stop(std::chrono::seconds(10));
  process_.reset();
}

// Also works after Kill, when Stop has nothing to do. If Launch fails, the object stays usable but
// has no server.
bool ProsodyServer::Restart(std::string* error) {
  Stop();
  return Launch(error);
}

}  // namespace pzlivetest
