// The server fixtures themselves, on whichever server PZQUEUE_TEST_SERVER
// names: components that each get their own traffic only, and accounts and
// ports that outlive a kill or a stop.
#include "testing/xmpp_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testing/xmpp_test_client.h"
#include "wire/stanza.h"

namespace {

using pztest::IsMessageTo;
using pztest::MessageTo;
using pztest::XmppTestClient;
using pzwire::Stanza;

constexpr char kQueue[] = "queue.pzqueue.test";
constexpr char kOther[] = "other.pzqueue.test";

class XmppServerTest : public ::testing::Test {
 protected:
  // Both GTEST_SKIP and a failed ASSERT here keep the test body from running, so the tests use
  // server_ without a null check.
  void SetUp() override {
    if (!pztest::ServerAvailable()) {
      GTEST_SKIP() << pztest::ServerKind() << " is not installed";
    }
    pztest::ServerOptions options;
    options.components = {kQueue, kOther};
    options.accounts = {{"alice", "alice-pw"}};
    std::string error;
    server_ = pztest::StartServer(options, &error);
    ASSERT_NE(server_, nullptr) << error;
    ASSERT_EQ(server_->name(), pztest::ServerKind());
  }

  std::unique_ptr<pztest::XmppServer> server_;
};

TEST_F(XmppServerTest, EachComponentGetsItsOwnTrafficOnly) {
  EXPECT_NE(server_->component_port(kQueue), 0);
  EXPECT_NE(server_->component_port(kOther), 0);
  // A name that is not a component reads as port 0. The overload without an argument looks up the
  // first entry of options.components, which is kQueue because SetUp lists it first.
  EXPECT_EQ(server_->component_port("nobody.pzqueue.test"), 0);
  EXPECT_EQ(server_->component_port(), server_->component_port(kQueue));
  auto queue = XmppTestClient::ForComponent(*server_, kQueue);
  auto other = XmppTestClient::ForComponent(*server_, kOther);
  auto alice = XmppTestClient::ForAccount(*server_, "alice", "alice-pw");
  ASSERT_TRUE(queue->WaitConnected()) << server_->LogTail();
  ASSERT_TRUE(other->WaitConnected()) << server_->LogTail();
  ASSERT_TRUE(alice->WaitConnected()) << server_->LogTail();
  EXPECT_EQ(queue->bound_jid(), kQueue);
  EXPECT_EQ(other->bound_jid(), kOther);

  // Sent in this order on one stream: a component that got both would get
  // the first before the second.
  ASSERT_TRUE(alice->connection().Send(MessageTo(kOther)));
  ASSERT_TRUE(alice->connection().Send(MessageTo(kQueue)));
  ASSERT_TRUE(queue->WaitForStanza(IsMessageTo(kQueue)));
  ASSERT_TRUE(other->WaitForStanza(IsMessageTo(kOther)));
  // No timed wait for silence is needed: the message to kQueue has arrived by now, so a stray one,
  // sent before it, would have arrived too.
  for (const Stanza& stanza : queue->TakeAll()) {
    EXPECT_NE(stanza.to(), kOther) << pzwire::ToText(stanza);
  }
}

TEST_F(XmppServerTest, AccountsAndPortsOutliveAKill) {
  // Read before the kill for the comparison below. StartAgain only launches and picks no ports, so
  // clients can come back to the same ones.
  const uint16_t c2s = server_->c2s_port();
  const uint16_t component = server_->component_port(kQueue);
  std::string error;
  // Registered while it runs, just before it dies.
  ASSERT_TRUE(server_->Register({"zoe", "zoe-pw"}, &error)) << error;
  // SIGKILL leaves the server no chance to save anything on its way out, so zoe's login below
  // shows that her account was stored before this point.
  server_->Kill();
  EXPECT_FALSE(server_->running());
  ASSERT_TRUE(server_->StartAgain(&error)) << error;
  EXPECT_EQ(server_->c2s_port(), c2s);
  EXPECT_EQ(server_->component_port(kQueue), component);
  // The passwords follow from the names: "zoe" logs in with "zoe-pw", as registered above.
  for (const char* user : {"alice", "zoe"}) {
    auto client =
        XmppTestClient::ForAccount(*server_, user, std::string(user) + "-pw");
    EXPECT_TRUE(client->WaitConnected()) << user << "\n" << server_->LogTail();
  }
}

TEST_F(XmppServerTest, StopEndsItAndStartAgainBringsItBack) {
  auto alice = XmppTestClient::ForAccount(*server_, "alice", "alice-pw");
  ASSERT_TRUE(alice->WaitConnected());
  EXPECT_TRUE(server_->Stop());
  EXPECT_FALSE(server_->running());
  // The child has already ended, so a second Stop has nothing to do and says so with false.
  EXPECT_FALSE(server_->Stop());
  // The drop is awaited before the restart, so the connection expected at the end is a new one. It
  // is made by the same client object, which has to find the server on its old port.
  ASSERT_TRUE(alice->WaitDisconnected());
  std::string error;
  ASSERT_TRUE(server_->StartAgain(&error)) << error;
  EXPECT_TRUE(server_->running());
  EXPECT_TRUE(alice->WaitConnected(2)) << server_->LogTail();
}

}  // namespace
