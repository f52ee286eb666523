// The live WireHub against a real server (Prosody or ejabberd) on loopback,
// with the built plug-in loaded by the test host and a test component playing
// the queue service: discovery, presence, pushes in, requests out, and
// reconnects.
#include "live/live_wirehub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/live/xmpp_server.h"
#include "tests/live/xmpp_test_client.h"
#include "tests/test_host.h"

namespace pzlive {
namespace {

using pztest::kLiveWait;
using pzwire::Stanza;

constexpr char kComponent[] = "queue.pzqueue.test";
constexpr char kAlice[] = "alice@pzqueue.test";

// What the live WireHub reported, for the test to wait on.
class Recorder : public LiveObserver {
 public:
  void OnOnline(const std::string& jid, const std::string& service) override {
    std::lock_guard<std::mutex> lock(mutex_);
    onlines_.push_back({jid, service});
    changed_.notify_all();
  }
  void OnOffline(const pzconnection::DisconnectInfo& info) override {
    std::lock_guard<std::mutex> lock(mutex_);
    offlines_.push_back(info);
    changed_.notify_all();
  }
  void OnReply(uint32_t, const pzconnection::IqReply& reply) override {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_.push_back(reply);
    changed_.notify_all();
  }
  void OnLog(pzconnection::LogLevel level, std::string_view line) override {
    if (level == pzconnection::LogLevel::kInfo) return;
    std::lock_guard<std::mutex> lock(mutex_);
    warnings_.emplace_back(line);
  }
  std::vector<std::string> warnings() {
    std::lock_guard<std::mutex> lock(mutex_);
    return warnings_;
  }

  // The (jid, service) of the n-th time online, from 1.
  std::optional<std::pair<std::string, std::string>> WaitOnline(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, kLiveWait, [&] {
          return static_cast<int>(onlines_.size()) >= n;
        })) {
      return std::nullopt;
    }
    return onlines_[n - 1];
  }
  bool WaitOffline(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kLiveWait, [&] {
      return static_cast<int>(offlines_.size()) >= n;
    });
  }
  std::optional<pzconnection::IqReply> WaitReply(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, kLiveWait, [&] {
          return static_cast<int>(replies_.size()) >= n;
        })) {
      return std::nullopt;
    }
    return replies_[n - 1];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> onlines_;  // guarded
  std::vector<pzconnection::DisconnectInfo> offlines_;        // guarded
  std::vector<pzconnection::IqReply> replies_;                // guarded
  std::vector<std::string> warnings_;                         // guarded
};

class LiveWireHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pztest::ServerAvailable()) {
      GTEST_SKIP() << pztest::ServerKind() << " is not installed";
    }
    pztest::ServerOptions options;
    options.accounts = {{"alice", "alice-pw"}, {"mallory", "mallory-pw"}};
    options.components.insert(options.components.end(),
                              extra_components_.begin(),
                              extra_components_.end());
    options.unchecked_from_components = unchecked_from_components_;
    std::string error;
    prosody_ = pztest::StartServer(options, &error);
    ASSERT_NE(prosody_, nullptr) << error;
    component_ = pztest::XmppTestClient::ForComponent(*prosody_);
    ASSERT_TRUE(component_->WaitConnected());
    ASSERT_EQ(host_.Startup(), 0);
  }

  void TearDown() override {
    hub_.reset();
    if (prosody_ != nullptr) host_.Shutdown();
  }

  LiveOptions Options() {
    LiveOptions options;
    options.client.jid = kAlice;
    options.client.password = "alice-pw";
    options.client.resource = "desk";
    options.client.host = prosody_->host();
    options.client.port = prosody_->c2s_port();
    options.client.ca_file = prosody_->ca_file();
    options.nick = "Alice A.";
    options.settings = pztest::XmppTestClient::TestSettings();
    return options;
  }

  // The component answers disco#info as the queue service does.
  void AnswerDiscoInfo() {
    std::optional<Stanza> query = component_->WaitForStanza(
        pztest::IsIqWithChild("query", pzwire::kDiscoInfoNs));
    ASSERT_TRUE(query.has_value());
    Stanza reply = pzwire::IqResultFor(*query);
    Stanza& info = reply.AddChild(Stanza("query"));
    info.SetAttribute("xmlns", pzwire::kDiscoInfoNs);
    info.AddChild(Stanza("identity"))
        .SetAttribute("category", "component")
        .SetAttribute("type", "generic");
    info.AddChild(Stanza("feature")).SetAttribute("var", pzwire::kQueueNs);
    component_->connection().Send(reply);
  }

  // The directed presence that the component got, with its nick.
  void ExpectDirectedPresence() {
    std::optional<Stanza> presence =
        component_->WaitForStanza(pztest::IsPresenceFrom(kAlice));
    ASSERT_TRUE(presence.has_value());
    EXPECT_EQ(presence->from(), std::string(kAlice) + "/desk");
    EXPECT_EQ(presence->type(), "");
    const Stanza* nick = presence->FirstChild("nick", pzwire::kNickNs);
    ASSERT_NE(nick, nullptr) << pzwire::ToText(*presence);
    EXPECT_EQ(nick->ChildText(), "Alice A.");
  }

  // A live hub with the service given, online, its presence said.
  void GoOnlineWithService() {
    LiveOptions options = Options();
    options.service_jid = kComponent;
    hub_ = LiveWireHub::Create(options, &recorder_);
    ASSERT_TRUE(hub_->Start());
    ASSERT_TRUE(recorder_.WaitOnline(1).has_value());
    ExpectDirectedPresence();
  }

  // Components beside the service, set before SetUp.
  std::vector<std::string> extra_components_;
  std::vector<std::string> unchecked_from_components_;
  // The server under test, whichever it is.
  std::unique_ptr<pztest::XmppServer> prosody_;
  std::unique_ptr<pztest::XmppTestClient> component_;
  pztest::TestHost host_;
  Recorder recorder_;
  std::unique_ptr<LiveWireHub> hub_;
};

