/*
 * Generates a Prosody configuration, starts Prosody on it and checks in its log that the ports are
 * its own. The steps depend on their order: WriteConfig writes the ports that PickPorts chose and
 * sets log_path_, which Launch reads. Launch reports a taken port apart from other failures, so
 * that its caller can repeat the steps with new ports. RegisterAll needs the written config too,
 * since prosodyctl finds the server's data folder through it.
 */
#include "testing/prosody_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

namespace pztest {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kToolTimeout{20000};

// A Lua string literal holding `text` exactly.
std::string LuaString(const std::string& text) {
  std::string out = "\"";
  // Read as unsigned so that UTF-8 bytes from 0x80 up pass through unchanged instead of counting
  // as below 0x20.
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

}  // namespace

ProsodyServer::ProsodyServer(const ServerOptions& options)
    : XmppServer(options) {
  // These are Prosody's own log texts for the stages of a login, so a change of wording in Prosody
  // has to be followed here.
  signs_.tls_started = "TLS negotiation started";
  signs_.mechanisms_offered = "Offering usable mechanisms";
  signs_.login_attempt = "Received[c2s_unauthed]: <auth ";
  signs_.authenticated = "Authenticated as";
  signs_.component_login = "External component successfully authenticated";
}

bool ProsodyServer::Available() {
  // openssl is required even when TLS is off, since this check doesn't see the options.
  return !FindProgram("prosody").empty() &&
         !FindProgram("prosodyctl").empty() && !FindProgram("openssl").empty();
}

std::unique_ptr<ProsodyServer> ProsodyServer::Start(
    const ServerOptions& options, std::string* error) {
  if (!Available()) {
    *error = "prosody, prosodyctl or openssl is not installed";
    return nullptr;
  }
  std::unique_ptr<ProsodyServer> server(new ProsodyServer(options));
  if (!server->Setup("pzqueue-prosody-", error)) return nullptr;
  return server;
}

bool ProsodyServer::PickPorts(std::string* error) {
  std::vector<uint16_t> ports;
  if (!FreeLoopbackPorts(2, &ports)) {
    *error = "no free loopback port";
    return false;
  }
  c2s_port_ = ports[0];
  shared_component_port_ = ports[1];
  component_ports_.clear();
  for (const std::string& component : options_.components) {
    if (!options_.include_file.empty()) {
      // The included file's port, one for all.
      auto found = options_.included_component_ports.find(component);
      if (found == options_.included_component_ports.end()) {
        *error = "no included_component_ports entry for " + component;
        return false;
      }
      // Launch waits for one component port, so the included file must give the components the
      // same one; with different ones the last in the list would win. The free port picked above
      // then goes unused, and a retry gets a new c2s port but the same component port.
      shared_component_port_ = found->second;
    }
    component_ports_[component] = shared_component_port_;
  }
  return true;
}

bool ProsodyServer::WriteConfig(std::string* error) {
  log_path_ = folder_ + "/prosody.log";
  std::error_code made;
  // made holds the error, not the success: it stays clear when the folder exists already, so a
  // second call passes.
  std::filesystem::create_directory(folder_ + "/data", made);
  if (!made && !options_.tls) {
    // Without TLS, certificates points at this empty folder, so that Prosody's own search finds
    // none.
    std::filesystem::create_directory(folder_ + "/no-certificates", made);
  }
  if (made) {
    *error = "cannot make the data folder";
    return false;
  }
  std::ostringstream config;
  // Order matters: settings before the VirtualHost line are global, and those after a VirtualHost
  // or Component line belong to that host alone. The component ports are left out when there is an
  // included file, which brings its own. Prosody refuses to run as root unless run_as_root is set.
  config << "-- Generated for one test run.\n"
         << "pidfile = " << LuaString(folder_ + "/prosody.pid") << "\n"
         << "data_path = " << LuaString(folder_ + "/data") << "\n"
         << "certificates = "
         << LuaString(options_.tls ? folder_ : folder_ + "/no-certificates")
         << "\n"
         << "log = { " << (options_.debug_log ? "debug" : "info") << " = "
         << LuaString(log_path_) << " }\n"
         << "interfaces = { \"127.0.0.1\" }\n"
         << "c2s_ports = { " << c2s_port_ << " }\n"
         << "c2s_direct_tls_ports = { }\n"
         << "legacy_ssl_ports = { }\n"
         << (options_.include_file.empty()
                 ? "component_interfaces = { \"127.0.0.1\" }\n"
                   "component_ports = { " +
                       std::to_string(shared_component_port_) + " }\n"
                 : std::string())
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
    if (!options_.include_file.empty()) break;  // the file declares them
    config << "Component " << LuaString(component) << "\n"
           << "  component_secret = " << LuaString(secret_) << "\n";
    // Turns off Prosody's check that a component sends only from addresses of its own domain, for
    // the components listed.
    if (std::find(options_.unchecked_from_components.begin(),
                  options_.unchecked_from_components.end(),
                  component) != options_.unchecked_from_components.end()) {
      config << "  validate_from_addresses = false\n";
    }
  }
  if (!options_.include_file.empty()) {
    config << "Include " << LuaString(options_.include_file) << "\n";
  }
  if (!WriteTextFile(config_path(), config.str())) {
    *error = "cannot write " + config_path();
    return false;
  }
  return true;
}

