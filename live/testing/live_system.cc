/*
 * Runs a whole system for a test: an XMPP server, the queue service and host programs, each a
 * process of its own, with their files in one temporary folder. LiveSystem::Start brings up the
 * server first, because the service's config needs its ports and secret file, and then waits for
 * the service to log in. StartHost adds a client, driven by text commands and followed through the
 * JSON lines it prints. HostProgram reads those lines through cursor_, which moves forward only,
 * so expectations must be made in the order of the output. Converges ties the two sides together
 * by comparing a host's list with the queues the service prints.
 */
#include "live/testing/live_system.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

namespace pzlivetest {

namespace {

// A line that is not JSON gives nothing instead of an exception, so callers can skip stray output.
std::optional<Json> ParseLine(const std::string& line) {
  Json value = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Matches do not overlap: "aa" is found once in "aaa". The text sought must not be empty, or the
// search would never move on.
size_t CountOccurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + what.size())) {
    ++count;
  }
  return count;
}

}  // namespace

std::string ToString(const std::vector<ListEntry>& entries) {
  std::string text = "[";
  for (const ListEntry& entry : entries) {
    // A size above 1 means an entry already follows the "[", so the separator goes between entries
    // only: "[sales:c1(Ann), sales:c2(Bob)]".
    if (text.size() > 1) text += ", ";
    text += entry.group + ":" + entry.client + "(" + entry.name + ")";
  }
  return text + "]";
}

HostProgram::~HostProgram() {
  // process_ is still null when StartHost could not start the program.
  if (process_ != nullptr) process_->Stop();
}

void HostProgram::Command(const std::string& line) {
  process_->WriteLine(line);
}

std::optional<Json> HostProgram::Expect(
    const std::function<bool(const Json&)>& match,
    std::chrono::milliseconds timeout) {
  std::optional<size_t> at = process_->WaitForLine(
      cursor_,
      [&](const std::string& line) {
        std::optional<Json> value = ParseLine(line);
        return value && match(*value);
      },
      timeout);
  if (!at) return std::nullopt;
  // Moves past the match, so the lines skipped on the way are not seen by later calls either. A
  // failed wait leaves cursor_ alone, and the same lines can be searched again.
  cursor_ = *at + 1;
  return ParseLine(process_->Lines()[*at]);
}

std::optional<Json> HostProgram::ExpectEvent(
    uint32_t code, const std::map<std::string, std::string>& fields,
    std::chrono::milliseconds timeout) {
  return Expect(
      [&](const Json& line) {
        // The key is checked first because operator[] on a const JSON value requires it to exist;
        // contains is also false for a line that is no object.
        if (!line.contains("event") || line["event"] != code) return false;
        for (const auto& [key, value] : fields) {
          // The expected values are strings, so a field printed as the number 5 does not equal
          // "5".
          if (!line.contains(key) || line[key] != value) return false;
        }
        return true;
      },
      timeout);
}

// Reads without moving cursor_, so it takes nothing away from a later Expect.
std::vector<Json> HostProgram::LinesFrom(size_t from) const {
  std::vector<Json> lines;
  std::vector<std::string> all = process_->Lines();
  for (size_t i = from; i < all.size(); ++i) {
    if (std::optional<Json> value = ParseLine(all[i])) {
      lines.push_back(*value);
    }
  }
  return lines;
}

bool HostProgram::List(std::vector<ListEntry>* entries_out) {
  // Remembered because Expect moves cursor_ past the closing "entries" line, while the entries
  // themselves come before it.
  const size_t from = cursor_;
  Command("list");
  std::optional<Json> end =
      Expect([](const Json& line) { return line.contains("entries"); });
  if (!end) return false;
  std::vector<ListEntry>& entries = *entries_out;
  entries.clear();
  std::vector<std::string> all = process_->Lines();
  for (size_t i = from; i + 1 < cursor_ && i < all.size(); ++i) {
    std::optional<Json> value = ParseLine(all[i]);
    if (value && value->contains("entry")) {
      entries.push_back(ListEntry{(*value)["group"].get<std::string>(),
                                  (*value)["client"].get<std::string>(),
                                  (*value)["name"].get<std::string>()});
    }
  }
  return true;
}

int HostProgram::Finish() {
  // The end of its input tells the host to finish by itself; Stop steps in only when 30 seconds
  // were not enough.
  process_->CloseInput();
  std::optional<int> status = process_->Wait(std::chrono::seconds(30));
  return status ? *status : process_->Stop();
}

