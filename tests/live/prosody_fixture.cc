/*
 * Sets up and runs a private Prosody process for live tests. Start makes the temp folder, the
 * secret and the certificates, then picks ports, writes the config, registers the accounts and
 * launches, repeating the port steps when another process took a port. The folder ties the steps
 * together: openssl, prosodyctl and Prosody all work on files in it, and Launch reads the log
 * there to learn whether Prosody itself is listening. Stop, Kill and StartAgain act on the child
 * process and leave the folder alone; the destructor removes it.
 */
#include "tests/live/prosody_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace pztest {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Bounds each single run of openssl or prosodyctl, not the whole setup.
constexpr milliseconds kToolTimeout{20000};
constexpr milliseconds kStopGrace{5000};

std::string RandomToken(size_t length) {
  static const char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device device;
  // Both ends of the range are inclusive. The array has 62 characters plus the ending NUL, so
  // sizeof is 63 and the last index picked is 61, the digit 9.
  std::uniform_int_distribution<size_t> pick(0, sizeof(kAlphabet) - 2);
  std::string out;
  for (size_t i = 0; i < length; ++i) out.push_back(kAlphabet[pick(device)]);
  return out;
}

// A Lua string literal holding `text` exactly.
std::string LuaString(const std::string& text) {
  std::string out = "\"";
  // Read as unsigned so that bytes from 0x80 up, as in UTF-8 text, do not compare as negative and
  // are copied unchanged by the last branch.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\" + std::to_string(c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// The contents of `path` from byte `offset` on.
std::string ReadFrom(const std::string& path, uintmax_t offset) {
  // A file that does not exist yet gives an empty string, so Launch can poll the log before
  // Prosody has created it.
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

uint16_t FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // The port stays 0 in the zeroed address, which asks the kernel to choose a free one;
  // getsockname then reads back which it was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  // Closing frees the port for the server to bind, but from here on another process can take it
  // too.
  close(fd);
  return port;
}

// Success only says that something accepts on the port, not who. A timeout of zero returns false
// without trying once.
bool WaitForPort(uint16_t port, milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    // Every try uses a new socket, because the state of a socket after a failed connect is not
    // portable to rely on.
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
  // A TMPDIR that is set but empty counts as unset.
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/" +
      prefix + "XXXXXX";
  // mkdtemp writes the chosen name over the six X characters, so it needs a writable buffer with
  // its own ending NUL.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) return std::string();
  return std::string(buffer.data());
}

void RemoveFolder(const std::string& folder) {
  // An empty name is what MakeTempFolder returns on failure, and the destructor of a server that
  // got no folder passes it here.
  if (folder.empty()) return;
  std::error_code ignored;
  // The overload with an error code reports failure without throwing a filesystem error, which
  // matters as the destructor calls this.
  std::filesystem::remove_all(folder, ignored);
}

bool ProsodyServer::Available() {
  return !FindProgram("prosody").empty() &&
         !FindProgram("prosodyctl").empty() && !FindProgram("openssl").empty();
}

std::unique_ptr<ProsodyServer> ProsodyServer::Start(
    const ProsodyOptions& options, std::string* error) {
  if (!Available()) {
    *error = "prosody, prosodyctl or openssl is not installed";
    return nullptr;
  }
  // From here on each early return destroys the server, which stops the child if it runs and
  // removes the folder.
  std::unique_ptr<ProsodyServer> server(new ProsodyServer(options));
  server->folder_ = MakeTempFolder("pzqueue-prosody-");
  if (server->folder_.empty()) {
    *error = "cannot make a temp folder";
    return nullptr;
  }
  server->secret_ = options.component_secret.empty() ? RandomToken(24)
                                                     : options.component_secret;
  if (!server->MakeCertificates(error)) return nullptr;
  // Ports are picked free but only taken when Prosody starts; when another
  // process takes one in between, new ones are picked.
  constexpr int kAttempts = 3;
  // Has no end condition: success, a setup error, a failure that is not about ports, or the third
  // attempt returns from inside.
  for (int attempt = 1;; ++attempt) {
    // The ports are written into the config, so new ports need a new file. This also precedes
    // Register, which passes that config to prosodyctl.
    if (!server->PickPorts(error) || !server->WriteFiles(error)) {
      return nullptr;
    }
    // Accounts are kept in the data folder, which survives a retry, so they are registered once
    // only.
    if (attempt == 1) {
      for (const ProsodyAccount& account : options.accounts) {
        if (!server->Register(account, error)) return nullptr;
      }
    }
    bool port_taken = false;
    if (server->Launch(error, &port_taken)) return server;
    // A failure for any other reason would not be cured by new ports, so it ends the start at
    // once.
    if (!port_taken || attempt == kAttempts) return nullptr;
  }
}

bool ProsodyServer::PickPorts(std::string* error) {
  c2s_port_ = FreeLoopbackPort();
  component_port_ = FreeLoopbackPort();
  // Each probe closes its socket before the next one opens, so the kernel may give the same port
  // twice. Up to ten more picks look for a different one, and the check below rejects what is
  // still equal or 0.
  for (int attempt = 0; attempt < 10 && component_port_ == c2s_port_;
       ++attempt) {
    component_port_ = FreeLoopbackPort();
  }
  if (c2s_port_ == 0 || component_port_ == 0 || c2s_port_ == component_port_) {
    *error = "no free loopback port";
    return false;
  }
  return true;
}

ProsodyServer::~ProsodyServer() {
  // The process has to end before the folder goes, or it could still write files there during the
  // removal.
  Stop();
  RemoveFolder(folder_);
}

bool ProsodyServer::MakeCertificates(std::string* error) {
  const std::string log = folder_ + "/openssl.log";
  const std::string ec = "ec_paramgen_curve:P-256";
  // Makes a self-signed CA as a key and certificate pair named after its first argument. The
  // -nodes option leaves the key without a passphrase, so no later step stops to ask for one.
  auto ca = [&](const std::string& name, const std::string& subject) {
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
  // Names given in the options replace the defaults entirely; the domain and components are then
  // not added. The list is never empty after this, which names.front() below relies on.
  std::vector<std::string> names = options_.certificate_names;
  if (names.empty()) {
    names.push_back(options_.domain);
    names.insert(names.end(), options_.components.begin(),
                 options_.components.end());
  }
  std::string alt = "subjectAltName=";
  for (size_t i = 0; i < names.size(); ++i) {
    // With the default options this builds
    // "subjectAltName=DNS:pzqueue.test,DNS:queue.pzqueue.test".
    alt += (i == 0 ? "DNS:" : ",DNS:") + names[i];
  }
  if (!WriteFile(folder_ + "/server.ext",
                 alt + "\nbasicConstraints=CA:FALSE\n"
                       "keyUsage=critical,digitalSignature\n"
                       "extendedKeyUsage=serverAuth\n")) {
    *error = "cannot write the certificate extensions";
    return false;
  }
  // The order matters and the chain stops at the first failure: the CA must exist before it signs
  // the server's request. The extensions are given at the signing step, since openssl x509 does
  // not by default take them over from the request.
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

bool ProsodyServer::WriteFiles(std::string* error) {
  std::error_code made;
  // An existing folder is not an error for create_directory, so this passes again when Start
  // retries with new ports.
  std::filesystem::create_directory(folder_ + "/data", made);
  if (!made && !options_.tls) {
    // Without TLS the certificates setting points to this empty folder, so that Prosody does not
    // find the server.crt made in the main one.
    std::filesystem::create_directory(folder_ + "/no-certificates", made);
  }
  if (made) {
    *error = "cannot make the data folder";
    return false;
  }
  std::ostringstream config;
  // Global settings must come before the VirtualHost line, because Prosody applies whatever
  // follows a VirtualHost or Component line to that host alone. The run_as_root line is added only
  // for uid 0, where Prosody would otherwise refuse to start. Launch searches the log named here,
  // so its path and a level that shows service activation must stay.
  config << "-- Generated for one test run.\n"
         << "pidfile = " << LuaString(folder_ + "/prosody.pid") << "\n"
         << "data_path = " << LuaString(folder_ + "/data") << "\n"
         << "certificates = "
         << LuaString(options_.tls ? folder_ : folder_ + "/no-certificates")
         << "\n"
         << "log = { " << (options_.debug_log ? "debug" : "info") << " = "
         << LuaString(log_path()) << " }\n"
         << "interfaces = { \"127.0.0.1\" }\n"
         << "c2s_ports = { " << c2s_port_ << " }\n"
         << "c2s_direct_tls_ports = { }\n"
         << "legacy_ssl_ports = { }\n"
         << "component_interfaces = { \"127.0.0.1\" }\n"
         << "component_ports = { " << component_port_ << " }\n"
         << "modules_enabled = { \"roster\"; \"saslauth\"; "
         << (options_.tls ? "\"tls\"; " : "")
         << "\"disco\"; \"ping\"; \"posix\" }\n"
         << "modules_disabled = { \"s2s\" }\n"
         << (geteuid() == 0 ? "run_as_root = true\n" : "")
         << "network_settings = { nagle = false }\n"
         << "c2s_require_encryption = " << (options_.tls ? "true" : "false")
         << "\n"
         << "allow_registration = false\n"
         << "authentication = \"internal_hashed\"\n"
         << "storage = \"internal\"\n"
         << "VirtualHost " << LuaString(options_.domain) << "\n";
  if (options_.tls) {
    config << "  ssl = { certificate = " << LuaString(folder_ + "/server.crt")
           << "; key = " << LuaString(folder_ + "/server.key") << " }\n";
  }
  for (const std::string& component : options_.components) {
    // All components share one secret, so a test can log in as any of them with
    // component_secret().
    config << "Component " << LuaString(component) << "\n"
           << "  component_secret = " << LuaString(secret_) << "\n";
    if (std::find(options_.unchecked_from_components.begin(),
                  options_.unchecked_from_components.end(),
                  component) != options_.unchecked_from_components.end()) {
      config << "  validate_from_addresses = false\n";
    }
  }
  if (!WriteFile(config_path(), config.str())) {
    *error = "cannot write " + config_path();
    return false;
  }
  return true;
}

bool ProsodyServer::Register(const ProsodyAccount& account,
                             std::string* error) {
  // Uses the same config as the server, so the account lands in this folder's data and under this
  // domain. The config must already be written.
  int status = RunProgram({"prosodyctl", "--config", config_path(), "register",
                           account.user, options_.domain, account.password},
                          folder_ + "/prosodyctl.log", kToolTimeout);
  if (status != 0) {
    *error = "prosodyctl register " + account.user + " failed; see " + folder_ +
             "/prosodyctl.log";
    return false;
  }
  return true;
}

// Works in two phases under one deadline: first both ports must accept a connection, then the log
// must show that Prosody is the one listening.
bool ProsodyServer::Launch(std::string* error, bool* port_taken) {
  *port_taken = false;
  // Only what this start writes to the log counts.
  std::error_code no_size;
  // The log is kept across starts. StartAgain uses the same ports, so without this offset the
  // activation lines of the earlier run would pass for the new one.
  uintmax_t log_start = std::filesystem::file_size(log_path(), no_size);
  // On error file_size returns the largest value, not 0. A first start has no log yet, so reading
  // begins at the top.
  if (no_size) log_start = 0;
  ChildOptions options;
  options.stdout_path = folder_ + "/console.log";
  if (!child_.Start({"prosody", "-F", "--config", config_path()}, options,
                    error)) {
    return false;
  }
  Clock::time_point deadline = Clock::now() + options_.start_timeout;
  for (uint16_t port : {c2s_port_, component_port_}) {
    // Short slices of 50 ms let the loop notice a child that exited well before the full start
    // timeout is over.
    while (!WaitForPort(port, milliseconds(50))) {
      if (!child_.running() || Clock::now() >= deadline) {
        // Leaves *port_taken false, so Start gives up here and does not pick new ports.
        child_.Kill();
        *error = "prosody did not start; its log ends with:\n" + LogTail();
        return false;
      }
    }
  }
  // A port that accepts may belong to someone else: the log says whether
  // Prosody itself listens on both.
  const std::string c2s =
      "Activated service 'c2s' on [127.0.0.1]:" + std::to_string(c2s_port_);
  const std::string component =
      "Activated service 'component' on [127.0.0.1]:" +
      std::to_string(component_port_);
  while (true) {
    std::string text = ReadFrom(log_path(), log_start);
    if (text.find("Failed to open server port") != std::string::npos) {
      *port_taken = true;
      break;
    }
    // Both lines are needed, in any order, since one port may be Prosody's while the other belongs
    // to another process.
    if (text.find(c2s) != std::string::npos &&
        text.find(component) != std::string::npos) {
      return true;
    }
    if (!child_.running() || Clock::now() >= deadline) {
      // The ports accepted, but not for Prosody.
      *port_taken = child_.running();
      break;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  // Ends the child before returning, so that a retry does not start a second Prosody on the same
  // folder.
  child_.Kill();
  *error =
      "prosody did not listen on its ports; its log ends with:\n" + LogTail();
  return false;
}

bool ProsodyServer::Stop() {
  // Makes a repeated call harmless: after an explicit Stop or Kill, the destructor's own Stop
  // finds nothing running and returns false.
  if (!child_.running()) return false;
  child_.Terminate(kStopGrace);
  return true;
}

void ProsodyServer::Kill() { child_.Kill(); }

bool ProsodyServer::StartAgain(std::string* error) {
  // Refused while running, as a second process would compete for the same ports and data.
  if (child_.running()) {
    *error = "prosody is still running";
    return false;
  }
  bool port_taken = false;
  // The port_taken answer is dropped on purpose: clients expect the old ports, so there is no
  // retry on others.
  return Launch(error, &port_taken);
}

bool ProsodyServer::running() { return child_.running(); }

std::string ProsodyServer::LogTail(size_t lines) const {
  std::ifstream in(log_path());
  std::deque<std::string> tail;
  std::string line;
  while (std::getline(in, line)) {
    tail.push_back(line);
    // Trims after each push, so at most `lines` lines are held however long the log is. With 31
    // lines and a limit of 30, the first is dropped; a missing log gives an empty string.
    if (tail.size() > lines) tail.pop_front();
  }
  std::string out;
  for (const std::string& kept : tail) out += kept + "\n";
  return out;
}

}  // namespace pztest
