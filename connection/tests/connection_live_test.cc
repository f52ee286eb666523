// The connection layer against a real server on loopback (Prosody or
// ejabberd, as PZQUEUE_TEST_SERVER says): components and TLS clients, IQs
// and their replies, presence, reconnects after the server dies, refused
// logins, and sends from many threads.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <strophe.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection/component_workaround.h"
#include "connection/connection.h"
#include "connection/strophe_library.h"
#include "connection/tests/nested_text.h"
#include "testing/xmpp_server.h"
#include "testing/xmpp_test_client.h"
#include "wire/namespaces.h"
#include "wire/stanza.h"
#include "wire/xml_text.h"

namespace pzconnection {
namespace {

using pztest::XmppServer;
using pztest::XmppTestClient;

constexpr char kComponent[] = "queue.pzqueue.test";
constexpr char kRawSender[] = "sender.pzqueue.test";

// A component on libstrophe alone, without the connection layer, for
// stanzas that the layer would refuse to send (nested too deep). Its loop
// runs on a thread of its own; sends and inbound stanzas cross by a lock.
class RawComponent {
 public:
  explicit RawComponent(const XmppServer& prosody) {
    EnsureStropheInitialized();
    ctx_ = xmpp_ctx_new(nullptr, nullptr);
    conn_ = NewStropheConnection(ctx_);
    xmpp_conn_set_jid(conn_, kRawSender);
    xmpp_conn_set_pass(conn_, prosody.component_secret().c_str());
    ok_ = PrepareComponentConnection(conn_) &&
          xmpp_connect_component(conn_, prosody.host().c_str(),
                                 prosody.component_port(kRawSender), &OnEvent,
                                 this) == XMPP_EOK;
    xmpp_handler_add(conn_, &OnStanza, nullptr, nullptr, nullptr, this);
    loop_ = std::thread([this] {
      while (!stop_) {
        SendOutbox();
        xmpp_run_once(ctx_, 10);
      }
    });
  }
  ~RawComponent() {
    stop_ = true;
    loop_.join();
    xmpp_conn_release(conn_);
    xmpp_ctx_free(ctx_);
  }

  bool WaitConnected() {
    std::unique_lock<std::mutex> lock(mutex_);
    return ok_ && changed_.wait_for(lock, pztest::kLiveWait,
                                    [&] { return connected_; });
  }
  void SendRaw(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    outbox_.push_back(std::move(text));
  }
  std::optional<pzwire::Stanza> WaitForStanza(
      const std::function<bool(const pzwire::Stanza&)>& match) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<pzwire::Stanza> found;
    changed_.wait_for(lock, pztest::kLiveWait, [&] {
      for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
        if (match(*it)) {
          found = std::move(*it);
          inbox_.erase(it);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<pzwire::Stanza> TakeAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(inbox_);
  }

 private:
  static void OnEvent(xmpp_conn_t*, xmpp_conn_event_t event, int,
                      xmpp_stream_error_t*, void* userdata) {
    auto* self = static_cast<RawComponent*>(userdata);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->connected_ = event == XMPP_CONN_CONNECT;
    self->changed_.notify_all();
  }
  static int OnStanza(xmpp_conn_t*, xmpp_stanza_t* raw, void* userdata) {
    auto* self = static_cast<RawComponent*>(userdata);
    std::optional<pzwire::Stanza> stanza = FromStrophe(raw);
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (stanza.has_value()) self->inbox_.push_back(std::move(*stanza));
    self->changed_.notify_all();
    return 1;
  }
  // On the loop thread, the only one that touches the connection.
  void SendOutbox() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!connected_) return;
    for (const std::string& text : outbox_) {
      xmpp_send_raw(conn_, text.data(), text.size());
    }
    outbox_.clear();
  }

