// The live mode on the live WireHub (Linux builds).
#include "tools/live_link.h"

#include <string.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "live/live_wirehub.h"

namespace pztools {

namespace {

// The switch has no default, so a compiler can warn about an enumerator left out; the last return
// covers a value outside the enumeration.
const char* OutcomeName(pzconnection::IqOutcome outcome) {
  switch (outcome) {
    case pzconnection::IqOutcome::kResult:
      return "result";
    case pzconnection::IqOutcome::kError:
      return "error";
    case pzconnection::IqOutcome::kTimeout:
      return "timeout";
    case pzconnection::IqOutcome::kDisconnected:
      return "disconnected";
    case pzconnection::IqOutcome::kNotSent:
      return "not sent";
  }
  return "unknown";
}

// Adapter in both directions: control calls go to the hub, and the hub's callbacks are reduced to
// plain values for the LinkObserver. `hub_` is null until Open has run, and the control methods
// use it unchecked, so Open must come first.
class Link final : public LiveLink, private pzlive::LiveObserver {
 public:
  // The observer is borrowed, not owned, and must outlive this object.
  explicit Link(LinkObserver* observer) : observer_(observer) {}

  // Stops the connection before the observer goes.
  ~Link() override { hub_.reset(); }

  void Open(pzlive::LiveOptions options) {
    hub_ = pzlive::LiveWireHub::Create(std::move(options), this);
  }

  bool Start(std::string* error) override {
    if (hub_->Start()) return true;
    *error = "the connection cannot be started";
    return false;
  }
  void Disconnect() override { hub_->Disconnect(); }
  void Connect() override { hub_->Connect(); }
  void RenewPresence() override { hub_->RenewPresence(); }
  std::string jid() const override { return hub_->jid(); }

 private:
  void OnOnline(const std::string& jid, const std::string& service) override {
    observer_->OnLinkUp(jid, service);
  }
  void OnOffline(const pzconnection::DisconnectInfo& info) override {
    observer_->OnLinkDown(info.reason, info.was_connected, info.requested);
  }
  // The request id is dropped, so the observer gets only the outcome and the text. A timeout, for
  // instance, arrives as "timeout" with an empty string, since only a result or an error has a
  // stanza to show.
  void OnReply(uint32_t, const pzconnection::IqReply& reply) override {
    const bool has_stanza = reply.outcome == pzconnection::IqOutcome::kResult ||
                            reply.outcome == pzconnection::IqOutcome::kError;
    observer_->OnLinkReply(
        OutcomeName(reply.outcome),
        has_stanza ? pzwire::ToText(reply.stanza) : std::string());
  }
  void OnLog(pzconnection::LogLevel level, std::string_view line) override {
    // Info lines stop here; every other level is passed on as a warning, without its level.
    if (level == pzconnection::LogLevel::kInfo) return;
    observer_->OnLinkWarning(std::string(line));
  }

  LinkObserver* const observer_;
  std::unique_ptr<pzlive::LiveWireHub> hub_;
};

// The value of PZQUEUE_PASSWORD, or empty. Every entry of that name leaves
// the environment, and its text is wiped where it lies, so that
// /proc/PID/environ no longer shows it either.
std::string TakePasswordFromEnvironment() {
  // The subtraction leaves out the terminating NUL. This works only while kPasswordVariable is an
  // array; for a pointer, sizeof would give the pointer's size.
  const size_t name_size = sizeof(kPasswordVariable) - 1;
  std::string password;
  // The entries are collected before unsetenv, which takes them out of `environ`. Wiping them
  // first would erase the names that unsetenv looks for.
  std::vector<char*> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    // The '=' test rejects longer names with the same beginning: in PZQUEUE_PASSWORD_X=1 the
    // character at `name_size` is '_'.
    if (std::strncmp(*entry, kPasswordVariable, name_size) == 0 &&
        (*entry)[name_size] == '=') {
      // With duplicate entries the first one wins, even if its value is empty, but all of them are
      // kept for wiping.
      if (entries.empty()) password = *entry + name_size + 1;
      entries.push_back(*entry);
    }
  }
  // Called once at start-up; no other thread of the program reads or
  // changes the environment.
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  unsetenv(kPasswordVariable);
  // explicit_bzero, because a compiler may drop an ordinary memset whose result is not read again.
  for (char* entry : entries) explicit_bzero(entry, std::strlen(entry));
  return password;
}

}  // namespace

// Returns a link that is opened but not started, or null with the reason in *error.
std::unique_ptr<LiveLink> MakeLiveLink(const LiveSettings& settings,
                                       LinkObserver* observer,
                                       std::string* error) {
  pzlive::LiveOptions options;
  options.client.jid = settings.jid;
  options.client.resource = settings.resource;
  options.client.host = settings.server_host;
  options.client.port = static_cast<uint16_t>(settings.server_port);
  options.client.ca_file = settings.ca_file;
  options.service_jid = settings.service_jid;
  options.nick = settings.nick;
  // Taken before the choice below, so the variable leaves the environment even when a password
  // file is used.
  std::string from_environment = TakePasswordFromEnvironment();
  if (settings.password_file.empty()) {
    options.client.password.swap(from_environment);
  } else {
    // The file takes precedence, so the unused copy is wiped rather than left in memory.
    explicit_bzero(from_environment.data(), from_environment.size());
    if (!pzlive::ReadPasswordFile(settings.password_file,
                                  &options.client.password, error)) {
      return nullptr;
    }
  }
  // Covers both sources: a variable that is unset or empty, and a file that was read but gave an
  // empty password.
  if (options.client.password.empty()) {
    *error = std::string("no password: give --password-file FILE or set ") +
             kPasswordVariable;
    return nullptr;
  }
  auto link = std::make_unique<Link>(observer);
  link->Open(std::move(options));
  return link;
}

}  // namespace pztools
