// The whole system end to end on loopback: the server (Prosody or
// ejabberd, as PZQUEUE_TEST_SERVER says), pzqueue-service as its
// component, and host programs in live mode, each running the built
// plug-in. Each story checks what every side saw, and ends with every
// agent's list equal to the service's --print-queues.
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "connection/connection.h"
#include "live/testing/live_system.h"
#include "tests/live/xmpp_test_client.h"

namespace pzlivetest {
namespace {

bool IsReply(const Json& line, const std::string& outcome) {
  return line.contains("reply") && line["reply"] == outcome;
}

std::function<bool(const Json&)> Result() {
  return [](const Json& line) { return IsReply(line, "result"); };
}

// Host event `code` with `fields`.
std::function<bool(const Json&)> Event(
    uint32_t code, const std::map<std::string, std::string>& fields = {}) {
  return [code, fields](const Json& line) {
    if (!line.contains("event") || line["event"] != code) return false;
    for (const auto& [key, value] : fields) {
      if (!line.contains(key) || line[key] != value) return false;
    }
    return true;
  };
}

// A status event whose message starts with `prefix` (an estimate may
// follow the position).
std::function<bool(const Json&)> Status(const std::string& act,
                                        const std::string& prefix = "") {
  return [act, prefix](const Json& line) {
    return line.contains("event") && line["event"] == 1250 &&
           line["client"] == act &&
           line["name"].get<std::string>().compare(0, prefix.size(), prefix) ==
               0;
  };
}

class LiveStoriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SystemOptions options;
    options.programs = {PZQUEUE_HOST_PROGRAM, PZQUEUE_SERVICE_PROGRAM};
    options.users = {"alice", "bob", "carol", "dave", "erin", "mallory"};
    options.channels = {{"support", {"alice", "bob"}}, {"billing", {"bob"}}};
    options.service_settings = {{"grace_seconds", GraceSeconds()},
                                {"position_update_seconds", 1}};
    // Every stanza and login step in the server's log, for the TLS story.
    options.debug_log = true;
    options.extra_components = ExtraComponents();
    std::string error;
    system_ = LiveSystem::Start(options, &error);
    ASSERT_NE(system_, nullptr) << error;
    kCarol = system_->Jid("carol");
    kDave = system_->Jid("dave");
    kErin = system_->Jid("erin");
  }

  virtual int GraceSeconds() const { return 120; }
  virtual std::vector<std::string> ExtraComponents() const { return {}; }

  void TearDown() override {
    if (HasFailure() && system_ != nullptr) {
      system_->KeepFolder();
      std::cerr << "the run's files are in " << system_->folder() << "\n";
    }
  }

  std::unique_ptr<HostProgram> Host(const HostProgram::Options& options) {
    std::string error;
    auto host = system_->StartHost(options, &error);
    if (host == nullptr) ADD_FAILURE() << error;
    return host;
  }

