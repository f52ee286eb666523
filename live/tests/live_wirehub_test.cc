// The live WireHub against a real server (Prosody or ejabberd) on loopback,
// with the built plug-in loaded by the test host and a test component playing
// the queue service: discovery, presence, pushes in, requests out, and
// reconnects.
#include "live/live_wirehub.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/live/xmpp_server.h"
#include "tests/live/xmpp_test_client.h"
#include "tests/test_host.h"

namespace pzlive {
namespace {

using pzconnection::Stanza;
using pztest::kLiveWait;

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
  void OnLog(pzconnection::LogLevel, std::string_view) override {}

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
};

class LiveWireHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pztest::ServerAvailable()) {
      GTEST_SKIP() << pztest::ServerKind() << " is not installed";
    }
    pztest::ServerOptions options;
    options.accounts = {{"alice", "alice-pw"}};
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
    std::optional<Stanza> query =
        component_->WaitForStanza(pztest::IsIqWithChild("query", kDiscoInfoNs));
    ASSERT_TRUE(query.has_value());
    Stanza reply = pzconnection::IqResultFor(*query);
    Stanza& info = reply.AddChild(Stanza("query"));
    info.SetAttribute("xmlns", kDiscoInfoNs);
    info.AddChild(Stanza("identity"))
        .SetAttribute("category", "component")
        .SetAttribute("type", "generic");
    info.AddChild(Stanza("feature")).SetAttribute("var", kQueueNs);
    component_->connection().Send(reply);
  }

  // The directed presence that the component got, with its nick.
  void ExpectDirectedPresence() {
    std::optional<Stanza> presence =
        component_->WaitForStanza(pztest::IsPresenceFrom(kAlice));
    ASSERT_TRUE(presence.has_value());
    EXPECT_EQ(presence->from(), std::string(kAlice) + "/desk");
    EXPECT_EQ(presence->type(), "");
    const Stanza* nick = presence->FirstChild("nick", kNickNs);
    ASSERT_NE(nick, nullptr) << pzconnection::ToText(*presence);
    EXPECT_EQ(nick->ChildText(), "Alice A.");
  }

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
      .SetAttribute("xmlns", kQueueNs)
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
  EXPECT_NE(error->FirstChild("service-unavailable", pzconnection::kNsStanzas),
            nullptr)
      << pzconnection::ToText(answer.stanza);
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
      component_->WaitForStanza(pztest::IsIqWithChild("pz", kQueueNs));
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->type(), "get");
  EXPECT_EQ(request->from(), std::string(kAlice) + "/desk");
  EXPECT_EQ(request->to(), kComponent);
  const Stanza* pz = request->FirstChild("pz", kQueueNs);
  EXPECT_EQ(pz->Attr("act"), "request");
  EXPECT_EQ(pz->Attr("channel"), "support");
  // What the host saw going out names the service.
  ASSERT_EQ(host_.requests().size(), 1u);
  EXPECT_NE(host_.requests()[0].stanza.find(std::string("to=\"") + kComponent),
            std::string::npos)
      << host_.requests()[0].stanza;

  Stanza error =
      pzconnection::ErrorReplyFor(*request, "cancel", "item-not-found");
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

}  // namespace
}  // namespace pzlive
