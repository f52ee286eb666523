/*
 * Runs one live connection for a test and turns its callbacks into state the test can wait on. The
 * For... factories fill in options and hand them to Make, which installs the handlers and starts
 * the connection. The handlers record connects, disconnects and stanzas under mutex_ and signal
 * changed_; the Wait methods sleep on that condition and recheck the same state. IQ replies travel
 * apart from this, through a callback with its own lock in SendIqAndWait. The functions at the end
 * build a message and the predicates that WaitForStanza takes.
 */
#include "testing/xmpp_test_client.h"

#include <utility>

namespace pztest {

using pzconnection::Connection;
using pzconnection::IqReply;
using pzwire::Stanza;

pzconnection::Settings XmppTestClient::TestSettings() {
  pzconnection::Settings settings;
  settings.reconnect_initial_delay = std::chrono::milliseconds(50);
  settings.reconnect_max_delay = std::chrono::milliseconds(400);
  // At 10 s this limit stays below the 15 s of kLiveWait, so a stalled login can reach it before a
  // default wait gives up.
  settings.login_timeout = std::chrono::milliseconds(10000);
  return settings;
}

std::unique_ptr<XmppTestClient> XmppTestClient::ForAccount(
    const XmppServer& server, const std::string& user,
    const std::string& password, const std::string& resource,
    pzconnection::Settings settings) {
  pzconnection::ClientOptions options;
  options.jid = user + "@" + server.domain();
  options.password = password;
  options.resource = resource;
  options.host = server.host();
  options.port = server.c2s_port();
  options.ca_file = server.ca_file();
  return ForClient(std::move(options), settings);
}

std::unique_ptr<XmppTestClient> XmppTestClient::ForClient(
    pzconnection::ClientOptions options, pzconnection::Settings settings) {
  std::unique_ptr<XmppTestClient> client(new XmppTestClient());
  // Make reads only the option set that its flag selects, so the component options can stay empty
  // here.
  client->Make(false, {}, std::move(options), settings);
  return client;
}

std::unique_ptr<XmppTestClient> XmppTestClient::ForComponent(
    const XmppServer& server, const std::string& jid,
    pzconnection::Settings settings) {
  pzconnection::ComponentOptions options;
  options.jid = jid;
  // With no jid and no components on the server, the jid stays empty and only the port fallback
  // below applies.
  if (options.jid.empty() && !server.components().empty()) {
    options.jid = server.components().front();
  }
  options.host = server.host();
  // A name the server does not know tries the first component's port.
  options.port = server.component_port(options.jid);
  if (options.port == 0) options.port = server.component_port();
  options.secret = server.component_secret();
  std::unique_ptr<XmppTestClient> client(new XmppTestClient());
  client->Make(true, std::move(options), {}, settings);
  return client;
}

void XmppTestClient::Make(bool component,
                          pzconnection::ComponentOptions component_options,
                          pzconnection::ClientOptions client_options,
                          pzconnection::Settings settings) {
  pzconnection::Handlers handlers;
  // The handlers capture a raw this, so the object must outlive its callbacks; the destructor
  // stops the connection for that reason.
  handlers.on_connected = [this](const std::string& jid) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts up and is never reset, so after one drop and reconnect it is 2, and WaitConnected(2)
    // waits for that second login.
    ++connected_;
    bound_jid_ = jid;
    changed_.notify_all();
  };
  handlers.on_disconnected = [this](const pzconnection::DisconnectInfo& info) {
    std::lock_guard<std::mutex> lock(mutex_);
    disconnects_.push_back(info);
    changed_.notify_all();
  };
  handlers.on_stanza = [this](const Stanza& stanza) {
    // Only get and set ask for an answer. A result or error is recorded but never answered, as
    // XMPP forbids replying to those.
    bool request = stanza.name() == "iq" &&
                   (stanza.type() == "get" || stanza.type() == "set");
    bool ping = request && stanza.type() == "get" &&
                stanza.FirstChild("ping", "urn:xmpp:ping") != nullptr;
    bool answer;
    {
      // Decided as the stanza is recorded: a test that sees it knows
      // whether it was answered.
      std::lock_guard<std::mutex> lock(mutex_);
      inbox_.push_back(stanza);
      // A ping obeys answer_pings_ alone: with answer_iqs_ true and answer_pings_ false, a ping
      // stays unanswered while other requests get a result.
      answer = request && (ping ? answer_pings_ : answer_iqs_);
      changed_.notify_all();
    }
    // Sent after mutex_ is released, so the test's thread can go on reading the inbox during the
    // send.
    if (answer) connection_->Send(pzwire::IqResultFor(stanza));
  };
  connection_ = component
                    ? Connection::NewComponent(std::move(component_options),
                                               std::move(handlers), settings)
                    : Connection::NewClient(std::move(client_options),
                                            std::move(handlers), settings);
  // Start comes after the assignment because the stanza handler sends through connection_.
  connection_->Start();
}