  ::testing::AssertionResult Converges(HostProgram& host,
                                       const std::string& user) {
    std::string why;
    if (system_->Converges(host, user, &why)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << why;
  }

  std::vector<ListEntry> Queues() {
    std::vector<ListEntry> entries;
    std::string error;
    if (!system_->PrintQueues(&entries, &error)) ADD_FAILURE() << error;
    return entries;
  }

  // An agent's host program under host mode 1.
  std::unique_ptr<HostProgram> Agent(const std::string& user) {
    HostProgram::Options options;
    options.user = user;
    options.resource = "desk";
    auto host = Host(options);
    if (host != nullptr) host->Command("mode 1");
    return host;
  }

  // A customer's host program under host mode `mode`, found by service
  // discovery.
  std::unique_ptr<HostProgram> Customer(const std::string& user,
                                        const std::string& nick, int mode = 0) {
    HostProgram::Options options;
    options.user = user;
    options.nick = nick;
    options.discover = true;
    auto host = Host(options);
    if (host != nullptr) host->Command("mode " + std::to_string(mode));
    return host;
  }

  // `customer` joins `channel` and is told its position.
  void Join(HostProgram& customer, const std::string& channel,
            const std::string& position) {
    customer.Command("request \"" + channel + "\"");
    EXPECT_TRUE(customer.ExpectAll({Result(), Status("hold", position)}))
        << customer.bare_jid() << " got no result or was not told " << position;
  }

  // Kills the server and waits until every one of `hosts` has seen its stream
  // drop; `between` runs while the server is down. Then starts it again and
  // waits until the service's component is back.
  void RestartProsody(std::initializer_list<HostProgram*> hosts,
                      const std::function<void()>& between = {}) {
    const int components = system_->component_sessions();
    system_->prosody().Kill();
    for (HostProgram* host : hosts) {
      EXPECT_TRUE(host->Expect([](const Json& line) {
        return line.contains("disconnected");
      })) << host->bare_jid();
    }
    if (between) between();
    std::string error;
    ASSERT_TRUE(system_->prosody().StartAgain(&error)) << error;
    ASSERT_TRUE(system_->WaitForComponent(components + 1, kConvergeWait))
        << "the service did not come back";
  }

  std::unique_ptr<LiveSystem> system_;
  std::string kCarol, kDave, kErin;
};

// 1. A customer joins "support": on hold with the position; every agent of
// the channel sees the customer's bare JID and nick.
TEST_F(LiveStoriesTest, ACustomerJoins) {
  auto alice = Agent("alice");
  auto bob = Agent("bob");
  auto carol = Customer("carol", "Carol");
  ASSERT_TRUE(alice && bob && carol);

  Join(*carol, "support", "position 1 of 1");
  for (HostProgram* agent : {alice.get(), bob.get()}) {
    EXPECT_TRUE(agent->ExpectEvent(
        1251, {{"client", kCarol}, {"name", "Carol"}, {"group", "support"}}))
        << agent->bare_jid();
  }
  EXPECT_TRUE(Converges(*alice, "alice"));
  EXPECT_TRUE(Converges(*bob, "bob"));
}

// 2. A second customer joins and the agent acks the first: the first hears
// "ack" naming itself under host mode 0, or the agent under any other; the
// agents see the first leave; the second moves up. Then the second is
// acked by the other agent under a non-zero mode.
TEST_F(LiveStoriesTest, TheAgentAcksTheFirstOfTwo) {
  auto alice = Agent("alice");
  auto bob = Agent("bob");
  auto carol = Customer("carol", "Carol", /*mode=*/0);
  auto dave = Customer("dave", "Dave", /*mode=*/1);
  ASSERT_TRUE(alice && bob && carol && dave);

  Join(*carol, "support", "position 1 of 1");
  Join(*dave, "support", "position 2 of 2");
  ASSERT_TRUE(alice->ExpectEvent(1251, {{"client", kDave}}));

  alice->Command("ack \"" + kCarol + "\"");
  EXPECT_TRUE(alice->ExpectAll({Result(), Event(1253, {{"client", kCarol}})}));
  EXPECT_TRUE(carol->ExpectEvent(1250, {{"client", "ack"}, {"name", kCarol}}))
      << "under mode 0 the ack names the customer";
  EXPECT_TRUE(bob->ExpectEvent(1253, {{"client", kCarol}}));
  EXPECT_TRUE(dave->Expect(Status("hold", "position 1 of 1")));
  EXPECT_TRUE(Converges(*alice, "alice"));
  EXPECT_TRUE(Converges(*bob, "bob"));

  bob->Command("ack \"" + kDave + "\"");
  EXPECT_TRUE(dave->ExpectEvent(
      1250, {{"client", "ack"}, {"name", system_->Jid("bob")}}))
      << "under a non-zero mode the ack names the agent";
  EXPECT_TRUE(alice->ExpectEvent(1253, {{"client", kDave}}));
  EXPECT_TRUE(Converges(*alice, "alice"));
  EXPECT_TRUE(Converges(*bob, "bob"));
}

// 3. A customer cancels; another moves to a second channel: the agents of
// the first channel see it leave, those of the second see it come.
TEST_F(LiveStoriesTest, ACustomerCancelsAnotherMoves) {
  auto alice = Agent("alice");
  auto bob = Agent("bob");
  auto carol = Customer("carol", "Carol");
  auto dave = Customer("dave", "Dave");
  auto erin = Customer("erin", "Erin");
  ASSERT_TRUE(alice && bob && carol && dave && erin);

  Join(*carol, "support", "position 1 of 1");
  Join(*dave, "support", "position 2 of 2");
  Join(*erin, "support", "position 3 of 3");

  carol->Command("cancel \"support\"");
  EXPECT_TRUE(carol->Expect(Status("none")));
  EXPECT_TRUE(alice->ExpectEvent(1253, {{"client", kCarol}}));

  dave->Command("request \"billing\"");
  EXPECT_TRUE(dave->Expect(Status("hold", "position 1 of 1")));
  EXPECT_TRUE(alice->ExpectEvent(1253, {{"client", kDave}}))
      << "alice serves support only";
  // bob serves both: dave leaves support's list and comes back as billing.
  EXPECT_TRUE(
      bob->ExpectEvent(1251, {{"client", kDave}, {"group", "billing"}}));
  EXPECT_TRUE(erin->Expect(Status("hold", "position 1 of 1")));
  EXPECT_TRUE(Converges(*alice, "alice"));
  EXPECT_TRUE(Converges(*bob, "bob"));
  const std::vector<ListEntry> queues = Queues();
  EXPECT_EQ(queues, (std::vector<ListEntry>{{"billing", kDave, "Dave"},
                                            {"support", kErin, "Erin"}}))
      << ToString(queues);
}

// 4. Two agents ack the same client at once: exactly one wins, the customer
// hears one ack naming the winner, and both lists converge.
TEST_F(LiveStoriesTest, TwoAgentsAckAtOnceAndOneWins) {
  auto alice = Agent("alice");
  auto bob = Agent("bob");
  auto carol = Customer("carol", "Carol", /*mode=*/1);
  ASSERT_TRUE(alice && bob && carol);
  Join(*carol, "support", "position 1 of 1");
  ASSERT_TRUE(alice->ExpectEvent(1251, {{"client", kCarol}}));
  ASSERT_TRUE(bob->ExpectEvent(1251, {{"client", kCarol}}));

  alice->Command("ack \"" + kCarol + "\"");
  bob->Command("ack \"" + kCarol + "\"");
  // The reply and the push may come in either order.
  auto any_reply = [](const Json& line) { return line.contains("reply"); };
  auto alice_saw =
      alice->ExpectAll({any_reply, Event(1253, {{"client", kCarol}})});
  auto bob_saw = bob->ExpectAll({any_reply, Event(1253, {{"client", kCarol}})});
  ASSERT_TRUE(alice_saw && bob_saw);
  const Json& alice_reply = (*alice_saw)[0];
  const Json& bob_reply = (*bob_saw)[0];
  const bool alice_won = alice_reply["reply"] == "result";
  const bool bob_won = bob_reply["reply"] == "result";
  EXPECT_NE(alice_won, bob_won)
      << "exactly one ack wins: " << alice_reply << " " << bob_reply;
  const std::string winner = system_->Jid(alice_won ? "alice" : "bob");
  EXPECT_TRUE(carol->ExpectEvent(1250, {{"client", "ack"}, {"name", winner}}));
  EXPECT_TRUE(Converges(*alice, "alice"));
  EXPECT_TRUE(Converges(*bob, "bob"));
  // One ack only: nothing else came to the customer.
  for (const Json& line : carol->LinesFrom(carol->cursor())) {
    EXPECT_FALSE(Status("ack")(line)) << "a second ack: " << line;
  }
}

// 5. A stranger's account pushes to the agent: the plug-in refuses it,
// WireHub answers with an error, and the list is unchanged. The stranger's
// own ack of a waiting customer is refused by the service.
TEST_F(LiveStoriesTest, AStrangersForgedPushIsRefused) {
  auto alice = Agent("alice");
  auto carol = Customer("carol", "Carol");
  auto mallory = Customer("mallory", "Mallory");
  ASSERT_TRUE(alice && carol && mallory);
  Join(*carol, "support", "position 1 of 1");
  ASSERT_TRUE(alice->ExpectEvent(1251, {{"client", kCarol}}));

  // The stranger's own connection, on the same layer as the host's.
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<pzconnection::IqReply> reply;
  bool up = false;
  pzconnection::Handlers handlers;
  handlers.on_connected = [&](const std::string&) {
    std::lock_guard<std::mutex> lock(mutex);
    up = true;
    changed.notify_all();
  };
  pzconnection::ClientOptions options;
  options.jid = system_->Jid("mallory");
  options.password = "pw-mallory";
  options.resource = "forge";
  options.host = system_->prosody().host();
  options.port = system_->prosody().c2s_port();
  options.ca_file = system_->prosody().ca_file();
  auto stranger =
      pzconnection::Connection::NewClient(options, std::move(handlers));
  ASSERT_TRUE(stranger->Start());
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kEventWait, [&] { return up; }));
  }
  pzwire::Stanza forged("iq");
  forged.SetAttribute("type", "set")
      .SetAttribute("to", system_->Jid("alice") + "/desk");
  pzwire::Stanza& pz = forged.AddChild(pzwire::Stanza("pz"));
  pz.SetAttribute("xmlns", "pz:queue");
  pz.AddChild(pzwire::Stanza("item"))
      .SetAttribute("act", "request")
      .SetAttribute("client", "fake@" + system_->domain())
      .SetAttribute("name", "Fake")
      .SetAttribute("group", "support");
  pz.AddChild(pzwire::Stanza("item"))
      .SetAttribute("act", "cancel")
      .SetAttribute("client", kCarol);
  stranger->SendIq(forged, kEventWait,
                   [&](const pzconnection::IqReply& answer) {
                     std::lock_guard<std::mutex> lock(mutex);
                     reply = answer;
                     changed.notify_all();
                   });
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(
        changed.wait_for(lock, kEventWait, [&] { return reply.has_value(); }));
  }
  EXPECT_EQ(reply->outcome, pzconnection::IqOutcome::kError);
  const pzwire::Stanza* error = reply->stanza.FirstChild("error");
  ASSERT_NE(error, nullptr) << pzwire::ToText(reply->stanza);
  EXPECT_NE(error->FirstChild("service-unavailable", pzwire::kStanzasNs),
            nullptr)
      << pzwire::ToText(reply->stanza);
  stranger->Stop();

  // The stranger's host asks the service to ack: not an agent.
  mallory->Command("ack \"" + kCarol + "\"");
  std::optional<Json> refused =
      mallory->Expect([](const Json& line) { return line.contains("reply"); });
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["reply"], "error");
  EXPECT_NE((*refused)["stanza"].get<std::string>().find("forbidden"),
            std::string::npos)
      << *refused;

  EXPECT_TRUE(Converges(*alice, "alice"));
  std::vector<ListEntry> list;
  ASSERT_TRUE(alice->List(&list));
  EXPECT_EQ(list, (std::vector<ListEntry>{{"support", kCarol, "Carol"}}))
      << ToString(list);
  for (const Json& line : alice->LinesFrom(0)) {
    EXPECT_FALSE(line.contains("client") &&
                 line["client"] == "fake@" + system_->domain())
        << line;
  }
}