  xmpp_ctx_t* ctx_ = nullptr;
  xmpp_conn_t* conn_ = nullptr;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread loop_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool connected_ = false;
  std::vector<std::string> outbox_;
  std::vector<pzwire::Stanza> inbox_;
};

class ConnectionLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pztest::ServerAvailable()) {
      GTEST_SKIP() << pztest::ServerKind() << " is not installed";
    }
    pztest::ServerOptions options;
    options.accounts = {{"alice", "alice-pw"}, {"bob", "bob-pw"}};
    options.components = {kComponent, kRawSender};
    std::string error;
    prosody_ = pztest::StartServer(options, &error);
    ASSERT_NE(prosody_, nullptr) << error;
  }

  std::unique_ptr<XmppTestClient> Alice(const std::string& resource = "desk") {
    return XmppTestClient::ForAccount(*prosody_, "alice", "alice-pw", resource);
  }

  static pzwire::Stanza Query(const std::string& type, const std::string& to) {
    pzwire::Stanza iq("iq");
    iq.SetAttribute("type", type).SetAttribute("to", to);
    iq.AddChild(pzwire::Stanza("query"))
        .SetAttribute("xmlns", "urn:pzqueue:test");
    return iq;
  }

  // The server under test, whichever it is.
  std::unique_ptr<XmppServer> prosody_;
};

TEST_F(ConnectionLiveTest, ClientAndComponentExchangeIqs) {
  auto component = XmppTestClient::ForComponent(*prosody_);
  auto alice = Alice();
  ASSERT_TRUE(component->WaitConnected());
  ASSERT_TRUE(alice->WaitConnected());
  EXPECT_EQ(component->bound_jid(), kComponent);
  EXPECT_EQ(alice->bound_jid(), "alice@pzqueue.test/desk");
  EXPECT_EQ(alice->connection().jid(), "alice@pzqueue.test/desk");

  // The component answers the next IQ it gets, with a payload.
  std::thread answerer([&] {
    std::optional<pzwire::Stanza> request =
        component->WaitForStanza(pztest::IsIqWithChild("query"));
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->from(), "alice@pzqueue.test/desk");
    EXPECT_EQ(request->xmlns(), pzwire::kComponentNs);
    pzwire::Stanza reply = pzwire::IqResultFor(*request);
    reply.AddChild(pzwire::Stanza("query"))
        .SetAttribute("xmlns", "urn:pzqueue:test")
        .AddText("a < b & \"c\"");
    component->connection().Send(reply);
  });
  IqReply reply = alice->SendIqAndWait(Query("get", kComponent));
  answerer.join();
  ASSERT_EQ(reply.outcome, IqOutcome::kResult);
  EXPECT_EQ(reply.stanza.from(), kComponent);
  const pzwire::Stanza* query =
      reply.stanza.FirstChild("query", "urn:pzqueue:test");
  ASSERT_NE(query, nullptr);
  EXPECT_EQ(query->ChildText(), "a < b & \"c\"");

  // An IQ the component sends without "from" leaves with its JID, and
  // the client's text of it names the client namespace.
  pzwire::Stanza push = Query("set", "alice@pzqueue.test/desk");
  push.SetAttribute("id", "push1");
  ASSERT_TRUE(component->connection().Send(push));
  std::optional<pzwire::Stanza> got =
      alice->WaitForStanza(pztest::IsIqWithChild("query"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->from(), kComponent);
  EXPECT_EQ(got->id(), "push1");
  std::string text = pzwire::ToText(*got);
  EXPECT_EQ(text.rfind("<iq xmlns=\"jabber:client\"", 0), 0u) << text;
  EXPECT_NE(text.find("<query xmlns=\"urn:pzqueue:test\"/>"), std::string::npos)
      << text;
}

