/*
 * Runs one ejabberd node as a child erl process, with its configuration, Mnesia spool and logs in
 * a folder of its own. PickPorts chooses the ports and fills site_, WriteConfig writes them into
 * the configuration and sets log_path_, and Launch starts erl and reads that log until the
 * listeners are announced. RegisterAll then adds the accounts on the running node through a
 * second, hidden erl. Each step uses what the earlier ones left in the object, so the order
 * matters.
 */
#include "testing/ejabberd_fixture.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

namespace pztest {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kToolTimeout{20000};

// A double-quoted YAML scalar holding `text` exactly.
std::string YamlString(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Unsigned, because a UTF-8 byte such as 0xc3 would be negative as a signed char and pass for a
  // control character. Bytes from 0x80 up are copied as they are.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      // Two hex digits, high half first: a newline, 0x0a, gives kHex[0] and kHex[10], so \x0a.
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

}  // namespace

EjabberdServer::EjabberdServer(const ServerOptions& options,
                               const EjabberdNodeOptions& node_options)
    : XmppServer(options), node_options_(node_options) {
  // Made once per object, not per start: Mnesia's schema in the spool is bound to the node name,
  // so a later start on the same spool needs the same name.
  node_ = NewNodeName(node_options_.name_prefix);
  site_.net_ticktime_seconds = node_options_.net_ticktime_seconds;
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
  // A node on a shared epmd has not started epmd_, so the shared one is left running.
  epmd_.Kill();
}

bool EjabberdServer::Available() {
  return !FindProgram("erl").empty() && !FindProgram("epmd").empty() &&
         !EjabberdLibs().empty() && !FindProgram("openssl").empty();
}

std::unique_ptr<EjabberdServer> EjabberdServer::Start(
    const ServerOptions& options, std::string* error) {
  return StartNode(options, EjabberdNodeOptions(), error);
}

std::unique_ptr<EjabberdServer> EjabberdServer::StartNode(
    const ServerOptions& options, const EjabberdNodeOptions& node_options,
    std::string* error) {
  if (!Available()) {
    *error = "erl, epmd, ejabberd or openssl is not installed";
    return nullptr;
  }
  std::unique_ptr<EjabberdServer> server(
      new EjabberdServer(options, node_options));
  // On failure the server is destroyed on return, and its destructor kills whatever had been
  // started.
  if (!server->Setup("pzqueue-ejabberd-", error)) return nullptr;
  return server;
}

bool EjabberdServer::PickPorts(std::string* error) {
  epmd_.Kill();  // it listens on the port picked before
  std::vector<uint16_t> ports;
  const bool included = !options_.include_file.empty();
  // Ports are handed out by position: the client port, then the epmd's if it is this node's own,
  // then the components'. With an own epmd and two components, 2 + 2 = 4 ports are asked for and
  // the components get ports[2] and ports[3]; on a shared epmd it is 3, and they get ports[1] and
  // ports[2]. With an include_file the components' ports come from its map instead.
  const size_t own = own_epmd() ? 2 : 1;
  if (!FreeLoopbackPorts(own + (included ? 0 : options_.components.size()),
                         &ports)) {
    *error = "no free loopback port";
    return false;
  }
  c2s_port_ = ports[0];
  site_.home = folder_;
  site_.epmd_port = own_epmd() ? ports[1] : node_options_.epmd_port;
  // Launch waits for a listener for each entry here, so entries of an earlier pick must go.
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
      component_ports_[component] = ports[own + i];
    }
  }
  return true;
}

std::vector<std::string> EjabberdServer::Environment() const {
  std::vector<std::string> environment = site_.Environment();
  environment.insert(environment.end(),
                     {"EJABBERD_CONFIG_PATH=" + config_path(),
                      "EJABBERD_LOG_PATH=" + folder_ + "/ejabberd.log"});
  return environment;
}