class LiveStoriesOtherComponentTest : public LiveStoriesTest {
 protected:
  std::vector<std::string> ExtraComponents() const override {
    return {"bulk.pzqueue.test"};
  }
};

// 5b. Another component of the agent's own server pushes an entry, which
// the plug-in's own rule would take (it trusts the server's subdomains):
// the agent's host turns it away with service-unavailable and a warning,
// and the list is unchanged.
TEST_F(LiveStoriesOtherComponentTest, AnotherComponentsPushIsTurnedAway) {
  auto alice = Agent("alice");
  auto carol = Customer("carol", "Carol");
  ASSERT_TRUE(alice && carol);
  Join(*carol, "support", "position 1 of 1");
  ASSERT_TRUE(alice->ExpectEvent(1251, {{"client", kCarol}}));

  auto bulk = pztest::XmppTestClient::ForComponent(system_->prosody(),
                                                   "bulk.pzqueue.test");
  ASSERT_TRUE(bulk->WaitConnected());
  pzwire::Stanza push("iq");
  push.SetAttribute("type", "set")
      .SetAttribute("to", system_->Jid("alice") + "/desk");
  push.AddChild(pzwire::Stanza("pz"))
      .SetAttribute("xmlns", "pz:queue")
      .AddChild(pzwire::Stanza("item"))
      .SetAttribute("act", "request")
      .SetAttribute("client", "fake@" + system_->domain())
      .SetAttribute("name", "Fake")
      .SetAttribute("group", "support");
  pzconnection::IqReply reply = bulk->SendIqAndWait(push);
  EXPECT_EQ(reply.outcome, pzconnection::IqOutcome::kError)
      << pzwire::ToText(reply.stanza);
  const pzwire::Stanza* error = reply.stanza.FirstChild("error");
  ASSERT_NE(error, nullptr) << pzwire::ToText(reply.stanza);
  EXPECT_NE(error->FirstChild("service-unavailable", pzwire::kStanzasNs),
            nullptr)
      << pzwire::ToText(reply.stanza);
  EXPECT_TRUE(alice->Expect([](const Json& line) {
    return line.contains("warning") &&
           line["warning"].get<std::string>().find(
               "turned away an IQ from bulk.pzqueue.test") == 0;
  }));

  EXPECT_TRUE(Converges(*alice, "alice"));
  std::vector<ListEntry> list;
  ASSERT_TRUE(alice->List(&list));
  EXPECT_EQ(list, (std::vector<ListEntry>{{"support", kCarol, "Carol"}}));
  for (const Json& line : alice->LinesFrom(0)) {
    EXPECT_FALSE(line.contains("client") &&
                 line["client"] == "fake@" + system_->domain())
        << line;
  }
}

