/*
 * Runs the service under test against a real XMPP server and drives host programs that take
 * commands on stdin and print JSON objects, one a line. LiveSystem::Start brings up the server
 * first, writes the service's config from the server's port and secret, and then starts the
 * service; StartHost adds clients after that. A HostProgram reads its output through a cursor that
 * moves past each matched line, so expectations have to be made in the order of the output.
 * ListConverges joins the two sides: it compares a host's list with the queues that the service
 * prints until they agree or time is up.
 */
#include "testing/live_system.h"

#include <signal.h>

#include <algorithm>
#include <sstream>
#include <thread>

namespace pztest {

namespace {

// Counts without overlap: "aa" occurs twice in "aaaa". `what` must not be empty, since the search
// would then never advance.
size_t CountOccurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + what.size())) {
    ++count;
  }
  return count;
}

}  // namespace

// Valid JSON that is not an object, such as a number or an array, is refused like malformed text,
// so callers can look up keys in the result without checking its type.
std::optional<Json> ParseLine(const std::string& line) {
  Json value = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

std::string ToString(const std::vector<ListEntry>& entries) {
  std::string text = "[";
  for (const ListEntry& entry : entries) {
    // Longer than the opening bracket means that an entry is already there. One entry gives
    // [sales:bob(Bob)], none gives [].
    if (text.size() > 1) text += ", ";
    text += entry.group + ":" + entry.client + "(" + entry.name + ")";
  }
  return text + "]";
}

HostProgram::~HostProgram() {
  // Stdin is closed before Terminate, so that the program meets the end of its input first.
  child_.CloseStdin();
  child_.Terminate(std::chrono::seconds(10));
}

void HostProgram::Command(const std::string& line) {
  child_.WriteStdin(line + "\n");
}

// A match moves the cursor just past its line, which puts the lines skipped on the way out of
// reach of later calls. On a timeout the cursor stays, and the same lines can be searched again
// with another match.
std::optional<Json> HostProgram::Expect(
    const std::function<bool(const Json&)>& match,
    std::chrono::milliseconds timeout) {
  std::optional<size_t> at = out_->WaitForLine(
      cursor_,
      [&](const std::string& line) {
        std::optional<Json> value = ParseLine(line);
        return value && match(*value);
      },
      timeout);
  if (!at) return std::nullopt;
  cursor_ = *at + 1;
  // The predicate's parsed value is gone by now, so the line is parsed again from the stored text.
  return ParseLine(out_->Texts()[*at]);
}

std::optional<std::vector<Json>> HostProgram::ExpectAll(
    const std::vector<std::function<bool(const Json&)>>& matches,
    std::chrono::milliseconds timeout) {
  std::vector<std::optional<size_t>> found(matches.size());
  std::vector<Json> values(matches.size());
  size_t next = cursor_;
  size_t missing = matches.size();
  // Each new line is offered to the matches still open, in their order.
  std::optional<size_t> done = out_->WaitForLine(
      cursor_,
      [&](const std::string& line) {
        // Advances before the parse, so that lines that are not JSON objects are counted too and
        // the index stays a position in the whole output.
        const size_t index = next++;
        std::optional<Json> value = ParseLine(line);
        // With an empty `matches` nothing is missing from the start, and the first line offered
        // ends the wait whatever it holds.
        if (!value) return missing == 0;
        for (size_t i = 0; i < matches.size(); ++i) {
          if (!found[i] && matches[i](*value)) {
            found[i] = index;
            values[i] = *value;
            --missing;
            break;
          }
        }
        return missing == 0;
      },
      timeout);
  if (!done) return std::nullopt;
  // Lines in between that fitted no match are passed over as well. On a timeout the cursor has not
  // moved and the values found so far are dropped.
  cursor_ = *done + 1;
  return values;
}

std::optional<Json> HostProgram::ExpectEvent(
    uint32_t code, const std::map<std::string, std::string>& fields,
    std::chrono::milliseconds timeout) {
  return Expect(
      [&](const Json& line) {
        // Looking up an absent key in a const Json is undefined, so contains has to come first,
        // here and for the fields below.
        if (!line.contains("event") || line["event"] != code) return false;
        for (const auto& [key, value] : fields) {
          // The wanted value is compared as a JSON string: a line with the number 3 does not equal
          // "3".
          if (!line.contains(key) || line[key] != value) return false;
        }
        return true;
      },
      timeout);
}

// `from` counts all output lines, but the result leaves out those that are not JSON objects, so
// its indexes cannot be used as output positions. The cursor is neither used nor moved.
std::vector<Json> HostProgram::LinesFrom(size_t from) const {
  std::vector<Json> lines;
  std::vector<std::string> all = out_->Texts();
  for (size_t i = from; i < all.size(); ++i) {
    if (std::optional<Json> value = ParseLine(all[i])) {
      lines.push_back(*value);
    }
  }
  return lines;
}

// The answer is a run of "entry" lines closed by one with "entries". Waiting for that closing line
// also moves the cursor past any events printed before it, so expect those before calling List. On
// failure *entries is left as it was.
bool HostProgram::List(std::vector<ListEntry>* entries) {
  const size_t from = cursor_;
  Command("list");
  if (!Expect([](const Json& line) { return line.contains("entries"); })) {
    return false;
  }
  entries->clear();
  std::vector<std::string> all = out_->Texts();
  for (size_t i = from; i + 1 < cursor_; ++i) {
    std::optional<Json> value = ParseLine(all[i]);
    if (value && value->contains("entry")) {
      entries->push_back(ListEntry{(*value)["group"].get<std::string>(),
                                   (*value)["client"].get<std::string>(),
                                   (*value)["name"].get<std::string>()});
    }
  }
  return true;
}

int HostProgram::Finish(std::chrono::milliseconds timeout) {
  child_.CloseStdin();
  std::optional<pztest::ChildExit> ended = child_.Wait(timeout);
  if (!ended) {
    child_.Kill();
    return -1;
  }
  // A death by signal is reported the way shells do: signal 9 gives 137. The -1 above stands for a
  // program that had to be killed after the timeout.
  return ended->exited ? ended->code : 128 + ended->signal;
}

// Each early return destroys the half-built system, so the destructor has to cope with a server
// that is still null and a service that never started.
std::unique_ptr<LiveSystem> LiveSystem::Start(const SystemOptions& options,
                                              std::string* error) {
  if (!pztest::ServerAvailable()) {
    *error = pztest::ServerKind() + " or openssl is not installed";
    return nullptr;
  }
  std::unique_ptr<LiveSystem> system(new LiveSystem);
  system->options_ = options;
  system->folder_ = pztest::MakeTempFolder("pzlive-");
  if (system->folder_.empty()) {
    *error = "cannot make a temporary folder";
    return nullptr;
  }
  pztest::ServerOptions prosody;
  prosody.debug_log = options.debug_log;
  prosody.components.insert(prosody.components.end(),
                            options.extra_components.begin(),
                            options.extra_components.end());
  for (const std::string& user : options.users) {
    // HostProgram::Start builds the same "pw-" string for the environment variable, so the pattern
    // has to change in both places.
    prosody.accounts.push_back({user, "pw-" + user});
    if (!pztest::WriteTextFile(system->password_file(user),
                               "pw-" + user + "\n")) {
      *error = "cannot write " + system->password_file(user);
      return nullptr;
    }
  }
  system->prosody_ = pztest::StartServer(prosody, error);
  if (system->prosody_ == nullptr) return nullptr;

  const std::string secret_file = system->folder_ + "/component.secret";
  pztest::WriteTextFile(secret_file,
                        system->prosody_->component_secret() + "\n");
  // The caller's settings go in first; the component, database and channels set below replace keys
  // of the same name.
  Json config = options.service_settings;
  config["component"] = {
      {"jid", system->component()},
      {"host", system->prosody_->host()},
      {"port", system->prosody_->component_port(system->component())},
      {"secret_file", secret_file}};
  config["database"] = system->database();
  config["channels"] = ChannelsConfig(options.channels, system->domain());
  system->config_file_ = system->folder_ + "/service.json";
  if (!pztest::WriteTextFile(system->config_file_, config.dump(2))) {
    *error = "cannot write " + system->config_file_;
    return nullptr;
  }
  if (!system->StartService(error)) return nullptr;
  return system;
}

// The service ends before the server it is connected to. The folder goes last, because the
// service's config and output file lie in it.
LiveSystem::~LiveSystem() {
  service_.Terminate(std::chrono::seconds(10));
  service_out_.reset();
  prosody_.reset();
  if (!keep_folder_) pztest::RemoveFolder(folder_);
}

// Counts every component login in the server's log so far, not the sessions open now: after one
// reconnect it gives 2. It reads the log anew at each call.
int LiveSystem::component_sessions() const {
  return static_cast<int>(
      CountOccurrences(pztest::ReadFileFrom(prosody_->log_path()),
                       prosody_->log_signs().component_login));
}

bool LiveSystem::WaitForComponent(int sessions,
                                  std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The count is checked before the deadline, so a login that is already logged succeeds even with
  // a timeout of zero.
  while (component_sessions() < sessions) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool LiveSystem::StartService(std::string* error) {
  // Taken before the start, so that logins of earlier runs do not satisfy the wait: with 2 in the
  // log it waits for the third.
  const int before = component_sessions();
  // Numbers the output file, so that a restart does not write into the output of the run before.
  ++service_starts_;
  pztest::ChildOptions options;
  options.stdout_path =
      folder_ + "/service." + std::to_string(service_starts_) + ".out";
  service_out_ = std::make_unique<OutputLines>(options.stdout_path);
  if (!service_.Start({options_.programs.service, "--config", config_file_},
                      options, error)) {
    service_out_->StartFailed();
    return false;
  }
  if (!WaitForComponent(before + 1, kEventWait)) {
    *error = "the service did not connect as a component";
    // The service may still be running after this failure; the destructor ends it.
    return false;
  }
  return true;
}

// The config file stays in place, so StartService can bring the service up again with the same
// settings.
void LiveSystem::KillService() { service_.Kill(); }

// Starts the program, sends "start" and, with expect_login, consumes the output up to the
// "connected" line, so the caller's first Expect begins after the login. Without expect_login
// nothing is consumed and the caller sees the output from its first line.
std::unique_ptr<HostProgram> HostProgram::Start(
    const std::string& program, const HostServer& server,
    const Options& host_options, const std::string& password_file,
    const std::string& output_base, std::string* error, bool expect_login) {
  std::unique_ptr<HostProgram> host(new HostProgram);
  host->bare_jid_ = host_options.user + "@" + server.domain;
  host->name_ = host_options.user + (host_options.resource.empty()
                                         ? std::string()
                                         : "/" + host_options.resource);
  std::vector<std::string> argv = {
      program,     "--json",
      "--connect", host->bare_jid_,
      "--server",  server.host + ":" + std::to_string(server.port),
      "--ca",      server.ca_file};
  pztest::ChildOptions options;
  using Password = HostProgram::Options::Password;
  // The two tests overlap on purpose of the choice: kFile gives the file alone, kEnvironment the
  // variable alone, and a value that is neither gives both.
  if (host_options.password != Password::kFile) {
    options.environment.push_back("PZQUEUE_PASSWORD=pw-" + host_options.user);
  }
  if (host_options.password != Password::kEnvironment) {
    argv.push_back("--password-file");
    argv.push_back(password_file);
  }
  if (!host_options.discover) {
    argv.push_back("--service");
    argv.push_back(server.component);
  }
  if (!host_options.nick.empty()) {
    argv.push_back("--nick");
    argv.push_back(host_options.nick);
  }
  if (!host_options.resource.empty()) {
    argv.push_back("--resource");
    argv.push_back(host_options.resource);
  }
  if (host_options.trace) argv.push_back("--trace");
  argv.push_back("-");
  options.stdin_pipe = true;
  options.stdout_path = output_base + ".out";
  options.stderr_path = output_base + ".err";
  host->out_ = std::make_unique<OutputLines>(options.stdout_path);
  if (!host->child_.Start(argv, options, error)) {
    host->out_->StartFailed();
    return nullptr;
  }
  host->Command("start");
  if (expect_login) {
    // The two waits follow the order in which the lines are expected. Expect drops what precedes
    // its match, so waiting for "connected" first would lose the "result" line.
    if (!host->Expect(
            [](const Json& line) { return line.contains("result"); })) {
      *error = host->bare_jid_ + " did not start the plug-in";
      return nullptr;
    }
    if (!host->Expect(
            [](const Json& line) { return line.contains("connected"); })) {
      *error = host->bare_jid_ + " did not log in; see " + options.stderr_path;
      return nullptr;
    }
  }
  return host;
}

Json ChannelsConfig(const std::vector<ChannelConfig>& channels,
                    const std::string& domain) {
  // Starts as an object, so that no channels give {} and not null. A channel "sales" with agent
  // "ann", domain "localhost" and max_waiting 5 gives
  // {"sales":{"agents":["ann@localhost"],"max_waiting":5}}.
  Json config = Json::object();
  for (const ChannelConfig& channel : channels) {
    Json agents = Json::array();
    for (const std::string& agent : channel.agents) {
      agents.push_back(std::string(agent).append("@").append(domain));
    }
    config[channel.name] = {{"agents", agents}};
    // Zero leaves the key out, which hands the choice to the service. This has to follow the
    // assignment above, which replaces the channel's whole object.
    if (channel.max_waiting != 0) {
      config[channel.name]["max_waiting"] = channel.max_waiting;
    }
  }
  return config;
}

// `user` is the bare name without a domain, as in ChannelConfig; the names come back in the order
// of `channels`.
std::vector<std::string> AgentChannels(
    const std::vector<ChannelConfig>& channels, const std::string& user) {
  std::vector<std::string> names;
  for (const ChannelConfig& channel : channels) {
    if (std::find(channel.agents.begin(), channel.agents.end(), user) !=
        channel.agents.end()) {
      names.push_back(channel.name);
    }
  }
  return names;
}

std::unique_ptr<HostProgram> LiveSystem::StartHost(
    const HostProgram::Options& host_options, std::string* error,
    bool expect_login) {
  // A zero port or an empty string in the options means the running server's own value, so a test
  // overrides just what it wants to differ.
  HostServer server{
      prosody_->host(),
      host_options.port != 0 ? host_options.port : prosody_->c2s_port(),
      host_options.ca_file.empty() ? prosody_->ca_file() : host_options.ca_file,
      host_options.domain.empty() ? domain() : host_options.domain,
      component()};
  // The running number keeps two hosts of one user apart, as in host.3.ann and host.4.ann;
  // HostProgram::Start appends .out and .err.
  const std::string base = folder_ + "/host." +
                           std::to_string(++hosts_started_) + "." +
                           host_options.user;
  return HostProgram::Start(options_.programs.host, server, host_options,
                            password_file(host_options.user), base, error,
                            expect_login);
}

bool PrintQueuesOf(const std::string& service, const std::string& config_file,
                   const std::string& out, std::vector<ListEntry>* entries,
                   std::string* error,
                   const std::vector<std::string>& channels) {
  // Rows left in the file by an earlier call must not be read as part of this one. That the file
  // may not exist yet is no error.
  std::remove(out.c_str());
  int status =
      pztest::RunProgram({service, "--config", config_file, "--print-queues"},
                         out, std::chrono::seconds(30));
  if (status != 0) {
    *error = "--print-queues failed; see " + out;
    return false;
  }
  entries->clear();
  std::istringstream lines(pztest::ReadFileFrom(out));
  for (std::string line; std::getline(lines, line);) {
    std::optional<Json> row = ParseLine(line);
    // One line that is not a full row fails the whole call, an empty line included. *entries may
    // then hold the rows before it.
    if (!row || !row->contains("channel") || !row->contains("client") ||
        !row->contains("name")) {
      *error = "--print-queues printed " + line;
      return false;
    }
    ListEntry entry{(*row)["channel"].get<std::string>(),
                    (*row)["client"].get<std::string>(),
                    (*row)["name"].get<std::string>()};
    // An empty `channels` stands for all of them.
    if (channels.empty() || std::find(channels.begin(), channels.end(),
                                      entry.group) != channels.end()) {
      entries->push_back(entry);
    }
  }
  return true;
}

// Reads the queues and the host's list again in each round, since the two are taken at different
// moments and may differ while a change is on its way. A difference is retried until the deadline,
// but a failure to read either side ends the wait at once.
bool ListConverges(
    HostProgram& host, const std::string& user,
    const std::vector<std::string>& channels,
    const std::function<bool(std::vector<ListEntry>*, std::string*)>& queues,
    std::string* why) {
  const auto by_group = [](const ListEntry& a, const ListEntry& b) {
    return a.group < b.group;
  };
  const auto deadline = std::chrono::steady_clock::now() + kConvergeWait;
  std::vector<ListEntry> list, expected;
  for (;;) {
    std::string error;
    if (!queues(&expected, &error)) {
      *why = error;
      return false;
    }
    if (!host.List(&list)) {
      *why = user + "'s host did not answer \"list\"";
      return false;
    }
    // Per channel, in order; the interleaving across channels is the
    // order of the pushes, which the service does not promise.
    std::vector<ListEntry> sorted = list;
    // Has to be stable: [b:1, a:2, b:3] becomes [a:2, b:1, b:3], with the order inside b kept, and
    // that order is what is being checked.
    std::stable_sort(sorted.begin(), sorted.end(), by_group);
    std::vector<ListEntry> wanted;
    for (const ListEntry& entry : expected) {
      // Queues of channels the user does not serve are left out, as the host's list is not
      // expected to show them.
      if (std::find(channels.begin(), channels.end(), entry.group) !=
          channels.end()) {
        wanted.push_back(entry);
      }
    }
    std::stable_sort(wanted.begin(), wanted.end(), by_group);
    if (sorted == wanted) return true;
    // Tested after the comparison, so at least one full round is made and a last match still
    // counts.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  *why = user + "'s list " + ToString(list) + " is not the service's queues " +
         ToString(expected);
  return false;
}

// Each call uses the same output file, so calls on one LiveSystem must not overlap.
bool LiveSystem::PrintQueues(std::vector<ListEntry>* entries,
                             std::string* error,
                             const std::vector<std::string>& channels) {
  return PrintQueuesOf(options_.programs.service, config_file_,
                       folder_ + "/print-queues.out", entries, error, channels);
}

std::vector<std::string> LiveSystem::ChannelsOf(const std::string& user) const {
  return AgentChannels(options_.channels, user);
}

bool LiveSystem::Converges(HostProgram& host, const std::string& user,
                           std::string* why) {
  return ListConverges(
      host, user, ChannelsOf(user),
      [this](std::vector<ListEntry>* entries, std::string* error) {
        // Asks for the queues of all channels; ListConverges narrows them to the user's, and its
        // failure text can then show the whole set.
        return PrintQueues(entries, error);
      },
      why);
}

}  // namespace pztest