TEST_F(ConnectionLiveTest, DirectedPresenceAndItsEnd) {
  auto component = XmppTestClient::ForComponent(*prosody_);
  auto alice = Alice();
  ASSERT_TRUE(component->WaitConnected());
  ASSERT_TRUE(alice->WaitConnected());
  pzwire::Stanza presence("presence");
  presence.SetAttribute("to", kComponent);
  presence.AddChild(pzwire::Stanza("nick"))
      .SetAttribute("xmlns", "http://jabber.org/protocol/nick")
      .AddText("Alice A.");
  ASSERT_TRUE(alice->connection().Send(presence));
  std::optional<pzwire::Stanza> available = component->WaitForStanza(
      pztest::IsPresenceFrom("alice@pzqueue.test/desk"));
  ASSERT_TRUE(available.has_value());
  EXPECT_EQ(available->type(), "");
  const pzwire::Stanza* nick =
      available->FirstChild("nick", "http://jabber.org/protocol/nick");
  ASSERT_NE(nick, nullptr);
  EXPECT_EQ(nick->ChildText(), "Alice A.");

  alice->connection().Stop();
  std::optional<pzwire::Stanza> gone = component->WaitForStanza(
      pztest::IsPresenceFrom("alice@pzqueue.test/desk"));
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->type(), "unavailable");
}

TEST_F(ConnectionLiveTest, IqWithoutReplyTimesOut) {
  auto component = XmppTestClient::ForComponent(*prosody_);
  auto alice = Alice();
  ASSERT_TRUE(component->WaitConnected());
  ASSERT_TRUE(alice->WaitConnected());
  IqReply reply = alice->SendIqAndWait(Query("get", kComponent),
                                       std::chrono::milliseconds(300));
  EXPECT_EQ(reply.outcome, IqOutcome::kTimeout);
  // The component did get it; it just never answered.
  EXPECT_TRUE(
      component->WaitForStanza(pztest::IsIqWithChild("query")).has_value());
}

TEST_F(ConnectionLiveTest, ReplyFromAnotherSenderIsNotTakenForTheReply) {
  auto component = XmppTestClient::ForComponent(*prosody_);
  auto alice = Alice();
  auto bob = XmppTestClient::ForAccount(*prosody_, "bob", "bob-pw");
  ASSERT_TRUE(component->WaitConnected());
  ASSERT_TRUE(alice->WaitConnected());
  ASSERT_TRUE(bob->WaitConnected());
  pzwire::Stanza request = Query("get", kComponent);
  request.SetAttribute("id", "guessable-1");
  std::atomic<bool> forged_sent{false};
  std::thread forger([&] {
    // Bob answers first, with the same id, before the component does.
    ASSERT_TRUE(component->WaitForStanza(pztest::IsIqWithChild("query")));
    pzwire::Stanza forged("iq");
    forged.SetAttribute("type", "result")
        .SetAttribute("to", "alice@pzqueue.test/desk")
        .SetAttribute("id", "guessable-1");
    bob->connection().Send(forged);
    forged_sent = true;
  });
  IqReply reply =
      alice->SendIqAndWait(request, std::chrono::milliseconds(2000));
  forger.join();
  ASSERT_TRUE(forged_sent);
  EXPECT_EQ(reply.outcome, IqOutcome::kTimeout);
  // Bob's stanza reached Alice as an ordinary one.
  std::optional<pzwire::Stanza> forged =
      alice->WaitForStanza([](const pzwire::Stanza& s) {
        return s.name() == "iq" && s.id() == "guessable-1";
      });
  ASSERT_TRUE(forged.has_value());
  EXPECT_EQ(forged->from(), "bob@pzqueue.test/pz-test");
}

TEST_F(ConnectionLiveTest, SendsFromManyThreadsArriveInEachThreadsOrder) {
  auto component = XmppTestClient::ForComponent(*prosody_);
  auto alice = Alice();
  ASSERT_TRUE(component->WaitConnected());
  ASSERT_TRUE(alice->WaitConnected());
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> senders;
  senders.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        pzwire::Stanza message("message");
        message.SetAttribute("to", kComponent)
            .SetAttribute("id", std::to_string(t) + ":" + std::to_string(i));
        alice->connection().Send(message);
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  std::map<int, int> next;  // thread -> next expected index
  for (int n = 0; n < kThreads * kEach; ++n) {
    std::optional<pzwire::Stanza> message = component->WaitForStanza(
        [](const pzwire::Stanza& s) { return s.name() == "message"; });
    ASSERT_TRUE(message.has_value()) << "after " << n << " messages";
    const std::string& id = message->id();
    int thread = std::stoi(id.substr(0, id.find(':')));
    int index = std::stoi(id.substr(id.find(':') + 1));
    EXPECT_EQ(index, next[thread]) << id;
    next[thread] = index + 1;
  }
}