XmppTestClient::~XmppTestClient() {
  // Stopping comes first, while the mutex and the containers that the handlers write to still
  // exist.
  if (connection_) connection_->Stop();
}

bool XmppTestClient::WaitConnected(int count,
                                   std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is checked before sleeping too, so a login that came before this call counts.
  // False means the timeout passed with the count still too low.
  return changed_.wait_for(lock, timeout, [&] { return connected_ >= count; });
}

bool XmppTestClient::WaitDisconnected(int count,
                                      std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<int>(disconnects_.size()) >= count;
  });
}

int XmppTestClient::connected_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return connected_;
}

std::string XmppTestClient::bound_jid() {
  std::lock_guard<std::mutex> lock(mutex_);
  return bound_jid_;
}

std::vector<pzconnection::DisconnectInfo> XmppTestClient::disconnects() {
  std::lock_guard<std::mutex> lock(mutex_);
  return disconnects_;
}

// The match function runs with mutex_ held, so it must not call methods of this client that lock
// it, such as TakeAll or bound_jid.
std::optional<Stanza> XmppTestClient::WaitForStanza(
    const std::function<bool(const Stanza&)>& match,
    std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::optional<Stanza> found;
  // Each wakeup scans the whole inbox from the oldest stanza, so those recorded before the call
  // are found and those that don't match stay for later waits.
  changed_.wait_for(lock, timeout, [&] {
    for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
      if (match(*it)) {
        found = std::move(*it);
        // The erase invalidates the iterator, so the scan has to return at once. Returning true
        // also ends the wait, so no second stanza is taken.
        inbox_.erase(it);
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<Stanza> XmppTestClient::TakeAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The elements are moved, which leaves emptied stanzas in the deque until the clear below
  // removes them.
  std::vector<Stanza> all(std::make_move_iterator(inbox_.begin()),
                          std::make_move_iterator(inbox_.end()));
  inbox_.clear();
  return all;
}

IqReply XmppTestClient::SendIqAndWait(Stanza iq,
                                      std::chrono::milliseconds timeout) {
  // The result, its mutex and its condition are shared with the callback by copied pointers, so a
  // callback that comes after this function gave up still writes to live memory.
  auto done = std::make_shared<std::optional<IqReply>>();
  auto done_mutex = std::make_shared<std::mutex>();
  auto done_changed = std::make_shared<std::condition_variable>();
  std::string id =
      connection_->SendIq(std::move(iq), timeout, [=](const IqReply& reply) {
        std::lock_guard<std::mutex> lock(*done_mutex);
        *done = reply;
        done_changed->notify_all();
      });
  // An empty id is taken to mean the IQ was not sent, so there is no callback to wait for.
  if (id.empty()) return IqReply{pzconnection::IqOutcome::kNotSent, Stanza()};
  std::unique_lock<std::mutex> lock(*done_mutex);
  // The callback comes by the IQ's own timeout at the latest.
  done_changed->wait_for(lock, timeout + std::chrono::seconds(5),
                         [&] { return done->has_value(); });
  return done->value_or(IqReply{pzconnection::IqOutcome::kTimeout, Stanza()});
}

// Applies to stanzas that arrive after the call; requests already in the inbox are not answered
// later.
void XmppTestClient::AnswerIqs(bool answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answer_iqs_ = answer;
}

void XmppTestClient::AnswerPings(bool answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answer_pings_ = answer;
}

Stanza MessageTo(const std::string& to) {
  Stanza message("message");
  message.SetAttribute("to", to);
  return message;
}

std::function<bool(const Stanza&)> IsMessageTo(const std::string& to) {
  // Captures a copy of the address, so the predicate may outlive the argument. The match is exact:
  // a bare address does not match one with a resource.
  return [to](const Stanza& stanza) {
    return stanza.name() == "message" && stanza.to() == to;
  };
}

std::function<bool(const Stanza&)> IsIqWithChild(const std::string& child_name,
                                                 const std::string& xmlns) {
  return [=](const Stanza& stanza) {
    return stanza.name() == "iq" &&
           stanza.FirstChild(child_name, xmlns) != nullptr;
  };
}

std::function<bool(const Stanza&)> IsPresenceFrom(
    const std::string& from_prefix) {
  return [=](const Stanza& stanza) {
    return stanza.name() == "presence" &&
           stanza.from().compare(0, from_prefix.size(), from_prefix) == 0;
  };
}

}  // namespace pztest