bool ProsodyServer::RegisterAll(const std::vector<ServerAccount>& accounts,
                                std::string* error) {
  for (const ServerAccount& account : accounts) {
    // Accounts are made one at a time up to the first failure; those before it stay registered.
    int status =
        RunProgram({"prosodyctl", "--config", config_path(), "register",
                    account.user, options_.domain, account.password},
                   folder_ + "/prosodyctl.log", kToolTimeout);
    if (status != 0) {
      *error = "prosodyctl register " + account.user + " failed; see " +
               folder_ + "/prosodyctl.log";
      return false;
    }
  }
  return true;
}

bool ProsodyServer::Launch(std::string* error, bool* port_taken) {
  *port_taken = false;
  // Only what this start writes to the log counts.
  std::error_code no_size;
  uintmax_t log_start = std::filesystem::file_size(log_path_, no_size);
  // A missing log makes file_size return the largest value, so the first start reads from 0
  // instead.
  if (no_size) log_start = 0;
  ChildOptions options;
  options.stdout_path = folder_ + "/console.log";
  // -F keeps Prosody in the foreground, so child_ is the server itself and Kill reaches it.
  if (!child_.Start({"prosody", "-F", "--config", config_path()}, options,
                    error)) {
    return false;
  }
  // One deadline serves both loops below. The first waits in slices of at most 250 ms, so that a
  // logged port failure or an exit is noticed soon and not only after start_timeout.
  Clock::time_point deadline = Clock::now() + options_.start_timeout;
  // A port that another process took meanwhile is never ours: the log
  // says so at once, and the caller starts again on new ports.
  while (!WaitForPorts({c2s_port_, shared_component_port_},
                       std::min(deadline, Clock::now() + milliseconds(250)))) {
    const bool taken =
        ReadFileFrom(log_path_, log_start).find("Failed to open server port") !=
        std::string::npos;
    if (taken || Clock::now() >= deadline || !child_.running()) {
      *port_taken = taken;
      child_.Kill();
      *error = "prosody did not start; its log ends with:\n" + LogTail();
      return false;
    }
  }
  // A port that accepts may belong to someone else: the log says whether
  // Prosody itself listens on both.
  const std::string c2s =
      "Activated service 'c2s' on [127.0.0.1]:" + std::to_string(c2s_port_);
  const std::string component =
      "Activated service 'component' on [127.0.0.1]:" +
      std::to_string(shared_component_port_);
  // The log lines may come a moment after the ports accept, so this polls until both are there.
  while (true) {
    std::string text = ReadFileFrom(log_path_, log_start);
    if (text.find("Failed to open server port") != std::string::npos) {
      *port_taken = true;
      break;
    }
    if (text.find(c2s) != std::string::npos &&
        text.find(component) != std::string::npos) {
      return true;
    }
    // Prosody still running at the deadline means that something else may have answered on the
    // ports, so it is reported as a taken port. If Prosody exited, new ports are not expected to
    // help, and port_taken stays false.
    if (!child_.running() || Clock::now() >= deadline) {
      // The ports accepted, but not for Prosody.
      *port_taken = child_.running();
      break;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  child_.Kill();
  *error =
      "prosody did not listen on its ports; its log ends with:\n" + LogTail();
  return false;
}

}  // namespace pztest