// Stanzas queued together go out in shared writes of up to 16 KB: a burst
// of sizes on both sides of that bound, sent over TLS by Alice and over
// plain TCP by a component that queues the whole burst before its loop
// writes, arrives whole and in order.
TEST_F(ConnectionLiveTest, QueuedBurstOfEverySizeArrivesWholeAndInOrder) {
  auto component = XmppTestClient::ForComponent(*prosody_);
  auto alice = Alice();
  RawComponent raw(*prosody_);
  ASSERT_TRUE(component->WaitConnected());
  ASSERT_TRUE(alice->WaitConnected());
  ASSERT_TRUE(raw.WaitConnected()) << prosody_->LogTail();
  const size_t kSizes[] = {10, 5000, 16383, 300, 17000, 1, 40000, 9000};
  constexpr int kCount = 40;
  // The server's Expat may defer the parse of the last large stanza until
  // more bytes come; small stanzas of twice its size follow, unchecked.
  constexpr int kFiller = 80;
  auto note = [&](int i) {
    size_t size = i < kCount ? kSizes[i % std::size(kSizes)] : 1000;
    return std::string(size, static_cast<char>('a' + i % 26));
  };
  std::string burst;
  for (int i = 0; i < kCount + kFiller; ++i) {
    pzwire::Stanza message("message");
    message.SetAttribute("to", kComponent)
        .SetAttribute("id", "c" + std::to_string(i));
    message.AddChild(pzwire::Stanza("body")).AddText(note(i));
    alice->connection().Send(message);
    burst += "<message to='alice@pzqueue.test/desk' from='" +
             std::string(kRawSender) + "' id='r" + std::to_string(i) +
             "'><body>" + note(i) + "</body></message>";
  }
  raw.SendRaw(burst.substr(0, burst.size() / 3));
  raw.SendRaw(burst.substr(burst.size() / 3));
  for (int i = 0; i < kCount; ++i) {
    std::optional<pzwire::Stanza> got = component->WaitForStanza(
        [](const pzwire::Stanza& s) { return s.name() == "message"; });
    ASSERT_TRUE(got.has_value()) << "after " << i << " messages";
    EXPECT_EQ(got->id(), "c" + std::to_string(i));
    const pzwire::Stanza* body = got->FirstChild("body");
    ASSERT_NE(body, nullptr) << got->id();
    EXPECT_EQ(body->ChildText(), note(i)) << got->id();
  }
  for (int i = 0; i < kCount; ++i) {
    std::optional<pzwire::Stanza> got = alice->WaitForStanza(
        [](const pzwire::Stanza& s) { return s.name() == "message"; });
    ASSERT_TRUE(got.has_value()) << "after " << i << " messages";
    EXPECT_EQ(got->id(), "r" + std::to_string(i));
    const pzwire::Stanza* body = got->FirstChild("body");
    ASSERT_NE(body, nullptr) << got->id();
    EXPECT_EQ(body->ChildText(), note(i)) << got->id();
  }
}