std::unique_ptr<LiveSystem> LiveSystem::Start(const SystemOptions& options,
                                              std::string* error) {
  // Each early return below destroys this half-built system, and the destructor stops what already
  // runs and clears the folder.
  std::unique_ptr<LiveSystem> system(new LiveSystem);
  system->options_ = options;
  char folder[] = "/tmp/pzlive-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    *error = "cannot make a temporary folder";
    return nullptr;
  }
  system->folder_ = folder;
  system->prosody_ = ProsodyServer::Start(system->folder_, error);
  if (system->prosody_ == nullptr) return nullptr;
  for (const std::string& user : options.users) {
    const std::string password = "pw-" + user;
    if (!system->prosody_->Register(user, password, error)) return nullptr;
    // StartHost passes this file to the host program, so only users listed in the options can log
    // in through it.
    WriteFile(system->password_file(user), password + "\n");
  }

  // The test's settings are the base; the keys "component", "database" and "channels" set below
  // replace any it gave.
  Json config = options.service_settings;
  config["component"] = {
      {"jid", ProsodyServer::kComponent},
      {"host", "127.0.0.1"},
      {"port", system->prosody_->component_port()},
      {"secret_file", system->prosody_->component_secret_file()}};
  config["database"] = system->folder_ + "/queue.sqlite3";
  // Starts as an object so that a system without channels writes {} and not null.
  Json channel_map = Json::object();
  for (const ChannelConfig& channel : options.channels) {
    Json agents = Json::array();
    for (const std::string& agent : channel.agents) {
      agents.push_back(agent + "@" + ProsodyServer::kDomain);
    }
    // A list of pairs with string keys becomes a JSON object, here {"agents": [...]}, and each
    // agent's name has become a bare JID.
    channel_map[channel.name] = {{"agents", agents}};
  }
  config["channels"] = channel_map;
  system->config_file_ = system->folder_ + "/service.json";
  WriteFile(system->config_file_, config.dump(2));
  if (!system->StartService(error)) return nullptr;
  return system;
}

