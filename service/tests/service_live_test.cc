// pzqueue-service as it runs: the built program connected as a component
// to a server of the test's own (Prosody or ejabberd), with customers and
// agents as TLS clients on the connection layer. Each agent's list is replayed
// from the pushes it receives, the way its plug-in holds it, and compared with
// what the service persisted (--print-queues).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_process.h"
#include "testing/refused_port.h"
#include "testing/service_program.h"
#include "testing/service_test_support.h"
#include "testing/xmpp_server.h"
#include "testing/xmpp_test_client.h"
#include "wire/stanza.h"

namespace {

using pzconnection::IqOutcome;
using pzconnection::IqReply;
using pztest::PluginView;
using pztest::XmppServer;
using pztest::XmppTestClient;
using pzwire::Stanza;

constexpr char kService[] = "queue.pzqueue.test";
constexpr char kDomain[] = "pzqueue.test";

// One person at a client: their connection and their plug-in's view.
struct Party {
  std::string user;
  std::string jid;  // full JID
  std::unique_ptr<XmppTestClient> client;
  PluginView view;
};

class ServiceLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pztest::ServerAvailable()) {
      GTEST_SKIP() << pztest::ServerKind() << " is not installed";
    }
    pztest::ServerOptions options;
    for (const char* user :
         {"alice", "bob", "carol", "dave", "erin", "mallory"}) {
      options.accounts.push_back({user, std::string(user) + "-pw"});
    }
    std::string error;
    prosody_ = pztest::StartServer(options, &error);
    ASSERT_NE(prosody_, nullptr) << error;
    WriteServiceFiles();
    StartService();
  }

  void TearDown() override {
    std::string why;
    EXPECT_TRUE(service_.StopCleanly(std::chrono::seconds(10), &why)) << why;
  }

  void WriteServiceFiles() {
    dir_ = prosody_->folder();
    std::ofstream(dir_ + "/component.secret")
        << prosody_->component_secret() << "\n";
    WriteServiceConfig(ServiceConfigJson());
  }

  // The service's configuration file, written in one step: a service that
  // reads it on SIGHUP reads it whole.
  void WriteServiceConfig(const std::string& text) {
    const std::string path = dir_ + "/service.json";
    std::ofstream(path + ".new") << text;
    std::rename((path + ".new").c_str(), path.c_str());
  }
  void WriteServiceConfig(const nlohmann::json& config) {
    WriteServiceConfig(config.dump(2) + "\n");
  }

  nlohmann::json ServiceConfigJson() const {
    return {
        {"component",
         {{"jid", kService},
          {"host", "127.0.0.1"},
          {"port", prosody_->component_port(kService)},
          {"secret_file", "component.secret"}}},
        {"database", "queue.sqlite3"},
        {"grace_seconds", grace_seconds_},
        {"position_update_seconds", 1},
        {"liveness_seconds", liveness_seconds_},
        {"log_level", log_level_},
        {"channels",
         {{"support", {{"agents", {"alice@pzqueue.test", "bob@pzqueue.test"}}}},
          {"billing", {{"agents", {"bob@pzqueue.test"}}}}}}};
  }

  void StartService() {
    std::string error;
    ASSERT_TRUE(service_.Start(
        {PZQUEUE_SERVICE_PROGRAM, "--config", dir_ + "/service.json"}, {},
        dir_ + "/service.log", &error))
        << error;
  }

  // A client of `user`, online with directed presence to the service (with
  // a nick when given), answering pushes as a plug-in's host does, and
  // pings.
  std::unique_ptr<Party> Join(const std::string& user,
                              const std::string& resource = "pc",
                              const std::string& nick = "",
                              bool presence = true) {
    auto party = std::make_unique<Party>();
    party->user = user;
    party->jid = user + "@" + kDomain + "/" + resource;
    party->client =
        XmppTestClient::ForAccount(*prosody_, user, user + "-pw", resource);
    party->client->AnswerIqs(true);
    party->client->AnswerPings(true);
    EXPECT_TRUE(party->client->WaitConnected()) << prosody_->LogTail();
    if (presence) SendPresence(*party, nick);
    return party;
  }

  static void SendPresence(Party& party, const std::string& nick) {
    Stanza presence("presence");
    presence.SetAttribute("to", kService);
    if (!nick.empty()) {
      presence.AddChild(Stanza("nick"))
          .SetAttribute("xmlns", "http://jabber.org/protocol/nick")
          .AddText(nick);
    }
    EXPECT_TRUE(party.client->connection().Send(presence));
  }

  static IqReply Queue(
      Party& party, const std::string& type,
      const std::vector<std::pair<std::string, std::string>>& params) {
    return party.client->SendIqAndWait(
        pztest::QueueIqTo(kService, type, params));
  }
  static IqReply Request(Party& party, const std::string& channel) {
    return Queue(party, "get", {{"act", "request"}, {"channel", channel}});
  }
  static IqReply Cancel(Party& party, const std::string& channel) {
    return Queue(party, "set", {{"act", "cancel"}, {"channel", channel}});
  }
  static IqReply Ack(Party& party, const std::string& client) {
    return Queue(party, "set", {{"act", "ack"}, {"client", client}});
  }

  // The condition of an error reply, e.g. "forbidden"; empty for a result.
  static std::string Condition(const IqReply& reply) {
    if (reply.outcome != IqOutcome::kError) return "";
    const Stanza* error = reply.stanza.FirstChild("error");
    if (error == nullptr || error->FirstElement() == nullptr) return "?";
    return error->FirstElement()->name();
  }

  // Applies the service's pushes to the party's view until `done` holds.
  static bool WaitView(Party& party,
                       const std::function<bool(const PluginView&)>& done,
                       std::chrono::milliseconds timeout = pztest::kLiveWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done(party.view)) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return false;
      std::optional<Stanza> push = party.client->WaitForStanza(
          [](const Stanza& s) {
            return s.name() == "iq" && s.type() == "set" &&
                   s.from() == kService;
          },
          std::chrono::duration_cast<std::chrono::milliseconds>(left));
      if (!push) return false;
      party.view.Apply(*push);
    }
    return true;
  }

  static bool WaitStatus(Party& party, const std::string& act,
                         const std::string& msg_part = "") {
    return WaitView(party, [&](const PluginView& view) {
      return view.last_act == act &&
             view.last_msg.find(msg_part) != std::string::npos;
    });
  }

  static std::vector<std::string> Clients(const PluginView& view) {
    std::vector<std::string> clients;
    for (const auto& entry : view.list) clients.push_back(entry.client);
    return clients;
  }

  static bool WaitList(Party& agent, const std::vector<std::string>& clients) {
    return WaitView(agent, [&](const PluginView& view) {
      return Clients(view) == clients;
    });
  }

  // The service's persisted queues, "channel client" per line, in order.
  std::vector<std::string> PrintedQueues() {
    pztest::ChildProcess print;
    pztest::ChildOptions options;
    options.stdout_path = dir_ + "/print-queues.out";
    std::remove(options.stdout_path.c_str());
    options.stderr_path = dir_ + "/print-queues.err";
    std::string error;
    EXPECT_TRUE(print.Start({PZQUEUE_SERVICE_PROGRAM, "--config",
                             dir_ + "/service.json", "--print-queues"},
                            options, &error))
        << error;
    std::optional<pztest::ChildExit> exit = print.Wait(pztest::kLiveWait);
    EXPECT_TRUE(exit.has_value() && exit->exited && exit->code == 0);
    std::vector<std::string> lines;
    std::ifstream in(options.stdout_path);
    std::string line;
    while (std::getline(in, line)) {
      nlohmann::json row = nlohmann::json::parse(line, nullptr, false);
      if (row.is_discarded()) {
        ADD_FAILURE() << "not JSON: " << line;
        continue;
      }
      lines.push_back(row.value("channel", "") + " " + row.value("client", ""));
    }
    return lines;
  }

  // The server under test, whichever it is.
  std::unique_ptr<XmppServer> prosody_;
  std::string dir_;
  pztest::ServiceProgram service_;
  // The generated configuration's values.
  int grace_seconds_ = 120;
  int liveness_seconds_ = 60;
  std::string log_level_ = "info";
};