TEST_F(ConnectionLiveTest, BothKindsReconnectAfterTheServerDies) {
  auto component = XmppTestClient::ForComponent(*prosody_);
  auto alice = Alice("phone");
  ASSERT_TRUE(component->WaitConnected());
  ASSERT_TRUE(alice->WaitConnected());

  prosody_->Kill();
  ASSERT_TRUE(component->WaitDisconnected());
  ASSERT_TRUE(alice->WaitDisconnected());
  EXPECT_TRUE(component->disconnects().front().was_connected);
  EXPECT_FALSE(alice->disconnects().front().requested);
  EXPECT_FALSE(alice->connection().Send(pzwire::Stanza("presence")));

  std::string error;
  ASSERT_TRUE(prosody_->StartAgain(&error)) << error;
  ASSERT_TRUE(component->WaitConnected(2)) << prosody_->LogTail();
  ASSERT_TRUE(alice->WaitConnected(2)) << prosody_->LogTail();
  // The resource is kept across the reconnect.
  EXPECT_EQ(alice->bound_jid(), "alice@pzqueue.test/phone");

  std::thread answerer([&] {
    std::optional<pzwire::Stanza> request =
        component->WaitForStanza(pztest::IsIqWithChild("query"));
    ASSERT_TRUE(request.has_value());
    component->connection().Send(pzwire::IqResultFor(*request));
  });
  IqReply reply = alice->SendIqAndWait(Query("get", kComponent));
  answerer.join();
  EXPECT_EQ(reply.outcome, IqOutcome::kResult);
}

TEST_F(ConnectionLiveTest, PendingIqEndsWhenTheStreamDrops) {
  auto alice = Alice();
  ASSERT_TRUE(alice->WaitConnected());
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    prosody_->Kill();
  });
  // No component is connected under this name on purpose: nobody answers.
  IqReply reply = alice->SendIqAndWait(Query("get", "nobody.pzqueue.test"),
                                       std::chrono::seconds(30));
  killer.join();
  // The server may bounce the IQ before it dies; else the drop ends it.
  EXPECT_TRUE(reply.outcome == IqOutcome::kDisconnected ||
              reply.outcome == IqOutcome::kError)
      << static_cast<int>(reply.outcome);
}

TEST_F(ConnectionLiveTest, DisconnectHoldsOffUntilConnect) {
  auto alice = Alice("tablet");
  ASSERT_TRUE(alice->WaitConnected());
  alice->connection().Disconnect();
  ASSERT_TRUE(alice->WaitDisconnected());
  pzconnection::DisconnectInfo info = alice->disconnects().front();
  EXPECT_TRUE(info.requested);
  EXPECT_TRUE(info.was_connected);
  // No reconnect on its own, though the reconnect delay is 50 ms.
  EXPECT_FALSE(alice->WaitConnected(2, std::chrono::milliseconds(500)));
  alice->connection().Connect();
  ASSERT_TRUE(alice->WaitConnected(2));
  EXPECT_EQ(alice->bound_jid(), "alice@pzqueue.test/tablet");
}

TEST_F(ConnectionLiveTest, RandomResourceIsKeptAcrossReconnects) {
  pzconnection::ClientOptions options;
  options.jid = "alice@pzqueue.test";
  options.password = "alice-pw";
  options.host = prosody_->host();
  options.port = prosody_->c2s_port();
  options.ca_file = prosody_->ca_file();
  auto alice = XmppTestClient::ForClient(options);
  ASSERT_TRUE(alice->WaitConnected());
  std::string first = alice->bound_jid();
  EXPECT_EQ(first.rfind("alice@pzqueue.test/pz", 0), 0u) << first;
  alice->connection().Disconnect();
  ASSERT_TRUE(alice->WaitDisconnected());
  alice->connection().Connect();
  ASSERT_TRUE(alice->WaitConnected(2));
  EXPECT_EQ(alice->bound_jid(), first);
}

TEST_F(ConnectionLiveTest, StopWhileTheServerIsDownReturns) {
  pzconnection::Settings slow;
  slow.reconnect_initial_delay = std::chrono::seconds(30);
  slow.reconnect_max_delay = std::chrono::seconds(60);
  auto alice =
      XmppTestClient::ForAccount(*prosody_, "alice", "alice-pw", "desk", slow);
  ASSERT_TRUE(alice->WaitConnected());
  prosody_->Kill();
  ASSERT_TRUE(alice->WaitDisconnected());
  // The loop now waits 15 to 30 s for its next attempt; Stop cuts that.
  alice->connection().Stop();
  EXPECT_EQ(alice->disconnects().size(), 1u);
}

