// The two-node ejabberd cluster: a user on node B reaches a component that
// is connected to node A only, both nodes hold that one route, and when A
// dies or hangs B drops the route, so that the component, reconnected to
// B, is reachable again.
#include "testing/ejabberd_cluster.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "testing/xmpp_test_client.h"

namespace {

using pztest::EjabberdCluster;
using pztest::IsMessageTo;
using pztest::MessageTo;
using pztest::XmppTestClient;
using Clock = std::chrono::steady_clock;

constexpr char kQueue[] = "queue.pzqueue.test";
constexpr size_t kA = 0;
constexpr size_t kB = 1;
// Generous: B sees a stopped A only after net_ticktime, on a busy machine.
constexpr std::chrono::milliseconds kRouteWait{60000};

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// How node A fails, and how it comes back.
struct Fault {
  const char* name;
  bool (*apply)(EjabberdCluster& cluster);
  bool (*recover)(EjabberdCluster& cluster, std::string* error);
  // After recovering, A is a member again: it holds B's route.
  bool rejoins;
};

const Fault kFaults[] = {
    {"Killed",
     [](EjabberdCluster& cluster) {
       cluster.Kill(kA);
       return true;
     },
     [](EjabberdCluster& cluster, std::string* error) {
       return cluster.Restart(kA, error);
     },
     true},
    // Both sides have dropped each other by SIGCONT, and Mnesia does not
    // heal a partition by itself: A only answers again.
    {"Stopped", [](EjabberdCluster& cluster) { return cluster.Stop(kA); },
     [](EjabberdCluster& cluster, std::string*) { return cluster.Cont(kA); },
     false},
};

class EjabberdClusterTest : public ::testing::TestWithParam<Fault> {
 protected:
  void SetUp() override {
    if (!EjabberdCluster::Available()) {
      GTEST_SKIP() << "ejabberd is not installed";
    }
    pztest::ServerOptions options;
    options.components = {kQueue};
    options.accounts = {{"alice", "alice-pw"}};
    std::string error;
    const Clock::time_point start = Clock::now();
    cluster_ = EjabberdCluster::Start(options, &error);
    ASSERT_NE(cluster_, nullptr) << error;
    std::printf("cluster up in %.1f s\n", SecondsSince(start));
  }

  // `user` sends to the component, which answers.
  void ExpectRoundTrip(XmppTestClient& user, XmppTestClient& component) {
    ASSERT_TRUE(user.connection().Send(MessageTo(kQueue)));
    ASSERT_TRUE(component.WaitForStanza(IsMessageTo(kQueue)))
        << "the component got nothing; node A's log ends with:\n"
        << cluster_->server(kA).LogTail() << "node B's log ends with:\n"
        << cluster_->server(kB).LogTail();
    const std::string user_jid = user.bound_jid();
    pzwire::Stanza answer = MessageTo(user_jid);
    answer.SetAttribute("from", kQueue);
    ASSERT_TRUE(component.connection().Send(answer));
    EXPECT_TRUE(user.WaitForStanza(IsMessageTo(user_jid)));
  }

  std::unique_ptr<EjabberdCluster> cluster_;
};

TEST_P(EjabberdClusterTest, NodeBDropsTheRouteOfAFailedNodeA) {
  const Fault& fault = GetParam();
  EXPECT_NE(cluster_->node(kA), cluster_->node(kB));
  EXPECT_NE(cluster_->client_port(kA), cluster_->client_port(kB));
  EXPECT_NE(cluster_->component_port(kA), cluster_->component_port(kB));
  EXPECT_EQ(cluster_->component_port(kA, kQueue), cluster_->component_port(kA));
  EXPECT_EQ(cluster_->RouteCount(kQueue), (std::vector<int>{0, 0}));

  auto on_a = XmppTestClient::ForComponent(cluster_->server(kA), kQueue);
  ASSERT_TRUE(on_a->WaitConnected()) << cluster_->server(kA).LogTail();
  ASSERT_TRUE(cluster_->WaitForRouteCount(kA, kQueue, 1, kRouteWait));
  ASSERT_TRUE(cluster_->WaitForRouteCount(kB, kQueue, 1, kRouteWait));
  for (const pztest::NodeRoutes& routes : cluster_->Routes(kQueue)) {
    ASSERT_TRUE(routes.answered);
    EXPECT_EQ(routes.owners, std::vector<std::string>{cluster_->node(kA)});
  }

  // Registered on A only: the account is B's through Mnesia.
  auto alice =
      XmppTestClient::ForAccount(cluster_->server(kB), "alice", "alice-pw");
  ASSERT_TRUE(alice->WaitConnected()) << cluster_->server(kB).LogTail();
  ExpectRoundTrip(*alice, *on_a);

  const Clock::time_point failed = Clock::now();
  ASSERT_TRUE(fault.apply(*cluster_));
  EXPECT_TRUE(cluster_->WaitForRouteCount(kB, kQueue, 0, kRouteWait))
      << "node B keeps the route of a " << fault.name << " node A";
  std::printf("%s node A: node B dropped its route after %.1f s\n", fault.name,
              SecondsSince(failed));
  EXPECT_EQ(cluster_->RouteCount(kA, kQueue), EjabberdCluster::kNoAnswer);
  on_a.reset();

  auto on_b = XmppTestClient::ForComponent(cluster_->server(kB), kQueue);
  ASSERT_TRUE(on_b->WaitConnected()) << cluster_->server(kB).LogTail();
  ASSERT_TRUE(cluster_->WaitForRouteCount(kB, kQueue, 1, kRouteWait));
  EXPECT_EQ(cluster_->Routes(kB, kQueue).owners,
            std::vector<std::string>{cluster_->node(kB)});
  ExpectRoundTrip(*alice, *on_b);

  std::string error;
  ASSERT_TRUE(fault.recover(*cluster_, &error)) << error;
  // A resumed beam may take a moment to answer on a busy machine.
  pztest::NodeRoutes on_recovered = cluster_->Routes(kA, kQueue);
  for (int asks = 1; !on_recovered.answered && asks < 20; ++asks) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    on_recovered = cluster_->Routes(kA, kQueue);
  }
  ASSERT_TRUE(on_recovered.answered);
  if (fault.rejoins) {
    EXPECT_EQ(on_recovered.owners,
              std::vector<std::string>{cluster_->node(kB)});
    auto alice_on_a = XmppTestClient::ForAccount(cluster_->server(kA), "alice",
                                                 "alice-pw", "on-a");
    ASSERT_TRUE(alice_on_a->WaitConnected()) << cluster_->server(kA).LogTail();
    ExpectRoundTrip(*alice_on_a, *on_b);
  }
}

void PrintTo(const Fault& fault, std::ostream* os) { *os << fault.name; }

std::string FaultName(const ::testing::TestParamInfo<Fault>& fault) {
  return fault.param.name;
}

INSTANTIATE_TEST_SUITE_P(Faults, EjabberdClusterTest,
                         ::testing::ValuesIn(kFaults), FaultName);

}  // namespace