// 6a. The agent's stream drops while customers come and go, then returns:
// its list converges to the service's queues, through the snapshot.
TEST_F(LiveStoriesTest, TheAgentsConnectionDropsAndReturns) {
  auto alice = Agent("alice");
  auto carol = Customer("carol", "Carol");
  auto dave = Customer("dave", "Dave");
  auto erin = Customer("erin", "Erin");
  ASSERT_TRUE(alice && carol && dave && erin);
  Join(*carol, "support", "position 1 of 1");
  Join(*dave, "support", "position 2 of 2");
  ASSERT_TRUE(alice->ExpectEvent(1251, {{"client", kDave}}));

  alice->Command("disconnect");
  ASSERT_TRUE(alice->Expect(
      [](const Json& line) { return line.contains("disconnected"); }));
  carol->Command("cancel \"support\"");
  EXPECT_TRUE(carol->Expect(Status("none")));
  Join(*erin, "support", "position 2 of 2");

  alice->Command("connect");
  ASSERT_TRUE(alice->Expect(
      [](const Json& line) { return line.contains("connected"); }));
  EXPECT_TRUE(alice->ExpectEvent(1253, {{"client", kCarol}}));
  EXPECT_TRUE(alice->ExpectEvent(1251, {{"client", kErin}}));
  EXPECT_TRUE(Converges(*alice, "alice"));
  const std::vector<ListEntry> queues = Queues();
  EXPECT_EQ(queues, (std::vector<ListEntry>{{"support", kDave, "Dave"},
                                            {"support", kErin, "Erin"}}))
      << ToString(queues);
  // The same resource came back: the service told a reconnect from a new
  // client.
  for (const Json& line : alice->LinesFrom(0)) {
    if (line.contains("connected")) {
      EXPECT_EQ(line["connected"], system_->Jid("alice") + "/desk");
    }
  }
}