// What a peer may send to either kind of connection: the receiver is the
// component (true) or Alice's client (false); the sender is a RawComponent.
class InboundLimitsLiveTest : public ConnectionLiveTest,
                              public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ConnectionLiveTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    receiver_ = GetParam() ? XmppTestClient::ForComponent(*prosody_) : Alice();
    address_ = GetParam() ? kComponent : "alice@pzqueue.test/desk";
    sender_ = std::make_unique<RawComponent>(*prosody_);
    ASSERT_TRUE(receiver_->WaitConnected());
    ASSERT_TRUE(sender_->WaitConnected()) << prosody_->LogTail();
  }

  // The opening tag of a stanza from the sender to the receiver.
  std::string Open(const std::string& name, const std::string& type,
                   const std::string& id) const {
    return "<" + name + " type='" + type + "' id='" + id + "' to='" + address_ +
           "' from='" + kRawSender + "'>";
  }

  std::unique_ptr<XmppTestClient> receiver_;
  std::string address_;
  std::unique_ptr<RawComponent> sender_;
};

TEST_P(InboundLimitsLiveTest, LargeStanzaArrivesWithNothingAfterIt) {
  // Under Prosody's stanza size limit, far over a read and over the size
  // from which Expat defers the parse of a partial token.
  const std::string note(size_t{200} * 1024, 'n');
  // Prosody parses with Expat too, and defers alike: whitespace between
  // stanzas, which it reads but does not route, pushes the stanza through
  // it. Nothing follows the stanza on the receiver's stream.
  sender_->SendRaw(Open("iq", "get", "big1") +
                   "<query xmlns='urn:pzqueue:test' note='" + note +
                   "'/></iq>" + std::string(2 * note.size(), ' '));
  std::optional<pzwire::Stanza> got =
      receiver_->WaitForStanza(pztest::IsIqWithChild("query"));
  ASSERT_TRUE(got.has_value()) << prosody_->LogTail();
  EXPECT_EQ(got->id(), "big1");
  EXPECT_EQ(got->FirstChild("query")->Attr("note"), note);
}

TEST_P(InboundLimitsLiveTest, TooDeepGetIsAnsweredAndTheRestDropped) {
  const size_t deep = pzwire::kMaxStanzaDepth + 1;
  sender_->SendRaw(Nested(Open("message", "chat", "deep-m"), "message", deep));
  sender_->SendRaw(Nested(Open("iq", "result", "deep-r"), "iq", deep));
  sender_->SendRaw(Nested(Open("iq", "get", "deep-g"), "iq", deep));
  sender_->SendRaw(Open("message", "chat", "after") + "</message>");

  // The get is answered, in order after anything said of the others.
  std::optional<pzwire::Stanza> reply = sender_->WaitForStanza(
      [](const pzwire::Stanza& s) { return s.id() == "deep-g"; });
  ASSERT_TRUE(reply.has_value()) << prosody_->LogTail();
  EXPECT_EQ(reply->name(), "iq");
  EXPECT_EQ(reply->type(), "error");
  EXPECT_EQ(reply->from(), address_);
  EXPECT_EQ(reply->to(), kRawSender);
  const pzwire::Stanza* error = reply->FirstChild("error");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->type(), "modify");
  EXPECT_NE(error->FirstChild("policy-violation", pzwire::kStanzasNs), nullptr);
  for (const pzwire::Stanza& other : sender_->TakeAll()) {
    ADD_FAILURE() << "the sender got " << pzwire::ToText(other);
  }

  // The receiver's handler saw none of the three, only what followed.
  std::optional<pzwire::Stanza> after = receiver_->WaitForStanza(
      [](const pzwire::Stanza& s) { return s.id() == "after"; });
  ASSERT_TRUE(after.has_value());
  for (const pzwire::Stanza& other : receiver_->TakeAll()) {
    EXPECT_EQ(other.id().rfind("deep-", 0), std::string::npos)
        << pzwire::ToText(other);
  }
}

