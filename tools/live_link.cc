// The live mode on the live WireHub (Linux builds).
#include "tools/live_link.h"

#include <cstdlib>
#include <utility>

#include "live/live_wirehub.h"

namespace pztools {

namespace {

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

class Link final : public LiveLink, private pzlive::LiveObserver {
 public:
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
  std::string jid() const override { return hub_->jid(); }

 private:
  void OnOnline(const std::string& jid, const std::string& service) override {
    observer_->OnLinkUp(jid, service);
  }
  void OnOffline(const pzconnection::DisconnectInfo& info) override {
    observer_->OnLinkDown(info.reason, info.was_connected, info.requested);
  }
  void OnReply(uint32_t, const pzconnection::IqReply& reply) override {
    const bool has_stanza = reply.outcome == pzconnection::IqOutcome::kResult ||
                            reply.outcome == pzconnection::IqOutcome::kError;
    observer_->OnLinkReply(
        OutcomeName(reply.outcome),
        has_stanza ? pzconnection::ToText(reply.stanza) : std::string());
  }
  void OnLog(pzconnection::LogLevel level, std::string_view line) override {
    if (level == pzconnection::LogLevel::kInfo) return;
    observer_->OnLinkWarning(std::string(line));
  }

  LinkObserver* const observer_;
  std::unique_ptr<pzlive::LiveWireHub> hub_;
};

}  // namespace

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
  if (!settings.password_file.empty()) {
    if (!pzlive::ReadPasswordFile(settings.password_file,
                                  &options.client.password, error)) {
      return nullptr;
    }
  } else if (const char* password = std::getenv(kPasswordVariable)) {
    options.client.password = password;
  }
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