// 6e. The agent's plug-in is stopped and started again while its stream
// stays up: the new plug-in's list is filled again from a fresh snapshot,
// and ends equal to the service's queues.
TEST_F(LiveStoriesTest, TheAgentsPluginRestartsOnALiveStream) {
  auto alice = Agent("alice");
  auto carol = Customer("carol", "Carol");
  auto dave = Customer("dave", "Dave");
  auto erin = Customer("erin", "Erin");
  ASSERT_TRUE(alice && carol && dave && erin);
  Join(*carol, "support", "position 1 of 1");
  Join(*dave, "support", "position 2 of 2");
  ASSERT_TRUE(alice->ExpectEvent(1251, {{"client", kDave}}));
  std::vector<ListEntry> list;
  ASSERT_TRUE(alice->List(&list));
  ASSERT_EQ(list, (std::vector<ListEntry>{{"support", kCarol, "Carol"},
                                          {"support", kDave, "Dave"}}))
      << ToString(list);

  alice->Command("stop");
  ASSERT_TRUE(
      alice->Expect([](const Json& l) { return l.contains("result"); }));
  alice->Command("start");
  ASSERT_TRUE(
      alice->Expect([](const Json& l) { return l.contains("result"); }));
  alice->Command("mode 1");
  EXPECT_TRUE(alice->ExpectEvent(1251, {{"client", kCarol}}));
  EXPECT_TRUE(alice->ExpectEvent(1251, {{"client", kDave}}));
  Join(*erin, "support", "position 3 of 3");
  EXPECT_TRUE(alice->ExpectEvent(1251, {{"client", kErin}}));

  EXPECT_TRUE(Converges(*alice, "alice"));
  ASSERT_TRUE(alice->List(&list));
  EXPECT_EQ(list, (std::vector<ListEntry>{{"support", kCarol, "Carol"},
                                          {"support", kDave, "Dave"},
                                          {"support", kErin, "Erin"}}))
      << ToString(list);
  EXPECT_EQ(list, Queues()) << ToString(Queues());
}