INSTANTIATE_TEST_SUITE_P(Receivers, InboundLimitsLiveTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                           return std::string(param_info.param ? "Component"
                                                               : "Client");
                         });
// A second login with the same full JID replaces the first; the first is
// told "conflict" and holds off, as after Disconnect, instead of taking the
// address back and starting a replacing match without end.
TEST_F(ConnectionLiveTest, ConflictHoldsOffUntilConnect) {
  auto first = Alice("desk");
  ASSERT_TRUE(first->WaitConnected());
  auto second = Alice("desk");
  ASSERT_TRUE(second->WaitConnected());
  ASSERT_TRUE(first->WaitDisconnected());
  DisconnectInfo info = first->disconnects().front();
  EXPECT_EQ(info.reason.rfind("conflict", 0), 0u) << info.reason;
  EXPECT_EQ(info.stream_error, "conflict");
  EXPECT_TRUE(info.held);
  EXPECT_FALSE(info.requested);
  EXPECT_TRUE(info.was_connected);
  // Many reconnect delays (50 to 400 ms) later, neither has moved.
  EXPECT_FALSE(first->WaitConnected(2, std::chrono::seconds(3)));
  EXPECT_EQ(second->disconnects().size(), 0u);
  EXPECT_EQ(second->connected_count(), 1);

  // Connect takes the address back; now the second one holds.
  first->connection().Connect();
  ASSERT_TRUE(first->WaitConnected(2));
  ASSERT_TRUE(second->WaitDisconnected());
  EXPECT_TRUE(second->disconnects().front().held);
  EXPECT_FALSE(second->WaitConnected(2, std::chrono::seconds(1)));
  EXPECT_EQ(first->disconnects().size(), 1u);
}

// What a dead server looks like: the end of a session, then refused
// attempts, each with a reason an operator can read.
TEST_F(ConnectionLiveTest, EndReasonsSayWhatHappened) {
  auto component = XmppTestClient::ForComponent(*prosody_);
  auto alice = Alice();
  ASSERT_TRUE(component->WaitConnected());
  ASSERT_TRUE(alice->WaitConnected());
  prosody_->Kill();
  struct Case {
    const char* kind;
    XmppTestClient* party;
    uint16_t port;
  };
  for (const Case& c :
       {Case{"component", component.get(), prosody_->component_port()},
        Case{"client", alice.get(), prosody_->c2s_port()}}) {
    SCOPED_TRACE(c.kind);
    ASSERT_TRUE(c.party->WaitDisconnected(2));
    std::vector<DisconnectInfo> ends = c.party->disconnects();
    EXPECT_EQ(ends[0].reason, "the server closed the connection");
    EXPECT_TRUE(ends[0].was_connected);
    EXPECT_FALSE(ends[0].held);
    EXPECT_EQ(ends[1].reason,
              "connection refused by 127.0.0.1:" + std::to_string(c.port));
    EXPECT_FALSE(ends[1].was_connected);
    EXPECT_FALSE(ends[1].held);
  }
}

// A server that takes the connection and never answers: the attempt ends
// at the login timeout, and says so.
TEST(ConnectionSilentServerTest, TheLoginTimesOut) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  pzconnection::ClientOptions options;
  options.jid = "alice@pzqueue.test";
  options.password = "alice-pw";
  options.host = "127.0.0.1";
  options.port = ntohs(address.sin_port);
  Settings settings = XmppTestClient::TestSettings();
  settings.login_timeout = std::chrono::milliseconds(300);
  auto alice = XmppTestClient::ForClient(options, settings);
  ASSERT_TRUE(alice->WaitDisconnected());
  alice->connection().Stop();
  close(listener);
  EXPECT_EQ(alice->disconnects().front().reason, "the login timed out");
}