LiveSystem::~LiveSystem() {
  // The service stops before the server it is connected to, and the folder goes last because both
  // keep files in it.
  if (service_ != nullptr) service_->Stop();
  prosody_.reset();
  // Everything of the run stays in the folder for a look after a failure
  // unless the test passed.
  if (!keep_folder_ && !folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

// Counts every login since the server's log began, so the number also includes sessions that have
// ended.
int LiveSystem::component_sessions() const {
  return static_cast<int>(
      CountOccurrences(ReadFile(prosody_->log_file()),
                       "External component successfully authenticated"));
}

bool LiveSystem::WaitForComponent(int sessions,
                                  std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (component_sessions() < sessions) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool LiveSystem::StartService(std::string* error) {
  // Taken before the launch so that only a new login satisfies the wait: the first start waits for
  // a count of 1, a restart after one session for 2.
  const int before = component_sessions();
  ChildProcess::Options options;
  options.argv = {options_.programs.service, "--config", config_file_};
  options.stderr_path = folder_ + "/service.log";
  service_ = ChildProcess::Start(options, error);
  if (service_ == nullptr) return false;
  if (!WaitForComponent(before + 1, kEventWait)) {
    *error = "the service did not connect; see " + folder_ + "/service.log";
    return false;
  }
  return true;
}

void LiveSystem::KillService() {
  if (service_ == nullptr) return;
  // SIGKILL gives the service no chance to shut down in order. The config and database stay in the
  // folder, so a later StartService carries on from what was stored.
  service_->Signal(SIGKILL);
  service_->Wait(std::chrono::seconds(10));
  service_.reset();
}

std::unique_ptr<HostProgram> LiveSystem::StartHost(
    const HostProgram::Options& host_options, std::string* error,
    bool expect_login) {
  std::unique_ptr<HostProgram> host(new HostProgram);
  host->bare_jid_ = host_options.user + "@" + host_options.domain;
  ChildProcess::Options options;
  options.argv = {options_.programs.host,
                  "--json",
                  "--connect",
                  host->bare_jid_,
                  "--password-file",
                  password_file(host_options.user),
                  "--server",
                  "127.0.0.1:" + std::to_string(prosody_->client_port()),
                  "--ca",
                  host_options.ca_file.empty() ? prosody_->ca_file()
                                               : host_options.ca_file};
  if (!host_options.discover) {
    options.argv.push_back("--service");
    options.argv.push_back(ProsodyServer::kComponent);
  }
  if (!host_options.nick.empty()) {
    options.argv.push_back("--nick");
    options.argv.push_back(host_options.nick);
  }
  if (!host_options.resource.empty()) {
    options.argv.push_back("--resource");
    options.argv.push_back(host_options.resource);
  }
  if (host_options.trace) options.argv.push_back("--trace");
  options.argv.push_back("-");
  // Hosts with the same user and resource share one log, which is opened for appending.
  options.stderr_path =
      folder_ + "/host-" + host_options.user + host_options.resource + ".log";
  host->process_ = ChildProcess::Start(options, error);
  if (host->process_ == nullptr) return nullptr;
  host->Command("start");
  // Without expect_login the host is returned as soon as "start" is written, and the caller does
  // the waiting.
  if (expect_login) {
    if (!host->Expect([](const Json& line) {
          return line.contains("connected");
        })) {
      *error = host->bare_jid_ + " did not log in; see " + options.stderr_path;
      return nullptr;
    }
    // Searched from the line after "connected", so a "result" printed before the login would not
    // count.
    if (!host->Expect([](const Json& line) { return line.contains("result"); })) {
      *error = host->bare_jid_ + " did not start the plug-in";
      return nullptr;
    }
  }
  return host;
}

bool LiveSystem::PrintQueues(std::vector<ListEntry>* entries,
                             std::string* error,
                             const std::vector<std::string>& channels) {
  ChildProcess::Options options;
  options.argv = {options_.programs.service, "--config", config_file_,
                  "--print-queues"};
  options.stderr_path = folder_ + "/print-queues.log";
  std::unique_ptr<ChildProcess> child = ChildProcess::Start(options, error);
  if (child == nullptr) return false;
  child->CloseInput();
  std::optional<int> status = child->Wait(std::chrono::seconds(30));
  // The exit can be noticed before the reader thread has taken in the last rows; without this
  // wait, Lines could come up short.
  child->WaitForEndOfOutput(std::chrono::seconds(5));
  // An empty status also differs from 0, so a run that timed out fails here too.
  if (status != 0) {
    *error = "--print-queues failed; see " + options.stderr_path;
    return false;
  }
  entries->clear();
  for (const std::string& line : child->Lines()) {
    std::optional<Json> row = ParseLine(line);
    if (!row || !row->contains("channel") || !row->contains("client") ||
        !row->contains("name")) {
      *error = "--print-queues printed " + line;
      return false;
    }
    ListEntry entry{(*row)["channel"].get<std::string>(),
                    (*row)["client"].get<std::string>(),
                    (*row)["name"].get<std::string>()};
    // An empty channel list means no filter: every row is kept.
    if (channels.empty() || std::find(channels.begin(), channels.end(),
                                      entry.group) != channels.end()) {
      entries->push_back(entry);
    }
  }
  return true;
}

// Channels come back in the order of the options; a user who is an agent nowhere gets an empty
// list.
std::vector<std::string> LiveSystem::ChannelsOf(const std::string& user) const {
  std::vector<std::string> channels;
  for (const ChannelConfig& channel : options_.channels) {
    if (std::find(channel.agents.begin(), channel.agents.end(), user) !=
        channel.agents.end()) {
      channels.push_back(channel.name);
    }
  }
  return channels;
}

// Calling List moves the host's cursor_, so events it printed before this check can no longer be
// found with Expect afterwards.
bool LiveSystem::Converges(HostProgram& host, const std::string& user,
                           std::string* why) {
  const std::vector<std::string> channels = ChannelsOf(user);
  const auto by_group = [](const ListEntry& a, const ListEntry& b) {
    return a.group < b.group;
  };
  const auto deadline = std::chrono::steady_clock::now() + kConvergeWait;
  std::vector<ListEntry> list, queues;
  for (;;) {
    std::string error;
    // The two snapshots are taken one after the other, so a change in between can make them
    // differ. Such a mismatch is retried, while a failed command ends the check at once.
    if (!PrintQueues(&queues, &error, channels)) {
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
    // The stable sort groups by channel and keeps the order within each: b:1, a:2, a:3 becomes
    // a:2, a:3, b:1.
    std::stable_sort(sorted.begin(), sorted.end(), by_group);
    std::vector<ListEntry> expected = queues;
    std::stable_sort(expected.begin(), expected.end(), by_group);
    if (sorted == expected) return true;
    // Tested after the comparison, so at least one full round is made, and a slow round can run
    // past the deadline.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  *why = user + "'s list " + ToString(list) + " is not the service's queues " +
         ToString(queues);
  return false;
}

}  // namespace pzlivetest
