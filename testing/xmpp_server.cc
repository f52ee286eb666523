/*
 * Prepares and runs an XMPP server as a child process in its own temp folder, and holds the port,
 * file and folder helpers that this needs. Setup is the main path: folder, secret, certificates,
 * then ports, config and launch with retries, then accounts. The base class does what the servers
 * share, while derived classes supply PickPorts, WriteConfig, Launch and RegisterAll. StartAgain
 * only launches, so it depends on the folder, ports and config that an earlier Setup left in
 * place.
 */
#include "testing/xmpp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "platform/program_io.h"
#include "testing/ejabberd_fixture.h"
#include "testing/prosody_fixture.h"

namespace pztest {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The first bounds each openssl run on its own; the second is the default grace that a derived
// class can change by overriding stop_grace.
constexpr milliseconds kToolTimeout{20000};
constexpr milliseconds kStopGrace{5000};

}  // namespace

std::string RandomToken(size_t length) {
  static const char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device device;
  // sizeof counts the closing NUL: 62 characters give 63, so the highest index to draw is 61.
  std::uniform_int_distribution<size_t> pick(0, sizeof(kAlphabet) - 2);
  std::string out;
  for (size_t i = 0; i < length; ++i) out.push_back(kAlphabet[pick(device)]);
  return out;
}

std::string ReadFileFrom(const std::string& path, uintmax_t offset) {
  std::string text;
  std::string error;
  // An unreadable file and an offset at or past the end both give an empty string, so a caller
  // cannot tell them apart. The check also keeps substr from throwing on an offset past the end.
  if (!pzplatform::ReadWholeFile(path, &text, &error) ||
      offset >= text.size()) {
    return "";
  }
  return text.substr(static_cast<size_t>(offset));
}

bool WriteTextFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

namespace {

// Binds a TCP socket to 127.0.0.1:`port` (0: any) and returns the port
// bound, or 0.
uint16_t BindLoopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof(address);
  // Stays 0 unless both calls succeed. getsockname is what reveals the port when 0 was asked for
  // and the kernel chose one.
  uint16_t bound = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    bound = ntohs(address.sin_port);
  }
  // Closing releases the port, so the result says only that it was free a moment ago. The socket
  // never had a connection, so a server can bind the port right away.
  close(fd);
  return bound;
}

// The lowest port that the kernel hands out to outgoing connections.
uint16_t LowestEphemeralPort() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  // 32768 is the usual lower end on Linux, used when the file cannot be read or holds no valid
  // port.
  if (!(range >> low) || low == 0 || low > 65535) return 32768;
  return static_cast<uint16_t>(low);
}

}  // namespace

// Below the ephemeral range, so that no outgoing connection of another
// test takes the port while a server is down between Stop and StartAgain.
uint16_t FreeLoopbackPort() {
  constexpr uint16_t kLowest = 10000;
  const uint16_t ceiling = LowestEphemeralPort();
  // A range of 1000 ports or fewer is not tried. With 32768 as the ceiling, ports 10000 to 32767
  // are drawn; with 10500 the kernel chooses below.
  if (ceiling > kLowest + 1000) {
    std::random_device seed;
    std::uniform_int_distribution<int> pick(kLowest, ceiling - 1);
    for (int tries = 0; tries < 200; ++tries) {
      const uint16_t port = BindLoopback(static_cast<uint16_t>(pick(seed)));
      if (port != 0) return port;
    }
  }
  // The kernel takes this one from its ephemeral range, so an outgoing connection can get it while
  // a server is down.
  return BindLoopback(0);
}

bool FreeLoopbackPorts(size_t count, std::vector<uint16_t>* ports) {
  ports->clear();
  // The same port can be drawn twice, since each is released before the next draw, so duplicates
  // are skipped. The limit on tries ends the loop when ports are scarce: for 3 ports, at most 30
  // draws.
  for (size_t tries = 0; ports->size() < count && tries < count * 10; ++tries) {
    uint16_t port = FreeLoopbackPort();
    if (port != 0 &&
        std::find(ports->begin(), ports->end(), port) == ports->end()) {
      ports->push_back(port);
    }
  }
  return ports->size() == count;
}