// A component that the server refuses: the stream error's condition is
// given apart from the text, for the owner to act on.
TEST_F(ConnectionLiveTest, RefusedComponentNamesTheCondition) {
  struct Case {
    const char* jid;
    const char* condition;
  };
  // Prosody says it does not serve the name; ejabberd, whose listener
  // serves only its own component, refuses the credentials.
  const char* unknown_name = std::string(prosody_->name()) == "ejabberd"
                                 ? "not-authorized"
                                 : "host-unknown";
  for (const Case& c : {Case{"nobody.pzqueue.test", unknown_name}}) {
    SCOPED_TRACE(c.jid);
    auto component = XmppTestClient::ForComponent(*prosody_, c.jid);
    ASSERT_TRUE(component->WaitDisconnected());
    component->connection().Stop();
    DisconnectInfo info = component->disconnects().front();
    EXPECT_EQ(info.stream_error, c.condition);
    EXPECT_EQ(info.reason.rfind(c.condition, 0), 0u) << info.reason;
    EXPECT_FALSE(info.was_connected);
  }
}

// A login that must fail: no session, and the reason says why.
struct RefusedLogin {
  const char* name;
  bool wrong_ca;
  const char* password;
  std::vector<std::string> certificate_names;
  bool tls;
  const char* reason_part;
};

class RefusedLoginTest : public ::testing::TestWithParam<RefusedLogin> {};

TEST_P(RefusedLoginTest, NoSession) {
  if (!pztest::ServerAvailable()) {
    GTEST_SKIP() << pztest::ServerKind() << " is not installed";
  }
  const RefusedLogin& param = GetParam();
  pztest::ServerOptions options;
  options.accounts = {{"alice", "alice-pw"}};
  options.certificate_names = param.certificate_names;
  options.tls = param.tls;
  options.debug_log = true;
  std::string error;
  auto prosody = pztest::StartServer(options, &error);
  ASSERT_NE(prosody, nullptr) << error;

  pzconnection::ClientOptions client;
  client.jid = "alice@pzqueue.test";
  client.password = param.password;
  client.host = prosody->host();
  client.port = prosody->c2s_port();
  client.ca_file =
      param.wrong_ca ? prosody->other_ca_file() : prosody->ca_file();
  auto alice = XmppTestClient::ForClient(client);
  ASSERT_TRUE(alice->WaitDisconnected()) << prosody->LogTail();
  alice->connection().Stop();
  EXPECT_EQ(alice->connected_count(), 0);
  pzconnection::DisconnectInfo info = alice->disconnects().front();
  EXPECT_FALSE(info.was_connected);
  EXPECT_FALSE(info.requested);
  EXPECT_NE(info.reason.find(param.reason_part), std::string::npos)
      << info.reason;
  EXPECT_EQ(info.reason.find(param.password), std::string::npos);
  // The server's debug log shows every SASL exchange it received: none
  // reached it unless the TLS check passed (the wrong password was tried,
  // which shows that the check can see one).
  bool tried_login =
      prosody->LogTail(100000).find(prosody->log_signs().login_attempt) !=
      std::string::npos;
  EXPECT_EQ(tried_login, std::string(param.name) == "WrongPassword")
      << prosody->LogTail();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedLoginTest,
    ::testing::Values(
        RefusedLogin{"WrongCa",
                     true,
                     "alice-pw",
                     {},
                     true,
                     "the server's certificate is not signed by a trusted CA"},
        RefusedLogin{"CertificateForAnotherName",
                     false,
                     "alice-pw",
                     {"other.test"},
                     true,
                     "the server's certificate is not valid for pzqueue.test"},
        RefusedLogin{"NoTlsOffered", false, "alice-pw", {}, false, "TLS"},
        RefusedLogin{"WrongPassword",
                     false,
                     "not-alices-password",
                     {},
                     true,
                     "the server refused the password for alice@pzqueue.test"}),
    [](const ::testing::TestParamInfo<RefusedLogin>& param_info) {
      return std::string(param_info.param.name);
    });

}  // namespace
}  // namespace pzconnection
