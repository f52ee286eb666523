// An XMPP party for live tests on the connection layer: a client account
// or a component of an XmppServer, whose events and inbound stanzas are
// recorded so that the test can wait for them, each wait bounded.
//
//   auto alice = pztest::XmppTestClient::ForAccount(*server, "alice", "pw");
//   ASSERT_TRUE(alice->WaitConnected());
//   alice->connection().Send(presence);
//   std::optional<Stanza> push = alice->WaitForStanza(
//       [](const Stanza& s) { return s.name() == "iq"; });
//
// Thread safety: every method may be called from the test's thread while
// the connection's loop thread records.
#ifndef PZQUEUE_TESTING_XMPP_TEST_CLIENT_H_
#define PZQUEUE_TESTING_XMPP_TEST_CLIENT_H_

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connection/connection.h"
#include "testing/xmpp_server.h"
#include "wire/stanza.h"

namespace pztest {

// The default bound of every wait.
inline constexpr std::chrono::milliseconds kLiveWait{15000};

class XmppTestClient {
 public:
  // A client of `server` as user@domain, with TLS verified against the
  // server's CA unless `options` say otherwise (fields left empty are
  // filled from the server). Started at once.
  static std::unique_ptr<XmppTestClient> ForAccount(
      const XmppServer& server, const std::string& user,
      const std::string& password, const std::string& resource = "pz-test",
      pzconnection::Settings settings = TestSettings());
  static std::unique_ptr<XmppTestClient> ForClient(
      pzconnection::ClientOptions options,
      pzconnection::Settings settings = TestSettings());
  // A component of `server` (its first one unless `jid` is given).
  static std::unique_ptr<XmppTestClient> ForComponent(
      const XmppServer& server, const std::string& jid = "",
      pzconnection::Settings settings = TestSettings());

  // Quick reconnects, so that tests of faults stay short.
  static pzconnection::Settings TestSettings();

  ~XmppTestClient();  // stops the connection

  pzconnection::Connection& connection() { return *connection_; }

  // Waits until the number of on_connected events reaches `count`.
  bool WaitConnected(int count = 1,
                     std::chrono::milliseconds timeout = kLiveWait);
  // Waits until the number of on_disconnected events reaches `count`.
  bool WaitDisconnected(int count = 1,
                        std::chrono::milliseconds timeout = kLiveWait);
  int connected_count();
  std::string bound_jid();  // from the last on_connected
  std::vector<pzconnection::DisconnectInfo> disconnects();

  // Removes and returns the first recorded inbound stanza that `match`
  // accepts, waiting for it up to `timeout`.
  std::optional<pzwire::Stanza> WaitForStanza(
      const std::function<bool(const pzwire::Stanza&)>& match,
      std::chrono::milliseconds timeout = kLiveWait);
  // Removes and returns everything recorded so far.
  std::vector<pzwire::Stanza> TakeAll();

  // SendIq and wait for its callback (bounded by `timeout` plus a margin).
  pzconnection::IqReply SendIqAndWait(
      pzwire::Stanza iq, std::chrono::milliseconds timeout = kLiveWait);

  // Answers every inbound IQ get/set but pings with an empty result from
  // now on (the way a plug-in's host acknowledges a push), recording it all
  // the same.
  void AnswerIqs(bool answer);
  // Answers XEP-0199 pings (<ping xmlns="urn:xmpp:ping"/>) with a result
  // from now on, or leaves them unanswered (the default, as a libstrophe
  // client does). Pings are recorded either way.
  void AnswerPings(bool answer);

 private:
  XmppTestClient() = default;
  void Make(bool component, pzconnection::ComponentOptions component_options,
            pzconnection::ClientOptions client_options,
            pzconnection::Settings settings);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<pzwire::Stanza> inbox_;
  int connected_ = 0;
  std::string bound_jid_;
  std::vector<pzconnection::DisconnectInfo> disconnects_;
  bool answer_iqs_ = false;
  bool answer_pings_ = false;
  std::unique_ptr<pzconnection::Connection> connection_;
};

// An empty <message/> to `to`: what a test sends to see where it arrives.
pzwire::Stanza MessageTo(const std::string& to);

// Predicates for WaitForStanza.
std::function<bool(const pzwire::Stanza&)> IsMessageTo(const std::string& to);
std::function<bool(const pzwire::Stanza&)> IsIqWithChild(
    const std::string& child_name, const std::string& xmlns = "");
std::function<bool(const pzwire::Stanza&)> IsPresenceFrom(
    const std::string& from_prefix);

}  // namespace pztest

#endif  // PZQUEUE_TESTING_XMPP_TEST_CLIENT_H_