// 6b. The service is killed with SIGKILL and restarted: nothing that a
// customer was told is lost, and every list converges.
TEST_F(LiveStoriesTest, TheServiceIsKilledAndRestarted) {
  auto alice = Agent("alice");
  auto bob = Agent("bob");
  auto carol = Customer("carol", "Carol");
  auto dave = Customer("dave", "Dave");
  ASSERT_TRUE(alice && bob && carol && dave);
  Join(*carol, "support", "position 1 of 1");
  Join(*dave, "billing", "position 1 of 1");

  system_->KillService();
  std::string error;
  ASSERT_TRUE(system_->StartService(&error)) << error;
  // Back, the service tells each waiting customer where it stands.
  EXPECT_TRUE(carol->Expect(Status("hold", "position 1 of 1")));
  EXPECT_TRUE(dave->Expect(Status("hold", "position 1 of 1")));
  // Both were told they wait: both still do.
  const std::vector<ListEntry> queues = Queues();
  EXPECT_EQ(queues, (std::vector<ListEntry>{{"billing", kDave, "Dave"},
                                            {"support", kCarol, "Carol"}}))
      << ToString(queues);
  // The service goes on where it stopped.
  carol->Command("cancel \"support\"");
  EXPECT_TRUE(carol->Expect(Status("none")));
  EXPECT_TRUE(alice->ExpectEvent(1253, {{"client", kCarol}}));
  EXPECT_TRUE(Converges(*alice, "alice"));
  EXPECT_TRUE(Converges(*bob, "bob"));
}

// 6c. Prosody is killed and restarted: every host reconnects with the same
// resource, says its presence again, and every list converges.
TEST_F(LiveStoriesTest, ProsodyIsKilledAndRestarted) {
  auto alice = Agent("alice");
  auto carol = Customer("carol", "Carol");
  auto dave = Customer("dave", "Dave");
  ASSERT_TRUE(alice && carol && dave);
  Join(*carol, "support", "position 1 of 1");
  ASSERT_TRUE(alice->ExpectEvent(1251, {{"client", kCarol}}));

  RestartProsody({alice.get(), carol.get(), dave.get()});
  if (HasFatalFailure()) return;
  for (HostProgram* host : {alice.get(), carol.get(), dave.get()}) {
    EXPECT_TRUE(host->Expect(
        [](const Json& line) { return line.contains("connected"); },
        kConvergeWait))
        << host->bare_jid();
  }
  Join(*dave, "support", "position 2 of 2");
  EXPECT_TRUE(alice->ExpectEvent(1251, {{"client", kDave}}));
  EXPECT_TRUE(Converges(*alice, "alice"));
  const std::vector<ListEntry> queues = Queues();
  EXPECT_EQ(queues, (std::vector<ListEntry>{{"support", kCarol, "Carol"},
                                            {"support", kDave, "Dave"}}))
      << ToString(queues);
}

// A grace short enough to wait out, and longer than the hosts take to log
// in again after the server is back: the service resyncs first, and a
// resync push to a host not yet back bounces, which starts that
// customer's grace until the host's presence comes.
class LiveStoriesShortGraceTest : public LiveStoriesTest {
 protected:
  int GraceSeconds() const override { return 8; }
};

// 6d. A customer whose program ends while Prosody is down never sends
// unavailable presence; the service learns that it is gone when its resync
// push bounces, and the customer leaves once the grace has run out.
TEST_F(LiveStoriesShortGraceTest, ACustomerWhoDoesNotComeBackLeaves) {
  auto alice = Agent("alice");
  auto carol = Customer("carol", "Carol");
  auto dave = Customer("dave", "Dave");
  ASSERT_TRUE(alice && carol && dave);
  Join(*carol, "support", "position 1 of 1");
  Join(*dave, "support", "position 2 of 2");
  ASSERT_TRUE(alice->ExpectEvent(1251, {{"client", kDave}}));

  // Carol's program ends while the server is down: no unavailable presence.
  RestartProsody({alice.get(), carol.get(), dave.get()},
                 [&carol] { carol.reset(); });
  if (HasFatalFailure()) return;
  EXPECT_TRUE(alice->ExpectEvent(1253, {{"client", kCarol}}, kConvergeWait));
  EXPECT_TRUE(dave->Expect(Status("hold", "position 1 of 1"), kConvergeWait));
  EXPECT_TRUE(Converges(*alice, "alice"));
  const std::vector<ListEntry> queues = Queues();
  EXPECT_EQ(queues, (std::vector<ListEntry>{{"support", kDave, "Dave"}}))
      << ToString(queues);
}