TEST_F(ServiceLiveTest, DiscoInfoNamesTheFeature) {
  auto carol = Join("carol");
  Stanza iq("iq");
  iq.SetAttribute("type", "get").SetAttribute("to", kService);
  iq.AddChild(Stanza("query"))
      .SetAttribute("xmlns", "http://jabber.org/protocol/disco#info");
  // The service may still be connecting: ask until it answers.
  IqReply reply;
  for (int attempt = 0; attempt < 50; ++attempt) {
    reply = carol->client->SendIqAndWait(iq);
    if (reply.outcome == IqOutcome::kResult) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(reply.outcome, IqOutcome::kResult) << service_.Log();
  const Stanza* query =
      reply.stanza.FirstChild("query", "http://jabber.org/protocol/disco#info");
  ASSERT_NE(query, nullptr);
  bool feature = false;
  bool identity = false;
  for (const Stanza& child : query->children()) {
    if (child.name() == "feature" && child.Attr("var") == "pz:queue") {
      feature = true;
    }
    if (child.name() == "identity") identity = true;
  }
  EXPECT_TRUE(feature) << pzwire::ToText(reply.stanza);
  EXPECT_TRUE(identity) << pzwire::ToText(reply.stanza);
}

class ServiceStoryTest : public ServiceLiveTest {
 protected:
  void SetUp() override {
    ServiceLiveTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The service is up once it answers; until then the server bounces
    // what is sent to it, presence included, so the agents announce
    // themselves only afterwards.
    alice_ = Join("alice", "desk", "", false);
    bool up = false;
    for (int attempt = 0; attempt < 100 && !up; ++attempt) {
      up = Cancel(*alice_, "support").outcome == IqOutcome::kResult;
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(up) << service_.Log();
    ASSERT_TRUE(WaitStatus(*alice_, "none")) << service_.Log();
    bob_ = Join("bob", "laptop");
    SendPresence(*alice_, "");
    // A round trip on each agent's own stream: its presence, sent before,
    // has been handled once the answer comes.
    for (Party* agent : {alice_.get(), bob_.get()}) {
      ASSERT_EQ(Cancel(*agent, "support").outcome, IqOutcome::kResult);
    }
  }

  std::unique_ptr<Party> alice_;
  std::unique_ptr<Party> bob_;
};

TEST_F(ServiceStoryTest, JoinGivesHoldAndAnAgentItem) {
  auto carol = Join("carol", "pc", "Carol C.");
  IqReply reply = Request(*carol, "support");
  ASSERT_EQ(reply.outcome, IqOutcome::kResult) << Condition(reply);
  EXPECT_TRUE(WaitStatus(*carol, "hold", "position 1 of 1"));
  ASSERT_TRUE(WaitList(*alice_, {"carol@pzqueue.test"}));
  const PluginView::Entry& entry = alice_->view.list.front();
  EXPECT_EQ(entry.name, "Carol C.");
  EXPECT_EQ(entry.group, "support");
  EXPECT_EQ(entry.time.size(), 20u) << entry.time;  // 2024-05-01T12:34:56Z
  EXPECT_EQ(entry.time.back(), 'Z');
  ASSERT_TRUE(WaitList(*bob_, {"carol@pzqueue.test"}));

  // Without a nick the name is the localpart; the second waits behind.
  auto dave = Join("dave");
  ASSERT_EQ(Request(*dave, "support").outcome, IqOutcome::kResult);
  EXPECT_TRUE(WaitStatus(*dave, "hold", "position 2 of 2"));
  ASSERT_TRUE(WaitList(*alice_, {"carol@pzqueue.test", "dave@pzqueue.test"}));
  EXPECT_EQ(alice_->view.list.back().name, "dave");
  EXPECT_EQ(PrintedQueues(),
            (std::vector<std::string>{"support carol@pzqueue.test",
                                      "support dave@pzqueue.test"}));
}

TEST_F(ServiceStoryTest, AckTellsTheCustomerAndMovesTheNextUp) {
  auto carol = Join("carol");
  auto dave = Join("dave");
  ASSERT_EQ(Request(*carol, "support").outcome, IqOutcome::kResult);
  ASSERT_EQ(Request(*dave, "support").outcome, IqOutcome::kResult);
  ASSERT_TRUE(WaitStatus(*dave, "hold", "position 2 of 2"));
  ASSERT_TRUE(WaitList(*bob_, {"carol@pzqueue.test", "dave@pzqueue.test"}));

  IqReply ack = Ack(*alice_, "carol@pzqueue.test");
  ASSERT_EQ(ack.outcome, IqOutcome::kResult) << Condition(ack);
  ASSERT_TRUE(WaitStatus(*carol, "ack"));
  EXPECT_EQ(carol->view.last_agent, "alice@pzqueue.test");
  EXPECT_EQ(carol->view.last_client, "carol@pzqueue.test");
  EXPECT_FALSE(carol->view.last_msg.empty());
  EXPECT_TRUE(WaitList(*alice_, {"dave@pzqueue.test"}));
  EXPECT_TRUE(WaitList(*bob_, {"dave@pzqueue.test"}));
  EXPECT_TRUE(WaitStatus(*dave, "hold", "position 1 of 1"));

  // The first ack won: a second one finds nobody waiting.
  EXPECT_EQ(Condition(Ack(*bob_, "carol@pzqueue.test")), "item-not-found");
  EXPECT_EQ(PrintedQueues(),
            (std::vector<std::string>{"support dave@pzqueue.test"}));
}

TEST_F(ServiceStoryTest, CancelAndMoveToAnotherChannel) {
  auto carol = Join("carol");
  auto dave = Join("dave");
  ASSERT_EQ(Request(*carol, "support").outcome, IqOutcome::kResult);
  ASSERT_EQ(Request(*dave, "support").outcome, IqOutcome::kResult);
  ASSERT_TRUE(WaitList(*alice_, {"carol@pzqueue.test", "dave@pzqueue.test"}));

  ASSERT_EQ(Cancel(*carol, "support").outcome, IqOutcome::kResult);
  EXPECT_TRUE(WaitStatus(*carol, "none"));
  EXPECT_TRUE(WaitList(*alice_, {"dave@pzqueue.test"}));

  // Dave moves: support's agents lose him, billing's (Bob) gain him.
  ASSERT_EQ(Request(*dave, "billing").outcome, IqOutcome::kResult);
  EXPECT_TRUE(WaitStatus(*dave, "hold", "position 1 of 1"));
  EXPECT_TRUE(WaitList(*alice_, {}));
  // Bob, an agent of both, sees Dave leave support and join billing.
  EXPECT_TRUE(WaitView(*bob_, [](const PluginView& view) {
    return view.list.size() == 1 && view.list[0].group == "billing" &&
           view.list[0].client == "dave@pzqueue.test";
  })) << Clients(bob_->view).size();
  EXPECT_EQ(PrintedQueues(),
            (std::vector<std::string>{"billing dave@pzqueue.test"}));
}

TEST_F(ServiceStoryTest, OnlyAnAgentOfTheChannelMayAck) {
  auto carol = Join("carol");
  auto dave = Join("dave");
  auto mallory = Join("mallory");
  ASSERT_EQ(Request(*carol, "billing").outcome, IqOutcome::kResult);
  ASSERT_TRUE(WaitList(*bob_, {"carol@pzqueue.test"}));

  EXPECT_EQ(Condition(Ack(*mallory, "carol@pzqueue.test")), "forbidden");
  EXPECT_EQ(Condition(Ack(*dave, "carol@pzqueue.test")), "forbidden");
  // Alice is an agent, but not of billing: to her, Carol waits nowhere.
  EXPECT_EQ(Condition(Ack(*alice_, "carol@pzqueue.test")), "item-not-found");
  EXPECT_EQ(Condition(Ack(*alice_, "nobody@pzqueue.test")), "item-not-found");
  EXPECT_EQ(PrintedQueues(),
            (std::vector<std::string>{"billing carol@pzqueue.test"}));
  EXPECT_EQ(Clients(bob_->view),
            (std::vector<std::string>{"carol@pzqueue.test"}));
}

TEST_F(ServiceStoryTest, BadRequestsGetTheirErrors) {
  auto carol = Join("carol");
  struct Case {
    const char* type;
    std::vector<std::pair<std::string, std::string>> params;
    const char* condition;
  };
  const Case cases[] = {
      {"get", {{"act", "request"}, {"channel", "nowhere"}}, "item-not-found"},
      {"get", {{"act", "request"}}, "bad-request"},
      {"set", {{"act", "dance"}}, "bad-request"},
      {"get",
       {{"act", "request"}, {"channel", std::string(1024, 'x')}},
       "bad-request"},
      {"set", {{"act", "ack"}, {"client", "nobody@pzqueue.test"}}, "forbidden"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Condition(Queue(*carol, c.type, c.params)), c.condition)
        << c.params.front().second;
  }
  Stanza other("iq");
  other.SetAttribute("type", "get").SetAttribute("to", kService);
  other.AddChild(Stanza("query")).SetAttribute("xmlns", "jabber:iq:version");
  EXPECT_EQ(Condition(carol->client->SendIqAndWait(other)),
            "service-unavailable");
}

TEST_F(ServiceStoryTest, ReturningAgentGetsASnapshotThatConverges) {
  auto carol = Join("carol");
  auto dave = Join("dave");
  ASSERT_EQ(Request(*carol, "support").outcome, IqOutcome::kResult);
  ASSERT_EQ(Request(*dave, "support").outcome, IqOutcome::kResult);
  ASSERT_TRUE(WaitList(*alice_, {"carol@pzqueue.test", "dave@pzqueue.test"}));

  // Alice's stream drops; her list stays as it was, as a plug-in's would.
  alice_->client->connection().Disconnect();
  ASSERT_TRUE(alice_->client->WaitDisconnected());
  ASSERT_EQ(Cancel(*carol, "support").outcome, IqOutcome::kResult);
  auto erin = Join("erin");
  ASSERT_EQ(Request(*erin, "support").outcome, IqOutcome::kResult);
  ASSERT_TRUE(WaitList(*bob_, {"dave@pzqueue.test", "erin@pzqueue.test"}));

  alice_->client->connection().Connect();
  ASSERT_TRUE(alice_->client->WaitConnected(2));
  SendPresence(*alice_, "");
  EXPECT_TRUE(WaitList(*alice_, {"dave@pzqueue.test", "erin@pzqueue.test"}));
  EXPECT_EQ(PrintedQueues(),
            (std::vector<std::string>{"support dave@pzqueue.test",
                                      "support erin@pzqueue.test"}));
}

TEST_F(ServiceStoryTest, QueuesSurviveAKilledService) {
  auto carol = Join("carol");
  ASSERT_EQ(Request(*carol, "support").outcome, IqOutcome::kResult);
  ASSERT_TRUE(WaitList(*alice_, {"carol@pzqueue.test"}));
  service_.process().Kill();
  EXPECT_EQ(PrintedQueues(),
            (std::vector<std::string>{"support carol@pzqueue.test"}));
  StartService();
  // Back, it knows Carol: she keeps her place, and a second request
  // tells her so.
  IqReply reply;
  for (int attempt = 0; attempt < 100; ++attempt) {
    reply = Request(*carol, "support");
    if (reply.outcome == IqOutcome::kResult) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(reply.outcome, IqOutcome::kResult) << service_.Log();
  EXPECT_TRUE(WaitStatus(*carol, "hold", "position 1 of 1"));
  EXPECT_EQ(Clients(alice_->view),
            (std::vector<std::string>{"carol@pzqueue.test"}));
}

// A service that pings every second and keeps a place for a second.
class ServiceLivenessTest : public ServiceStoryTest {
 protected:
  ServiceLivenessTest() {
    grace_seconds_ = 1;
    liveness_seconds_ = 1;
  }
};

// Carol answers pings, then stops (her session ended unseen); Dave never
// answers them. Carol leaves after a missed ping and her grace; Dave stays.
TEST_F(ServiceLivenessTest, ACustomerWhoStopsAnsweringPingsLeaves) {
  auto carol = Join("carol");
  auto dave = Join("dave", "pc", "", false);
  dave->client->AnswerPings(false);
  SendPresence(*dave, "");
  ASSERT_EQ(Request(*carol, "support").outcome, IqOutcome::kResult);
  ASSERT_EQ(Request(*dave, "support").outcome, IqOutcome::kResult);
  ASSERT_TRUE(WaitList(*alice_, {"carol@pzqueue.test", "dave@pzqueue.test"}));
  // Carol's client answers a ping as it arrives, and then no more.
  auto is_ping = pztest::IsIqWithChild("ping", "urn:xmpp:ping");
  ASSERT_TRUE(carol->client->WaitForStanza(is_ping).has_value())
      << service_.Log();
  carol->client->AnswerPings(false);
  std::vector<std::string> queues;
  for (int attempt = 0; attempt < 75; ++attempt) {
    queues = PrintedQueues();
    if (queues.size() == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(queues, (std::vector<std::string>{"support dave@pzqueue.test"}))
      << service_.Log();
  EXPECT_TRUE(WaitList(*alice_, {"dave@pzqueue.test"}));
  // Dave was pinged all the while and is still there.
  EXPECT_TRUE(dave->client->WaitForStanza(is_ping).has_value());
  EXPECT_EQ(PrintedQueues(),
            (std::vector<std::string>{"support dave@pzqueue.test"}));
}

TEST_F(ServiceStoryTest, ASecondInstanceOnTheDatabaseRefusesToStart) {
  auto carol = Join("carol");
  ASSERT_EQ(Request(*carol, "support").outcome, IqOutcome::kResult);
  ASSERT_TRUE(WaitList(*alice_, {"carol@pzqueue.test"}));
  pztest::ServiceProgram second;
  std::string error;
  ASSERT_TRUE(second.Start(
      {PZQUEUE_SERVICE_PROGRAM, "--config", dir_ + "/service.json"}, {},
      dir_ + "/second.log", &error))
      << error;
  std::optional<pztest::ChildExit> exit =
      second.process().Wait(std::chrono::seconds(10));
  const std::string log = second.Log();
  ASSERT_TRUE(exit.has_value()) << "the second instance runs on\n" << log;
  EXPECT_TRUE(exit->exited && exit->code == 1) << log;
  EXPECT_NE(log.find(dir_ + "/queue.sqlite3"), std::string::npos) << log;
  EXPECT_NE(log.find("another instance"), std::string::npos) << log;

  // The first goes on unharmed.
  auto dave = Join("dave");
  ASSERT_EQ(Request(*dave, "support").outcome, IqOutcome::kResult);
  EXPECT_TRUE(WaitList(*alice_, {"carol@pzqueue.test", "dave@pzqueue.test"}));
  ASSERT_EQ(Cancel(*carol, "support").outcome, IqOutcome::kResult);
  EXPECT_TRUE(WaitList(*alice_, {"dave@pzqueue.test"}));
  EXPECT_EQ(PrintedQueues(),
            (std::vector<std::string>{"support dave@pzqueue.test"}));
}

TEST_F(ServiceStoryTest, ADeletedOrReplacedDatabaseStopsTheService) {
  const std::string database = dir_ + "/queue.sqlite3";
  struct Case {
    const char* name;
    std::function<void()> tamper;
  };
  const Case cases[] = {
      {"deleted",
       [&] {
         for (const char* suffix : {"", "-wal", "-shm"}) {
           std::remove((database + suffix).c_str());
         }
       }},
      {"replaced by a copy of its main file",
       [&] {
         std::ifstream from(database, std::ios::binary);
         std::ofstream(database + ".copy", std::ios::binary) << from.rdbuf();
         std::rename((database + ".copy").c_str(), database.c_str());
       }},
  };
  auto carol = Join("carol");
  auto dave = Join("dave");
  for (const Case& c : cases) {
    if (!service_.process().running()) StartService();
    // Until it is connected the server bounces the request.
    bool answered = false;
    for (int attempt = 0; attempt < 100 && !answered; ++attempt) {
      answered = Request(*carol, "support").outcome == IqOutcome::kResult;
      if (!answered)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(answered) << c.name << service_.Log();
    c.tamper();
    // A change it cannot keep is never answered with a result: an error,
    // or silence (a result would come within milliseconds).
    Stanza iq = pztest::QueueIqTo(kService, "get",
                                  {{"act", "request"}, {"channel", "support"}});
    EXPECT_NE(dave->client->SendIqAndWait(iq, std::chrono::seconds(5)).outcome,
              IqOutcome::kResult)
        << c.name;
    std::optional<pztest::ChildExit> exit =
        service_.process().Wait(std::chrono::seconds(10));
    ASSERT_TRUE(exit.has_value()) << c.name << ": still running";
    EXPECT_TRUE(exit->exited && exit->code == 1) << c.name << service_.Log();
    EXPECT_NE(service_.Log().find("deleted or replaced"), std::string::npos)
        << c.name << service_.Log();
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::remove((database + suffix).c_str());
    }
  }
}

TEST_F(ServiceStoryTest, TheSecretIsNeverLogged) {
  auto carol = Join("carol");
  ASSERT_EQ(Request(*carol, "support").outcome, IqOutcome::kResult);
  EXPECT_TRUE(WaitStatus(*carol, "hold"));
  service_.process().Terminate(std::chrono::seconds(10));
  std::string log = service_.Log();
  EXPECT_NE(log.find("connected as queue.pzqueue.test"), std::string::npos)
      << log;
  EXPECT_EQ(log.find(prosody_->component_secret()), std::string::npos) << log;
}

// SIGHUP: the file is read again, and what may change without a restart
// is applied. Bob, taken off support, is sent cancels for its customers.
TEST_F(ServiceStoryTest, AReloadTakesAnAgentOffAChannel) {
  auto carol = Join("carol");
  auto dave = Join("dave");
  ASSERT_EQ(Request(*carol, "support").outcome, IqOutcome::kResult);
  ASSERT_EQ(Request(*dave, "billing").outcome, IqOutcome::kResult);
  ASSERT_TRUE(WaitView(
      *bob_, [](const PluginView& view) { return view.list.size() == 2; }));
  ASSERT_TRUE(WaitList(*alice_, {"carol@pzqueue.test"}));
  nlohmann::json config = ServiceConfigJson();
  config["channels"]["support"]["agents"] = {"alice@pzqueue.test"};
  config["channels"]["sales"]["agents"] = {"bob@pzqueue.test"};
  WriteServiceConfig(config);
  ASSERT_TRUE(service_.process().Signal(SIGHUP));
  EXPECT_TRUE(WaitList(*bob_, {"dave@pzqueue.test"})) << service_.Log();
  EXPECT_TRUE(service_.WaitForLog(
      "reloaded " + dir_ +
      "/service.json: channels added: sales; agents added: bob@pzqueue.test "
      "to sales; agents removed: bob@pzqueue.test from support\n"))
      << service_.Log();
  EXPECT_EQ(Clients(alice_->view),
            (std::vector<std::string>{"carol@pzqueue.test"}));

  // Support is Alice's alone now; sales is new, and Bob's.
  EXPECT_EQ(Condition(Ack(*bob_, "carol@pzqueue.test")), "item-not-found");
  auto erin = Join("erin");
  ASSERT_EQ(Request(*erin, "sales").outcome, IqOutcome::kResult);
  EXPECT_TRUE(WaitStatus(*erin, "hold", "position 1 of 1"));
  EXPECT_TRUE(WaitList(*bob_, {"dave@pzqueue.test", "erin@pzqueue.test"}));
  ASSERT_EQ(Cancel(*carol, "support").outcome, IqOutcome::kResult);
  EXPECT_TRUE(WaitList(*alice_, {}));
  EXPECT_EQ(PrintedQueues(),
            (std::vector<std::string>{"billing dave@pzqueue.test",
                                      "sales erin@pzqueue.test"}));
  EXPECT_EQ(
      Clients(bob_->view),
      (std::vector<std::string>{"dave@pzqueue.test", "erin@pzqueue.test"}));
}

// A reload that cannot be applied is told and changes nothing: the service
// runs on as it was.
TEST_F(ServiceStoryTest, AReloadThatCannotBeAppliedChangesNothing) {
  auto carol = Join("carol");
  ASSERT_EQ(Request(*carol, "support").outcome, IqOutcome::kResult);
  ASSERT_TRUE(WaitList(*alice_, {"carol@pzqueue.test"}));
  const std::string path = dir_ + "/service.json";
  nlohmann::json unknown_key = ServiceConfigJson();
  unknown_key["verbose"] = true;
  nlohmann::json other_port = ServiceConfigJson();
  other_port["component"]["port"] =
      static_cast<int>(prosody_->component_port(kService)) + 1;
  nlohmann::json debug_level = ServiceConfigJson();
  debug_level["log_level"] = "debug";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> lines;  // each in the log, in this order
  };
  const Case cases[] = {
      {"not JSON",
       "{ \"component\": ",
       {"error: cannot reload: config \"" + path +
        "\": line 1, column 16: not valid JSON; nothing changed\n"}},
      {"unknown key",
       unknown_key.dump(),
       {"error: cannot reload: config \"" + path +
        "\": key \"verbose\": unknown key; nothing changed\n"}},
      {"component port",
       other_port.dump(),
       {"warning: reload of " + path +
            ": component.port needs a restart; not applied\n",
        "info: reloaded " + path + ": nothing changed\n"}},
      // The log's level is taken at once.
      {"log level",
       debug_level.dump(),
       {"info: reload of " + path + ": log_level is now debug\n",
        "info: reloaded " + path + ": nothing changed\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The main thread and the loop thread each write some of the lines,
    // so they are waited for in order, after what earlier cases wrote.
    const size_t from = service_.Log().size();
    WriteServiceConfig(c.text);
    ASSERT_TRUE(service_.process().Signal(SIGHUP));
    EXPECT_TRUE(service_.WaitForLogInOrder(c.lines, from)) << service_.Log();
    ASSERT_TRUE(service_.process().running()) << service_.Log();
  }
  // Still connected on the port it started with, with its agents, and
  // logging at debug now.
  auto dave = Join("dave");
  ASSERT_EQ(Request(*dave, "support").outcome, IqOutcome::kResult);
  EXPECT_TRUE(service_.WaitForLog("debug: received <iq")) << service_.Log();
  EXPECT_TRUE(WaitList(*alice_, {"carol@pzqueue.test", "dave@pzqueue.test"}));
  EXPECT_TRUE(WaitList(*bob_, {"carol@pzqueue.test", "dave@pzqueue.test"}));
  const std::string log = service_.Log();
  EXPECT_EQ(log.find("connected as"), log.rfind("connected as")) << log;
  EXPECT_EQ(log.find(prosody_->component_secret()), std::string::npos) << log;
}

// The log at info: one line per change, with its channel, the customer and
// the outcome, each with an RFC 3339 time and its level; no stanzas.
TEST_F(ServiceStoryTest, EveryChangeIsLoggedWithItsOutcome) {
  auto carol = Join("carol");
  auto dave = Join("dave");
  auto mallory = Join("mallory");
  ASSERT_EQ(Request(*carol, "support").outcome, IqOutcome::kResult);
  ASSERT_EQ(Request(*dave, "support").outcome, IqOutcome::kResult);
  ASSERT_TRUE(WaitList(*alice_, {"carol@pzqueue.test", "dave@pzqueue.test"}));
  ASSERT_EQ(Ack(*alice_, "carol@pzqueue.test").outcome, IqOutcome::kResult);
  ASSERT_EQ(Cancel(*dave, "support").outcome, IqOutcome::kResult);
  EXPECT_EQ(Condition(Ack(*mallory, "dave@pzqueue.test")), "forbidden");
  EXPECT_EQ(Condition(Request(*mallory, "nowhere")), "item-not-found");
  service_.process().Terminate(std::chrono::seconds(10));

  std::string log = service_.Log();
  const std::regex line_form(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (error|warning|info|debug): .+)");
  std::istringstream lines(log);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_TRUE(std::regex_match(line, line_form)) << line;
    EXPECT_EQ(line.find(" debug: "), std::string::npos) << line;
  }
  EXPECT_GT(count, 0);
  for (const char* expected :
       {"info: join channel=support client=carol@pzqueue.test\n",
        "info: join channel=support client=dave@pzqueue.test\n",
        "info: ack channel=support client=carol@pzqueue.test "
        "agent=alice@pzqueue.test waited=",
        "info: leave channel=support client=dave@pzqueue.test reason=cancel "
        "waited=",
        "info: refusal client=mallory@pzqueue.test request=ack "
        "condition=forbidden\n",
        "info: refusal client=mallory@pzqueue.test request=request "
        "condition=item-not-found\n",
        "info: connecting to 127.0.0.1:",
        "info: connected as queue.pzqueue.test\n", "info: stopped\n"}) {
    EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
  }
}

// A backup made with SQLite's shell while the service runs and writes is
// whole, and --print-queues --database reads it.
TEST_F(ServiceStoryTest, ABackupMadeWhileRunningIsReadable) {
  auto carol = Join("carol");
  auto dave = Join("dave");
  ASSERT_EQ(Request(*carol, "support").outcome, IqOutcome::kResult);
  ASSERT_EQ(Request(*dave, "billing").outcome, IqOutcome::kResult);
  const std::string copy = dir_ + "/backup.sqlite3";
  pztest::ChildProcess backup;
  pztest::ChildOptions options;
  options.stdout_path = dir_ + "/backup.log";
  std::string error;
  ASSERT_TRUE(backup.Start(
      {"/usr/bin/sqlite3", dir_ + "/queue.sqlite3", ".backup '" + copy + "'"},
      options, &error))
      << error;
  // The service goes on writing meanwhile.
  ASSERT_EQ(Cancel(*carol, "support").outcome, IqOutcome::kResult);
  std::optional<pztest::ChildExit> done = backup.Wait(pztest::kLiveWait);
  ASSERT_TRUE(done.has_value() && done->exited && done->code == 0);

  pztest::ChildProcess print;
  options.stdout_path = dir_ + "/copy.out";
  ASSERT_TRUE(
      print.Start({PZQUEUE_SERVICE_PROGRAM, "--config", dir_ + "/service.json",
                   "--print-queues", "--database", copy},
                  options, &error))
      << error;
  done = print.Wait(pztest::kLiveWait);
  ASSERT_TRUE(done.has_value() && done->exited && done->code == 0);
  std::ifstream in(dir_ + "/copy.out");
  std::stringstream text;
  text << in.rdbuf();
  // Dave for certain; Carol as the copy found her, before or after her
  // cancel, but never a torn row.
  EXPECT_NE(
      text.str().find(R"("channel":"billing","client":"dave@pzqueue.test")"),
      std::string::npos)
      << text.str();
  EXPECT_TRUE(service_.process().running());
}

class ServiceDebugLogTest : public ServiceStoryTest {
 protected:
  ServiceDebugLogTest() { log_level_ = "debug"; }
};

// At debug the stanzas are logged, one line each; the secret never is.
TEST_F(ServiceDebugLogTest, TheStanzasAreLoggedButNeverTheSecret) {
  auto carol = Join("carol", "pc", "Carol\nC.");
  ASSERT_EQ(Request(*carol, "support").outcome, IqOutcome::kResult);
  ASSERT_TRUE(WaitList(*alice_, {"carol@pzqueue.test"}));
  service_.process().Terminate(std::chrono::seconds(10));
  std::string log = service_.Log();
  EXPECT_NE(log.find("debug: received <iq"), std::string::npos) << log;
  EXPECT_NE(log.find("debug: sent <iq"), std::string::npos) << log;
  EXPECT_NE(log.find("act=\"request\""), std::string::npos) << log;
  EXPECT_EQ(log.find(prosody_->component_secret()), std::string::npos) << log;
  // The nick's line break is written escaped: every line is one event.
  EXPECT_NE(log.find("Carol\\x0aC."), std::string::npos) << log;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    EXPECT_EQ(line.compare(0, 2, "20"), 0) << line;
  }
}

// pzqueue-service when the server will not have it: each trouble is told
// once, in words that say what to check, and the ones that only the
// operator can mend end the program with status 1.
class ServiceTroubleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pztest::ServerAvailable()) {
      GTEST_SKIP() << pztest::ServerKind() << " is not installed";
    }
    std::string error;
    prosody_ = pztest::StartServer(pztest::ServerOptions(), &error);
    ASSERT_NE(prosody_, nullptr) << error;
    dir_ = prosody_->folder();
  }

  // Starts the service as `jid` at `port` with `secret`; its standard
  // error goes to `log` in the folder.
  void StartService(const std::string& jid, uint16_t port,
                    const std::string& secret, const std::string& log) {
    StartServiceAs(service_, jid, port, secret, log);
  }
  void StartServiceAs(pztest::ServiceProgram& program, const std::string& jid,
                      uint16_t port, const std::string& secret,
                      const std::string& log) {
    std::ofstream(dir_ + "/" + log + ".secret") << secret << "\n";
    nlohmann::json config = {
        {"component",
         {{"jid", jid},
          {"host", "127.0.0.1"},
          {"port", port},
          {"secret_file", log + ".secret"}}},
        {"database", log + ".sqlite3"},
        {"channels", {{"support", {{"agents", {"alice@pzqueue.test"}}}}}}};
    std::ofstream(dir_ + "/" + log + ".json") << config.dump(2) << "\n";
    std::string error;
    ASSERT_TRUE(program.Start(
        {PZQUEUE_SERVICE_PROGRAM, "--config", dir_ + "/" + log + ".json"}, {},
        dir_ + "/" + log, &error))
        << error;
  }

  // Listens on the bound socket `fd` until a connection comes (then closes
  // it) or `timeout` passes.
  static bool AcceptsOne(int fd, std::chrono::milliseconds timeout) {
    bool accepted = false;
    if (listen(fd, 1) == 0) {
      pollfd wait{fd, POLLIN, 0};
      if (poll(&wait, 1, static_cast<int>(timeout.count())) == 1) {
        int connection = accept(fd, nullptr, nullptr);
        accepted = connection >= 0;
        if (accepted) close(connection);
      }
    }
    return accepted;
  }

  static int Count(const std::string& text, const std::string& part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + part.size())) {
      ++count;
    }
    return count;
  }

  std::unique_ptr<pztest::XmppServer> prosody_;
  std::string dir_;
  pztest::ServiceProgram service_;
};