bool EjabberdServer::WriteConfig(std::string* error) {
  // The console shows the log at once; ejabberd.log is written late.
  log_path_ = folder_ + "/console.log";
  std::error_code made;
  // A spool that is already there is no error, so its data is kept. Despite its name, made holds
  // the error: it is true when the folder could not be made.
  std::filesystem::create_directory(folder_ + "/spool", made);
  if (made) {
    *error = "cannot make the spool folder";
    return false;
  }
  // A node alone can take a random cookie; nodes of a cluster are given a common one, without
  // which Erlang nodes refuse to connect.
  if (!WriteErlangHome(folder_,
                       node_options_.cookie.empty() ? LowercaseToken(32)
                                                    : node_options_.cookie,
                       error)) {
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
  // Zero leaves ejabberd's own default in force.
  if (node_options_.net_ticktime_seconds > 0) {
    config << "net_ticktime: " << node_options_.net_ticktime_seconds << "\n";
  }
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
    // PickPorts must have run: for a component it has not placed, operator[] would quietly insert
    // port 0.
    config << "  - port: " << component_ports_[component] << "\n"
           << "    ip: \"127.0.0.1\"\n"
           << "    module: ejabberd_service\n"
           << "    hosts:\n"
           << "      " << YamlString(component) << ":\n"
           << "        password: " << YamlString(secret_) << "\n";
    // By default ejabberd refuses a component's stanza whose sender is outside the component's own
    // domain; check_from: false lifts this for the listed components.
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

// Needs the node running, since the hidden erl makes its calls there. The exit status is 0 just
// when no account failed and the log was synced. With no accounts the file is empty, consult gives
// an empty list, and the sync alone decides.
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
  const std::string log = folder_ + "/register.log";
  const int status = RunHiddenErl(site_, eval, log, kToolTimeout, error);
  // Removed before the status is looked at, so that the passwords do not stay on disk after a
  // failed run either.
  std::filesystem::remove(list);
  if (status == -1) return false;
  if (status != 0) {
    *error = "registering accounts failed; see " + log;
    return false;
  }
  return true;
}

// Sets *port_taken when the failure is a port already in use, which tells the caller that other
// ports may help; for other failures of the node it stays false.
bool EjabberdServer::Launch(std::string* error, bool* port_taken) {
  *port_taken = false;
  // Only what this start writes to the console counts.
  std::error_code no_size;
  // If the log already holds 5000 bytes from an earlier start, reading begins at byte 5000, so old
  // "is started" lines do not count. On the first start there is no file, file_size fails, and
  // reading begins at 0.
  uintmax_t log_start = std::filesystem::file_size(log_path_, no_size);
  if (no_size) log_start = 0;
  // An own epmd must be up before erl, because a distributed node registers with it as it starts.
  // On a shared epmd the first operand is false and nothing is started.
  if (own_epmd() && !epmd_.Start(site_.epmd_port, folder_ + "/epmd.log",
                                 options_.start_timeout, error, port_taken)) {
    return false;
  }
  std::vector<std::string> argv = {"erl"};
  for (std::string& arg : site_.NodeArguments(node_)) {
    argv.push_back(std::move(arg));
  }
  // The value after -mnesia dir is parsed as an Erlang term, hence ErlangBytes around the path.
  // ejabberd drops log events beyond its burst limit, and a dropped line could keep the wait below
  // from ending, so the limit is set very high.
  argv.insert(argv.end(),
              {"-mnesia", "dir", ErlangBytes(folder_ + "/spool"), "-ejabberd",
               "log_burst_limit_count", "1000000", "-s", "ejabberd"});
  ChildOptions options;
  options.stdout_path = log_path_;
  options.environment = Environment();
  if (!child_.Start(argv, options, error)) return false;

  // The closing " for" ends the number, so that port 5222 is not found in a line about port 52221.
  std::vector<std::string> listening = {
      "Start accepting TCP connections at "
      "127.0.0.1:" +
      std::to_string(c2s_port_) + " for"};
  for (const auto& [component, port] : component_ports_) {
    listening.push_back("Start accepting TCP connections at 127.0.0.1:" +
                        std::to_string(port) + " for");
  }
  // One deadline covers both the wait for the log lines and WaitServing after it.
  Clock::time_point deadline = Clock::now() + options_.start_timeout;
  // The log says when ejabberd itself listens on every port; a port that
  // accepts may belong to someone else.
  while (true) {
    // Reads everything since log_start again in each round, so a line caught half written is
    // matched whole in a later one.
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
      if (WaitServing(deadline)) return true;
      break;
    }
    // A child that has exited ends the wait at once instead of using up the timeout.
    if (!child_.running() || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(milliseconds(5));
  }
  // Ends a node that is up but not serving. An own epmd keeps running until PickPorts or the
  // destructor kills it.
  child_.Kill();
  *error =
      "ejabberd did not listen on its ports; its log ends with:\n" + LogTail();
  return false;
}

}  // namespace pztest