// 7. TLS with the wrong CA, or with a certificate for another name: the
// host refuses with exit status 1, and no credential is sent (the server
// never got as far as offering a login mechanism over TLS).
TEST_F(LiveStoriesTest, AFailedTlsCheckSendsNoCredential) {
  // A second server whose certificate names another domain.
  pztest::ServerOptions elsewhere_options;
  elsewhere_options.certificate_names = {"elsewhere.test"};
  elsewhere_options.accounts = {{"alice", "pw-alice"}};
  elsewhere_options.debug_log = true;
  std::string error;
  auto elsewhere = pztest::StartServer(elsewhere_options, &error);
  ASSERT_NE(elsewhere, nullptr) << error;

  struct Case {
    const char* label;
    HostProgram::Options options;
    pztest::XmppServer* server;
  };
  HostProgram::Options wrong_ca;
  wrong_ca.user = "alice";
  wrong_ca.ca_file = system_->prosody().other_ca_file();
  HostProgram::Options wrong_name;
  wrong_name.user = "alice";
  wrong_name.port = elsewhere->c2s_port();
  wrong_name.ca_file = elsewhere->ca_file();
  // The server offers its login mechanisms once TLS is up, and logs each
  // login.
  const pztest::LogSigns& signs = system_->prosody().log_signs();
  const std::string& offered = signs.mechanisms_offered;
  const std::string& authenticated = signs.authenticated;
  for (const Case& c :
       {Case{"wrong CA", wrong_ca, &system_->prosody()},
        Case{"certificate for another name", wrong_name, elsewhere.get()}}) {
    SCOPED_TRACE(c.label);
    const size_t log_before = pztest::ReadFileFrom(c.server->log_path()).size();
    auto host = system_->StartHost(c.options, &error, /*expect_login=*/false);
    ASSERT_NE(host, nullptr) << error;
    std::optional<Json> refused =
        host->Expect([](const Json& line) { return line.contains("error"); });
    ASSERT_TRUE(refused);
    EXPECT_NE((*refused)["error"].get<std::string>().find("cannot log in"),
              std::string::npos)
        << *refused;
    EXPECT_EQ(host->Finish(), 1);
    const std::string during =
        pztest::ReadFileFrom(c.server->log_path()).substr(log_before);
    EXPECT_NE(during.find(signs.tls_started), std::string::npos)
        << "the client did reach the server:\n"
        << during;
    EXPECT_EQ(during.find(offered), std::string::npos) << during;
    EXPECT_EQ(during.find(authenticated), std::string::npos) << during;
  }
  // The same checks see a login that does go through.
  const size_t log_before =
      pztest::ReadFileFrom(system_->prosody().log_path()).size();
  HostProgram::Options right;
  right.user = "alice";
  auto alice = Host(right);
  ASSERT_NE(alice, nullptr);
  const std::string during =
      pztest::ReadFileFrom(system_->prosody().log_path()).substr(log_before);
  EXPECT_NE(during.find(offered), std::string::npos);
  EXPECT_NE(during.find(authenticated), std::string::npos);
}

// A wrong password: exit status 1 with the reason.
TEST_F(LiveStoriesTest, AWrongPasswordEndsTheSession) {
  std::ofstream(system_->password_file("alice"), std::ios::trunc)
      << "not-the-password\n";
  HostProgram::Options options;
  options.user = "alice";
  std::string error_text;
  auto host = system_->StartHost(options, &error_text, /*expect_login=*/false);
  ASSERT_NE(host, nullptr) << error_text;
  std::optional<Json> error =
      host->Expect([](const Json& line) { return line.contains("error"); });
  ASSERT_TRUE(error);
  EXPECT_NE((*error)["error"].get<std::string>().find("cannot log in"),
            std::string::npos)
      << *error;
  EXPECT_EQ((*error)["error"].get<std::string>().find("not-the-password"),
            std::string::npos)
      << "the password is never shown";
  EXPECT_EQ(host->Finish(), 1);
}