TEST_F(ServiceTroubleTest, ARefusedLoginEndsWithStatus1AndSaysWhatToCheck) {
  struct Case {
    const char* label;
    std::string jid;
    uint16_t port;
    std::string secret;
    std::vector<std::string> parts;  // each in the log
  };
  const std::string secret = prosody_->component_secret();
  const std::string client_port =
      "127.0.0.1:" + std::to_string(prosody_->c2s_port());
  // ejabberd's listener serves one component and refuses any other name's
  // credentials; its client port answers a component's stream with
  // invalid-namespace. Prosody says it serves no such host on either port.
  const bool ejabberd = std::string(prosody_->name()) == "ejabberd";
  const Case cases[] = {
      {"wrong-secret",
       kService,
       prosody_->component_port(),
       "not-the-secret",
       {"refused the component's credentials", "not-authorized", "secret file",
        "component.secret_file", kService}},
      {"unknown-name", "elsewhere.pzqueue.test", prosody_->component_port(),
       secret,
       ejabberd ? std::vector<std::string>{"refused the component's "
                                           "credentials for elsewhere",
                                           "not-authorized",
                                           "declares that component"}
                : std::vector<std::string>{"does not know the component "
                                           "elsewhere.pzqueue.test",
                                           "host-unknown", "component's name",
                                           "server's config"}},
      // Prosody's client port knows no host of the component's name...
      {"client-port", kService, prosody_->c2s_port(), secret,
       ejabberd ? std::vector<std::string>{"speaks client streams",
                                           "invalid-namespace", client_port,
                                           "component.port"}
                : std::vector<std::string>{"does not know the component",
                                           "host-unknown", "component port",
                                           client_port}},
      // ...and takes a stream for a host it serves, then refuses the
      // handshake of the component protocol.
      {"client-port-own-domain",
       kDomain,
       prosody_->c2s_port(),
       secret,
       {"speaks client streams",
        "127.0.0.1:" + std::to_string(prosody_->c2s_port()), "component port"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StartService(c.jid, c.port, c.secret, c.label);
    std::optional<pztest::ChildExit> exit =
        service_.process().Wait(pztest::kLiveWait);
    if (!exit) service_.process().Kill();
    const std::string log = service_.Log();
    ASSERT_TRUE(exit.has_value()) << "still retrying:\n" << log;
    EXPECT_TRUE(exit->exited && exit->code == 1)
        << exit->code << "/" << exit->signal << "\n"
        << log;
    for (const std::string& part : c.parts) {
      EXPECT_NE(log.find(part), std::string::npos) << part << "\n" << log;
    }
    EXPECT_EQ(log.find(c.secret), std::string::npos) << log;
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
  }
}

TEST_F(ServiceTroubleTest, ARefusedConnectionIsToldOnceAndRetried) {
  pztest::RefusedPort held;
  ASSERT_TRUE(held.ok());
  const uint16_t port = held.port();
  StartService(kService, port, prosody_->component_secret(), "refused");
  // Attempts at about 0, 0.25, 0.75, 1.75 and 3.75 s.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  ASSERT_TRUE(service_.process().running()) << service_.Log();
  const std::string line =
      "connection refused by 127.0.0.1:" + std::to_string(port);
  const std::string log = service_.Log();
  EXPECT_EQ(Count(log, line), 1) << log;
  EXPECT_NE(log.find("retrying"), std::string::npos) << log;
  // It still tries: a listener on the port gets its next attempt.
  EXPECT_TRUE(AcceptsOne(held.fd(), std::chrono::seconds(20)))
      << service_.Log();
  pztest::ChildExit exit =
      service_.process().Terminate(std::chrono::seconds(10));
  EXPECT_TRUE(exit.exited && exit.code == 0) << service_.Log();
}

// Two services of one name: the second is told "conflict", once, and keeps
// trying, for the first may be a former run on its way out.
TEST_F(ServiceTroubleTest, ASecondServiceOfTheSameNameWaitsItsTurn) {
  if (std::string(prosody_->name()) == "ejabberd") {
    GTEST_SKIP() << "ejabberd takes several connections of one component "
                    "and shares its traffic among them: no conflict";
  }
  const std::string secret = prosody_->component_secret();
  StartService(kService, prosody_->component_port(), secret, "first");
  ASSERT_TRUE(service_.WaitForLog("connected as")) << service_.Log();
  pztest::ServiceProgram second;
  StartServiceAs(second, kService, prosody_->component_port(), secret,
                 "second");
  ASSERT_TRUE(second.WaitForLog("conflict")) << second.Log();
  // Attempts at about 0.25, 0.75, 1.75 and 3.75 s after the first.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_TRUE(second.process().running()) << second.Log();
  EXPECT_EQ(Count(second.Log(), "conflict"), 1) << second.Log();

  pztest::ChildExit exit =
      service_.process().Terminate(std::chrono::seconds(10));
  EXPECT_TRUE(exit.exited && exit.code == 0) << service_.Log();
  EXPECT_TRUE(second.WaitForLog("connected as", std::chrono::seconds(30)))
      << second.Log();
  exit = second.process().Terminate(std::chrono::seconds(10));
  EXPECT_TRUE(exit.exited && exit.code == 0) << second.Log();
}

}  // namespace