TEST_F(LiveWireHubTest, FindsTheServiceAndSaysItsPresence) {
  hub_ = LiveWireHub::Create(Options(), &recorder_);
  ASSERT_TRUE(hub_->Start());
  AnswerDiscoInfo();
  auto online = recorder_.WaitOnline(1);
  ASSERT_TRUE(online.has_value());
  EXPECT_EQ(online->first, std::string(kAlice) + "/desk");
  EXPECT_EQ(online->second, kComponent);
  ExpectDirectedPresence();
}

TEST_F(LiveWireHubTest, PushesReachThePluginAndAreAnswered) {
  LiveOptions options = Options();
  options.service_jid = kComponent;
  hub_ = LiveWireHub::Create(options, &recorder_);
  ASSERT_TRUE(hub_->Start());
  ASSERT_TRUE(recorder_.WaitOnline(1).has_value());
  ExpectDirectedPresence();

  // A queue push: the plug-in takes it (0), WireHub answers "result".
  Stanza push("iq");
  push.SetAttribute("type", "set")
      .SetAttribute("to", std::string(kAlice) + "/desk");
  push.AddChild(Stanza("pz"))
      .SetAttribute("xmlns", pzwire::kQueueNs)
      .AddChild(Stanza("item"))
      .SetAttribute("act", "request")
      .SetAttribute("client", "carol@pzqueue.test")
      .SetAttribute("name", "Carol")
      .SetAttribute("group", "support");
  pzconnection::IqReply answer = component_->SendIqAndWait(push);
  EXPECT_EQ(answer.outcome, pzconnection::IqOutcome::kResult);
  ASSERT_EQ(host_.events().size(), 1u);
  EXPECT_EQ(host_.events()[0].id, 1251u);
  EXPECT_EQ(host_.events()[0].record.Client, "carol@pzqueue.test");
  EXPECT_EQ(host_.queue()->GetQueueCount(), 1);

  // Anything else the plug-in turns away (-1): "service-unavailable".
  Stanza other("iq");
  other.SetAttribute("type", "get")
      .SetAttribute("to", std::string(kAlice) + "/desk");
  other.AddChild(Stanza("query")).SetAttribute("xmlns", "jabber:iq:version");
  answer = component_->SendIqAndWait(other);
  ASSERT_EQ(answer.outcome, pzconnection::IqOutcome::kError);
  const Stanza* error = answer.stanza.FirstChild("error");
  ASSERT_NE(error, nullptr);
  EXPECT_NE(error->FirstChild("service-unavailable", pzwire::kStanzasNs),
            nullptr)
      << pzwire::ToText(answer.stanza);
  EXPECT_EQ(host_.events().size(), 1u);
}