bool WaitForPort(uint16_t port, milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  // Each attempt needs a new socket, because one whose connect failed cannot be relied on for
  // another try. With a timeout of zero no attempt is made.
  while (Clock::now() < deadline) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address),
                      sizeof(address)) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return false;
}

std::string MakeTempFolder(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/" +
      prefix + "XXXXXX";
  // mkdtemp writes the final name over the six X characters, so it needs a writable buffer that
  // ends in NUL rather than the string itself.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) return std::string();
  return std::string(buffer.data());
}

void RemoveFolder(const std::string& folder) {
  if (folder.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

std::string ServerKind() {
  const char* kind = std::getenv("PZQUEUE_TEST_SERVER");
  // A variable that is set but empty counts as unset.
  return kind != nullptr && kind[0] != '\0' ? kind : "prosody";
}

bool ServerAvailable() {
  const std::string kind = ServerKind();
  if (kind == "prosody") return ProsodyServer::Available();
  if (kind == "ejabberd") return EjabberdServer::Available();
  return false;
}

std::unique_ptr<XmppServer> StartServer(const ServerOptions& options,
                                        std::string* error) {
  const std::string kind = ServerKind();
  if (kind == "prosody") return ProsodyServer::Start(options, error);
  if (kind == "ejabberd") return EjabberdServer::Start(options, error);
  *error = "PZQUEUE_TEST_SERVER is neither prosody nor ejabberd: " + kind;
  return nullptr;
}

XmppServer::~XmppServer() {
  // The server has to end before its folder goes, as its data and log are in there. Stop does
  // nothing when the child has already ended.
  Stop();
  RemoveFolder(folder_);
}

bool XmppServer::Setup(const std::string& folder_prefix, std::string* error) {
  folder_ = MakeTempFolder(folder_prefix);
  if (folder_.empty()) {
    *error = "cannot make a temp folder";
    return false;
  }
  // Chosen once, before any config is written. StartAgain leaves it alone, so components can log
  // in again with the same secret.
  secret_ = options_.component_secret.empty() ? RandomToken(24)
                                              : options_.component_secret;
  if (!MakeCertificates(error)) return false;
  // Ports are picked free but only taken when the server starts; when
  // another process takes one in between, new ones are picked.
  constexpr int kAttempts = 3;
  // Only a taken port leads to another round, with new ports and a config rewritten for them. If a
  // port is taken on all three attempts, the third returns false; any other failure returns at
  // once.
  for (int attempt = 1;; ++attempt) {
    if (!PickPorts(error) || !WriteConfig(error)) return false;
    bool port_taken = false;
    if (Launch(error, &port_taken)) break;
    if (!port_taken || attempt == kAttempts) return false;
  }
  // Comes after the launch because ejabberd registers accounts only while it runs.
  return options_.accounts.empty() || RegisterAll(options_.accounts, error);
}

bool XmppServer::MakeCertificates(std::string* error) {
  const std::string log = folder_ + "/openssl.log";
  const std::string ec = "ec_paramgen_curve:P-256";
  auto ca = [&](const std::string& name, const std::string& subject) {
    // -x509 makes the certificate sign itself, which is what a root CA is. -nodes leaves the key
    // unencrypted, so openssl does not stop to ask for a passphrase.
    return RunProgram({"openssl", "req",
                       "-x509",   "-newkey",
                       "ec",      "-pkeyopt",
                       ec,        "-nodes",
                       "-keyout", folder_ + "/" + name + ".key",
                       "-out",    folder_ + "/" + name + ".crt",
                       "-days",   "2",
                       "-subj",   subject,
                       "-addext", "basicConstraints=critical,CA:TRUE",
                       "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
                      log, kToolTimeout) == 0;
  };
  // With the default options this ends as
  // "subjectAltName=DNS:pzqueue.test,DNS:queue.pzqueue.test". The first name also becomes the
  // subject's CN below.
  std::vector<std::string> names = options_.certificate_names;
  if (names.empty()) {
    names.push_back(options_.domain);
    names.insert(names.end(), options_.components.begin(),
                 options_.components.end());
  }
  std::string alt = "subjectAltName=";
  for (size_t i = 0; i < names.size(); ++i) {
    alt += (i == 0 ? "DNS:" : ",DNS:") + names[i];
  }
  if (!WriteTextFile(folder_ + "/server.ext",
                     alt + "\nbasicConstraints=CA:FALSE\n"
                           "keyUsage=critical,digitalSignature\n"
                           "extendedKeyUsage=serverAuth\n")) {
    *error = "cannot write the certificate extensions";
    return false;
  }
  // The order counts, and the first failure skips the rest: the last command signs server.csr with
  // the key of "ca", so both must exist by then. The request holds only the CN; the alternative
  // names and key usages enter at signing, through -extfile.
  bool ok =
      ca("ca", "/CN=PZQueue test CA") &&
      ca("other-ca", "/CN=PZQueue other CA") &&
      RunProgram({"openssl", "req", "-newkey", "ec", "-pkeyopt", ec, "-nodes",
                  "-keyout", folder_ + "/server.key", "-out",
                  folder_ + "/server.csr", "-subj", "/CN=" + names.front()},
                 log, kToolTimeout) == 0 &&
      RunProgram({"openssl", "x509", "-req", "-in", folder_ + "/server.csr",
                  "-CA", folder_ + "/ca.crt", "-CAkey", folder_ + "/ca.key",
                  "-CAcreateserial", "-out", folder_ + "/server.crt", "-days",
                  "2", "-extfile", folder_ + "/server.ext"},
                 log, kToolTimeout) == 0;
  if (!ok) *error = "openssl failed; see " + log;
  return ok;
}

bool XmppServer::WaitForPorts(const std::vector<uint16_t>& ports,
                              Clock::time_point deadline) {
  // The ports are waited for one after another, but they share one deadline, so more ports do not
  // make the wait longer.
  for (uint16_t port : ports) {
    // Short slices of 50 ms let the loop notice soon that the child has died, instead of waiting
    // out the deadline for a port that will not open.
    while (!WaitForPort(port, milliseconds(50))) {
      if (!child_.running() || Clock::now() >= deadline) return false;
    }
  }
  return true;
}

bool XmppServer::WaitServing(Clock::time_point deadline) {
  // Where components share one port, as with Prosody, it is probed once for each of them, which
  // costs only an extra connection.
  std::vector<uint16_t> ports = {c2s_port_};
  for (const auto& [component, port] : component_ports_) ports.push_back(port);
  return WaitForPorts(ports, deadline);
}

uint16_t XmppServer::component_port(const std::string& component) const {
  auto found = component_ports_.find(component);
  return found == component_ports_.end() ? 0 : found->second;
}

uint16_t XmppServer::component_port() const {
  // The first in the order of the options, not of component_ports_, which is sorted by name.
  return options_.components.empty() ? 0
                                     : component_port(options_.components[0]);
}

milliseconds XmppServer::stop_grace() const { return kStopGrace; }

bool XmppServer::Stop() {
  if (!child_.running()) return false;
  child_.Terminate(stop_grace());
  return true;
}

void XmppServer::Kill() { child_.Kill(); }

bool XmppServer::StartAgain(std::string* error) {
  // The running server still holds the ports, so a second launch beside it could not take them.
  if (child_.running()) {
    *error = std::string(name()) + " is still running";
    return false;
  }
  // Not passed on: a port lost to another process is a plain failure here. Picking a new one, as
  // Setup does, would leave reconnecting clients at the old port.
  bool port_taken = false;
  return Launch(error, &port_taken);
}

bool XmppServer::running() { return child_.running(); }

std::string XmppServer::LogTail(size_t lines) const {
  std::ifstream in(log_path_);
  std::deque<std::string> tail;
  std::string line;
  while (std::getline(in, line)) {
    tail.push_back(line);
    if (tail.size() > lines) tail.pop_front();
  }
  std::string out;
  for (const std::string& kept : tail) out += kept + "\n";
  return out;
}

}  // namespace pztest