// A password given in PZQUEUE_PASSWORD is gone from the host's
// environment once the host has started, whether it was the one used or a
// password file was given too: the running program's /proc/PID/environ
// lacks it.
TEST_F(LiveStoriesTest, APasswordFromTheEnvironmentDoesNotStayThere) {
  using Password = HostProgram::Options::Password;
  for (Password password : {Password::kEnvironment, Password::kBoth}) {
    SCOPED_TRACE(password == Password::kBoth ? "and a file" : "alone");
    HostProgram::Options options;
    options.user = "alice";
    options.password = password;
    auto alice = Host(options);
    ASSERT_NE(alice, nullptr);
    const std::string environment = pztest::ReadFileFrom(
        "/proc/" + std::to_string(alice->pid()) + "/environ");
    ASSERT_NE(environment.find("PATH="), std::string::npos)
        << "the environment could not be read";
    std::istringstream entries(environment);
    for (std::string entry; std::getline(entries, entry, '\0');) {
      EXPECT_NE(entry.compare(0, 17, "PZQUEUE_PASSWORD="), 0) << entry;
    }
    EXPECT_EQ(environment.find("pw-alice"), std::string::npos);
  }
}

// 8. A second host logs in with the same full JID: the first is told
// "conflict" and holds off instead of taking the address back, until its
// operator says `connect`.
TEST_F(LiveStoriesTest, ASecondLoginWithTheSameAddressHoldsTheFirstOff) {
  auto first = Agent("alice");
  ASSERT_TRUE(first);
  auto second = Agent("alice");
  ASSERT_TRUE(second);
  std::optional<Json> end = first->Expect(
      [](const Json& line) { return line.contains("disconnected"); });
  ASSERT_TRUE(end);
  const std::string reason = (*end)["disconnected"].get<std::string>();
  EXPECT_EQ(reason.rfind("conflict", 0), 0u) << reason;
  // Many reconnect delays later, neither has moved.
  auto any_change = [](const Json& line) {
    return line.contains("connected") || line.contains("disconnected");
  };
  EXPECT_FALSE(first->Expect(any_change, std::chrono::seconds(5)));
  EXPECT_FALSE(second->Expect(any_change, std::chrono::milliseconds(100)));

  first->Command("connect");
  EXPECT_TRUE(first->Expect(
      [](const Json& line) { return line.contains("connected"); }));
  std::optional<Json> second_end = second->Expect(
      [](const Json& line) { return line.contains("disconnected"); });
  ASSERT_TRUE(second_end);
  EXPECT_EQ(
      (*second_end)["disconnected"].get<std::string>().rfind("conflict", 0), 0u)
      << *second_end;
  EXPECT_FALSE(second->Expect(any_change, std::chrono::seconds(2)));
}

// 9. A login that fails says why, in words about the account or the
// server's certificate, and ends the session with exit status 1.
TEST_F(LiveStoriesTest, AFailedLoginSaysWhy) {
  pztest::ServerOptions elsewhere_options;
  elsewhere_options.certificate_names = {"elsewhere.test"};
  elsewhere_options.accounts = {{"alice", "pw-alice"}};
  std::string error;
  auto elsewhere = pztest::StartServer(elsewhere_options, &error);
  ASSERT_NE(elsewhere, nullptr) << error;
  std::ofstream(system_->password_file("mallory"), std::ios::trunc)
      << "not-the-password\n";

  struct Case {
    const char* label;
    HostProgram::Options options;
    std::string reason;
  };
  HostProgram::Options wrong_password;
  wrong_password.user = "mallory";
  HostProgram::Options wrong_ca;
  wrong_ca.user = "alice";
  wrong_ca.ca_file = system_->prosody().other_ca_file();
  HostProgram::Options wrong_name;
  wrong_name.user = "alice";
  wrong_name.port = elsewhere->c2s_port();
  wrong_name.ca_file = elsewhere->ca_file();
  const Case cases[] = {
      {"wrong password", wrong_password,
       "the server refused the password for " + system_->Jid("mallory")},
      {"wrong CA", wrong_ca,
       "the server's certificate is not signed by a trusted CA"},
      {"certificate for another name", wrong_name,
       "the server's certificate is not valid for " + system_->domain()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto host = system_->StartHost(c.options, &error, /*expect_login=*/false);
    ASSERT_NE(host, nullptr) << error;
    std::optional<Json> refused =
        host->Expect([](const Json& line) { return line.contains("error"); });
    ASSERT_TRUE(refused);
    const std::string text = (*refused)["error"].get<std::string>();
    EXPECT_NE(text.find("cannot log in as " + host->bare_jid()),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    EXPECT_EQ(text.find("not-the-password"), std::string::npos) << text;
    EXPECT_EQ(host->Finish(), 1);
  }
}

}  // namespace
}  // namespace pzlivetest