TEST_F(LiveWireHubTest, RequestsGoToTheServiceAndTheirRepliesBack) {
  LiveOptions options = Options();
  options.service_jid = kComponent;
  hub_ = LiveWireHub::Create(options, &recorder_);
  ASSERT_TRUE(hub_->Start());
  ASSERT_TRUE(recorder_.WaitOnline(1).has_value());

  EXPECT_EQ(host_.queue()->RequestQueue("support"), 0);
  std::optional<Stanza> request =
      component_->WaitForStanza(pztest::IsIqWithChild("pz", pzwire::kQueueNs));
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->type(), "get");
  EXPECT_EQ(request->from(), std::string(kAlice) + "/desk");
  EXPECT_EQ(request->to(), kComponent);
  const Stanza* pz = request->FirstChild("pz", pzwire::kQueueNs);
  EXPECT_EQ(pz->Attr("act"), "request");
  EXPECT_EQ(pz->Attr("channel"), "support");
  // What the host saw going out names the service.
  ASSERT_EQ(host_.requests().size(), 1u);
  EXPECT_NE(host_.requests()[0].stanza.find(std::string("to=\"") + kComponent),
            std::string::npos)
      << host_.requests()[0].stanza;

  Stanza error = pzwire::ErrorReplyFor(*request, "cancel", "item-not-found");
  component_->connection().Send(error);
  std::optional<pzconnection::IqReply> reply = recorder_.WaitReply(1);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->outcome, pzconnection::IqOutcome::kError);
}

TEST_F(LiveWireHubTest, AReconnectKeepsTheResourceAndSaysPresenceAgain) {
  LiveOptions options = Options();
  options.client.resource.clear();  // a random one, chosen once
  options.service_jid = kComponent;
  hub_ = LiveWireHub::Create(options, &recorder_);
  ASSERT_TRUE(hub_->Start());
  auto first = recorder_.WaitOnline(1);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(component_->WaitForStanza(pztest::IsPresenceFrom(kAlice)));

  // Not connected: a request fails at once and the host is told why.
  hub_->Disconnect();
  ASSERT_TRUE(recorder_.WaitOffline(1));
  EXPECT_EQ(host_.queue()->RequestQueue("support"), 0);
  ASSERT_EQ(host_.requests().size(), 1u);
  EXPECT_EQ(host_.requests()[0].error, "not connected");

  hub_->Connect();
  auto second = recorder_.WaitOnline(2);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->first, first->first);
  std::optional<Stanza> presence =
      component_->WaitForStanza(pztest::IsPresenceFrom(kAlice));
  ASSERT_TRUE(presence.has_value());
  EXPECT_EQ(presence->from(), first->first);

  // The server dies and comes back: the hub reconnects on its own.
  prosody_->Kill();
  ASSERT_TRUE(recorder_.WaitOffline(2));
  std::string error;
  ASSERT_TRUE(prosody_->StartAgain(&error)) << error;
  auto third = recorder_.WaitOnline(3);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->first, first->first);
}

// A push of one request item for `client`, to alice's desk.
Stanza PushFor(const std::string& client) {
  Stanza push("iq");
  push.SetAttribute("type", "set")
      .SetAttribute("to", std::string(kAlice) + "/desk");
  push.AddChild(Stanza("pz"))
      .SetAttribute("xmlns", pzwire::kQueueNs)
      .AddChild(Stanza("item"))
      .SetAttribute("act", "request")
      .SetAttribute("client", client)
      .SetAttribute("name", client)
      .SetAttribute("group", "support");
  return push;
}

bool IsServiceUnavailable(const pzconnection::IqReply& reply) {
  const Stanza* error = reply.stanza.FirstChild("error");
  return reply.outcome == pzconnection::IqOutcome::kError && error != nullptr &&
         error->FirstChild("service-unavailable", pzwire::kStanzasNs) !=
             nullptr;
}

TEST_F(LiveWireHubTest, PingsGetAResultFromWireHubItself) {
  GoOnlineWithService();
  auto stranger = pztest::XmppTestClient::ForAccount(*prosody_, "mallory",
                                                     "mallory-pw", "ping");
  ASSERT_TRUE(stranger->WaitConnected());
  for (pztest::XmppTestClient* sender : {component_.get(), stranger.get()}) {
    SCOPED_TRACE(sender->bound_jid());
    Stanza ping("iq");
    ping.SetAttribute("type", "get")
        .SetAttribute("to", std::string(kAlice) + "/desk");
    ping.AddChild(Stanza("ping")).SetAttribute("xmlns", "urn:xmpp:ping");
    pzconnection::IqReply answer = sender->SendIqAndWait(ping);
    EXPECT_EQ(answer.outcome, pzconnection::IqOutcome::kResult)
        << pzwire::ToText(answer.stanza);
    EXPECT_EQ(answer.stanza.FirstElement(), nullptr)
        << pzwire::ToText(answer.stanza);
  }
  // The plug-in heard none of them.
  EXPECT_TRUE(host_.events().empty());
}

