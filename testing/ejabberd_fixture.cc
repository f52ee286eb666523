#include "testing/ejabberd_fixture.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sstream>
#include <thread>

namespace pztest {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kToolTimeout{20000};

// The folder holding ejabberd's Erlang applications (ejabberd-*/ebin), for
// ERL_LIBS; empty when none is installed.
std::string EjabberdLibs() {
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

const std::string& Libs() {
  static const std::string libs = EjabberdLibs();
  return libs;
}

// A double-quoted YAML scalar holding `text` exactly.
std::string YamlString(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// An Erlang list of the bytes of `text`: exact, whatever they are.
std::string ErlangBytes(const std::string& text) {
  std::string out = "[";
  for (size_t i = 0; i < text.size(); ++i) {
    if (i > 0) out += ",";
    out += std::to_string(static_cast<unsigned char>(text[i]));
  }
  return out + "]";
}

std::string LowercaseToken(size_t length) {
  std::string token = RandomToken(length);
  for (char& c : token) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return token;
}

}  // namespace

EjabberdServer::EjabberdServer(const ServerOptions& options)
    : XmppServer(options) {
  node_ = "pz" + LowercaseToken(12) + "@127.0.0.1";
  // At debug level ejabberd logs every element it sends and receives.
  signs_.tls_started = "<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>";
  signs_.mechanisms_offered =
      "<mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>";
  signs_.login_attempt = "Received XML on stream = <<\"<auth ";
  signs_.authenticated = "Accepted c2s ";
  signs_.component_login = "Accepted external component ";
}

EjabberdServer::~EjabberdServer() {
  Kill();
  epmd_.Kill();
}

bool EjabberdServer::Available() {
  return !FindProgram("erl").empty() && !FindProgram("epmd").empty() &&
         !Libs().empty() && !FindProgram("openssl").empty();
}

std::unique_ptr<EjabberdServer> EjabberdServer::Start(
    const ServerOptions& options, std::string* error) {
  if (!Available()) {
    *error = "erl, epmd, ejabberd or openssl is not installed";
    return nullptr;
  }
  std::unique_ptr<EjabberdServer> server(new EjabberdServer(options));
  if (!server->Setup("pzqueue-ejabberd-", error)) return nullptr;
  return server;
}

bool EjabberdServer::PickPorts(std::string* error) {
  epmd_.Kill();  // it listens on the port picked before
  std::vector<uint16_t> ports;
  const bool included = !options_.include_file.empty();
  if (!FreeLoopbackPorts(2 + (included ? 0 : options_.components.size()),
                         &ports)) {
    *error = "no free loopback port";
    return false;
  }
  c2s_port_ = ports[0];
  epmd_port_ = ports[1];
  component_ports_.clear();
  for (size_t i = 0; i < options_.components.size(); ++i) {
    const std::string& component = options_.components[i];
    if (included) {
      // The included file's listener.
      auto found = options_.included_component_ports.find(component);
      if (found == options_.included_component_ports.end()) {
        *error = "no included_component_ports entry for " + component;
        return false;
      }
      component_ports_[component] = found->second;
    } else {
      component_ports_[component] = ports[2 + i];
    }
  }
  return true;
}

std::vector<std::string> EjabberdServer::Environment() const {
  // HOME holds the cookie (and anything else erl keeps there).
  return {"HOME=" + folder_,
          "ERL_LIBS=" + Libs(),
          "ERL_INETRC=" + folder_ + "/inetrc",
          "ERL_CRASH_DUMP=" + folder_ + "/erl_crash.dump",
          "ERL_CRASH_DUMP_BYTES=0",
          "ERL_EPMD_PORT=" + std::to_string(epmd_port_),
          "EJABBERD_CONFIG_PATH=" + config_path(),
          "EJABBERD_LOG_PATH=" + folder_ + "/ejabberd.log"};
}

std::vector<std::string> EjabberdServer::NodeArguments(
    const std::string& node) const {
  return {"-name",       node,       "-start_epmd",
          "false",       "-kernel",  "inet_dist_use_interface",
          "{127,0,0,1}", "-noinput", "-noshell"};
}

bool EjabberdServer::WriteConfig(std::string* error) {
  // The console shows the log at once; ejabberd.log is written late.
  log_path_ = folder_ + "/console.log";
  std::error_code made;
  std::filesystem::create_directory(folder_ + "/spool", made);
  if (made) {
    *error = "cannot make the spool folder";
    return false;
  }
  // The cookie, readable by its owner only, as erl demands.
  const std::string cookie = folder_ + "/.erlang.cookie";
  std::filesystem::remove(cookie, made);
  if (!WriteTextFile(cookie, LowercaseToken(32)) ||
      chmod(cookie.c_str(), 0400) != 0 ||
      // Names come from the hosts file only: no lookup leaves the machine.
      !WriteTextFile(folder_ + "/inetrc",
                     "{lookup, [file]}.\n"
                     "{host, {127,0,0,1}, [\"localhost\"]}.\n")) {
    *error = "cannot write the cookie or inetrc";
    return false;
  }
  std::ostringstream config;
  config << "# Generated for one test run.\n"
         << "hosts:\n  - " << YamlString(options_.domain) << "\n"
         << "loglevel: " << (options_.debug_log ? "debug" : "info") << "\n"
         << "log_rotate_size: infinity\n"
         << "auth_method: internal\n"
         << "auth_password_format: scram\n"
         << "default_db: mnesia\n"
         << "s2s_access: none\n";
  if (options_.tls) {
    config << "certfiles:\n"
           << "  - " << YamlString(folder_ + "/server.crt") << "\n"
           << "  - " << YamlString(folder_ + "/server.key") << "\n"
           << "ca_file: " << YamlString(ca_file()) << "\n";
  }
  config << "listen:\n"
         << "  - port: " << c2s_port_ << "\n"
         << "    ip: \"127.0.0.1\"\n"
         << "    module: ejabberd_c2s\n"
         << (options_.tls ? "    starttls_required: true\n"
                          : "    starttls: false\n");
  for (const std::string& component : options_.components) {
    if (!options_.include_file.empty()) break;  // the file declares them
    config << "  - port: " << component_ports_[component] << "\n"
           << "    ip: \"127.0.0.1\"\n"
           << "    module: ejabberd_service\n"
           << "    hosts:\n"
           << "      " << YamlString(component) << ":\n"
           << "        password: " << YamlString(secret_) << "\n";
    if (std::find(options_.unchecked_from_components.begin(),
                  options_.unchecked_from_components.end(),
                  component) != options_.unchecked_from_components.end()) {
      config << "    check_from: false\n";
    }
  }
  if (!options_.include_file.empty()) {
    // As deploy/ejabberd/pzqueue.yml tells an operator to include it: its
    // listeners are added to those above.
    config << "include_config_file:\n"
           << "  " << YamlString(options_.include_file) << ":\n"
           << "    allow_only: [listen]\n";
  }
  config << "modules:\n"
         << "  mod_disco: {}\n"
         << "  mod_ping: {}\n"
         << "  mod_roster: {}\n";
  if (!WriteTextFile(config_path(), config.str())) {
    *error = "cannot write " + config_path();
    return false;
  }
  return true;
}

bool EjabberdServer::RegisterAll(const std::vector<ServerAccount>& accounts,
                                 std::string* error) {
  // The passwords go through a file of the owner's, not the command line.
  const std::string list = folder_ + "/accounts.eterm";
  std::string terms;
  for (const ServerAccount& account : accounts) {
    terms += "{" + ErlangBytes(account.user) + "," +
             ErlangBytes(options_.domain) + "," +
             ErlangBytes(account.password) + "}.\n";
  }
  if (!WriteTextFile(list, terms) || chmod(list.c_str(), 0600) != 0) {
    *error = "cannot write " + list;
    return false;
  }
  const std::string eval =
      "{ok, Accounts} = file:consult(" + ErlangBytes(list) +
      "),"
      "Failed = [{U, R} || {U, D, P} <- Accounts,"
      "  R <- [rpc:call('" +
      node_ +
      "', ejabberd_auth, try_register,"
      "    [list_to_binary(U), list_to_binary(D), list_to_binary(P)], "
      "10000)],"
      "  R =/= ok],"
      // On disk now, so that they outlive a SIGKILL.
      "Synced = rpc:call('" +
      node_ +
      "', mnesia, sync_log, [], 10000),"
      "io:format(\"not registered: ~p; log synced: ~p~n\", [Failed, Synced]),"
      "halt(case {Failed, Synced} of {[], ok} -> 0; _ -> 1 end).";
  std::vector<std::string> argv = {"erl"};
  for (std::string& arg :
       NodeArguments("pzctl" + LowercaseToken(12) + "@127.0.0.1")) {
    argv.push_back(std::move(arg));
  }
  argv.insert(argv.end(), {"-dist_listen", "false", "-hidden", "-eval", eval});
  ChildProcess erl;
  ChildOptions options;
  options.stdout_path = folder_ + "/register.log";
  options.environment = Environment();
  bool ok = erl.Start(argv, options, error);
  std::optional<ChildExit> ended;
  if (ok) ended = erl.Wait(kToolTimeout);
  if (ok && !ended) erl.Kill();
  std::filesystem::remove(list);
  if (!ok) return false;
  if (!ended || !ended->exited || ended->code != 0) {
    *error = "registering accounts failed; see " + options.stdout_path;
    return false;
  }
  return true;
}

bool EjabberdServer::StartEpmd(std::string* error, bool* port_taken) {
  if (epmd_.running()) return true;
  ChildOptions options;
  options.stdout_path = folder_ + "/epmd.log";
  if (!epmd_.Start({"epmd", "-port", std::to_string(epmd_port_), "-address",
                    "127.0.0.1"},
                   options, error)) {
    return false;
  }
  const Clock::time_point deadline = Clock::now() + options_.start_timeout;
  while (!WaitForPort(epmd_port_, milliseconds(50))) {
    if (!epmd_.running() || Clock::now() >= deadline) {
      // It ends at once when its port is taken.
      *port_taken = !epmd_.running();
      epmd_.Kill();
      *error = "epmd did not listen on its port; see " + options.stdout_path;
      return false;
    }
  }
  return true;
}

bool EjabberdServer::Launch(std::string* error, bool* port_taken) {
  *port_taken = false;
  // Only what this start writes to the console counts.
  std::error_code no_size;
  uintmax_t log_start = std::filesystem::file_size(log_path_, no_size);
  if (no_size) log_start = 0;
  if (!StartEpmd(error, port_taken)) return false;
  std::vector<std::string> argv = {"erl"};
  for (std::string& arg : NodeArguments(node_)) argv.push_back(std::move(arg));
  argv.insert(argv.end(),
              {"-mnesia", "dir", ErlangBytes(folder_ + "/spool"), "-ejabberd",
               "log_burst_limit_count", "1000000", "-s", "ejabberd"});
  ChildOptions options;
  options.stdout_path = log_path_;
  options.environment = Environment();
  if (!child_.Start(argv, options, error)) return false;

  std::vector<uint16_t> ports = {c2s_port_};
  std::vector<std::string> listening = {
      "Start accepting TCP connections at "
      "127.0.0.1:" +
      std::to_string(c2s_port_) + " for"};
  for (const auto& [component, port] : component_ports_) {
    ports.push_back(port);
    listening.push_back("Start accepting TCP connections at 127.0.0.1:" +
                        std::to_string(port) + " for");
  }
  Clock::time_point deadline = Clock::now() + options_.start_timeout;
  // The log says when ejabberd itself listens on every port; a port that
  // accepts may belong to someone else.
  while (true) {
    const std::string text = ReadFileFrom(log_path_, log_start);
    if (text.find("eaddrinuse") != std::string::npos ||
        text.find("address already in use") != std::string::npos) {
      *port_taken = true;
      break;
    }
    bool all = text.find("is started in the node") != std::string::npos;
    for (const std::string& line : listening) {
      all = all && text.find(line) != std::string::npos;
    }
    if (all) {
      if (WaitForPorts(ports, deadline)) return true;
      break;
    }
    if (!child_.running() || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(milliseconds(5));
  }
  child_.Kill();
  *error =
      "ejabberd did not listen on its ports; its log ends with:\n" + LogTail();
  return false;
}

}  // namespace pztest