class LiveWireHubSendersTest : public LiveWireHubTest {
 protected:
  void SetUp() override {
    extra_components_ = {"bulk.pzqueue.test", "elsewhere.test",
                         "forge.pzqueue.test"};
    unchecked_from_components_ = {"forge.pzqueue.test"};
    LiveWireHubTest::SetUp();
  }
};

// WireHub hands an IQ to the plug-in only from the service in use, our own
// account (bare or with any resource) or our server's bare domain; every
// other sender gets service-unavailable, with a warning, and the plug-in
// never sees it. What WireHub hands on, the plug-in judges by its own rule,
// which takes no full JID.
TEST_F(LiveWireHubSendersTest, OnlyTrustedSendersReachThePlugin) {
  GoOnlineWithService();
  auto forge =
      pztest::XmppTestClient::ForComponent(*prosody_, "forge.pzqueue.test");
  auto bulk =
      pztest::XmppTestClient::ForComponent(*prosody_, "bulk.pzqueue.test");
  auto elsewhere =
      pztest::XmppTestClient::ForComponent(*prosody_, "elsewhere.test");
  auto phone = pztest::XmppTestClient::ForAccount(*prosody_, "alice",
                                                  "alice-pw", "phone");
  auto mallory = pztest::XmppTestClient::ForAccount(*prosody_, "mallory",
                                                    "mallory-pw", "forge");
  for (pztest::XmppTestClient* party :
       {forge.get(), bulk.get(), elsewhere.get(), phone.get(), mallory.get()}) {
    ASSERT_TRUE(party->WaitConnected());
  }

  struct Case {
    const char* label;
    pztest::XmppTestClient* party;
    // A forged "from"; empty: the one the server stamps. A forged sender
    // gets the reply, so only the plug-in's event tells.
    std::string forged_from;
    bool handed;  // WireHub hands it to the plug-in
    bool raised;  // and the plug-in raises 1251
  };
  // The warnings that say WireHub turned an IQ from `from` away.
  auto turned_away = [this](const std::string& from) {
    const std::string prefix = "turned away an IQ from " + from + ":";
    int count = 0;
    for (const std::string& line : recorder_.warnings()) {
      if (line.compare(0, prefix.size(), prefix) == 0) ++count;
    }
    return count;
  };
  const Case cases[] = {
      {"the service", component_.get(), "", true, true},
      {"our own bare JID", forge.get(), kAlice, true, true},
      {"our own account's other resource", phone.get(), "", true, false},
      {"our own server", forge.get(), "pzqueue.test", true, true},
      {"another component of our server", bulk.get(), "", false, false},
      {"another user", mallory.get(), "", false, false},
      {"another domain", elsewhere.get(), "", false, false},
  };
  // Only Prosody lets a component forge a sender of our own account or
  // server; on ejabberd those two cases are left to the Prosody run.
  const bool can_forge = std::string(prosody_->name()) == "prosody";
  size_t raised = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    if (!c.forged_from.empty() && !can_forge) continue;
    SCOPED_TRACE(c.label);
    const std::string client = "case" + std::to_string(i) + "@pzqueue.test";
    const std::string from =
        c.forged_from.empty() ? c.party->bound_jid() : c.forged_from;
    Stanza push = PushFor(client);
    if (c.forged_from.empty()) {
      pzconnection::IqReply answer = c.party->SendIqAndWait(push);
      if (c.raised) {
        EXPECT_EQ(answer.outcome, pzconnection::IqOutcome::kResult);
      } else {
        EXPECT_TRUE(IsServiceUnavailable(answer))
            << pzwire::ToText(answer.stanza);
      }
    } else {
      push.SetAttribute("from", c.forged_from);
      ASSERT_TRUE(c.party->connection().Send(push));
    }
    if (c.raised) {
      ++raised;
      const auto deadline = std::chrono::steady_clock::now() + kLiveWait;
      while (host_.events().size() < raised &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_EQ(host_.events().size(), raised);
      EXPECT_EQ(host_.events().back().record.Client, client);
    }
    EXPECT_EQ(host_.events().size(), raised);
    EXPECT_EQ(turned_away(from), c.handed ? 0 : 1);
  }
  EXPECT_EQ(host_.queue()->GetQueueCount(), static_cast<int>(raised));
}

}  // namespace
}  // namespace pzlive
