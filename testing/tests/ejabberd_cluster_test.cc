// The two-node ejabberd cluster: a user on node B reaches a component that
// is connected to node A only, both nodes hold that one route, and when A
// dies or hangs B drops the route, so that the component, reconnected to
// B, is reachable again.
#include "testing/ejabberd_cluster.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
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

// How node A fails, and whether it comes back.
struct Fault {
  const char* name;
  bool (*apply)(EjabberdCluster& cluster);
  // SIGCONT after B dropped the route; A answers again.
  bool resumes;
};

const Fault kFaults[] = {
    {"Killed",
     [](EjabberdCluster& cluster) {
       cluster.Kill(kA);
       return true;
     },
     false},
    {"Stopped", [](EjabberdCluster& cluster) { return cluster.Stop(kA); },
     true},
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

  // alice on B sends to the component, which answers her.
  void ExpectRoundTrip(XmppTestClient& alice, XmppTestClient& component) {
    ASSERT_TRUE(alice.connection().Send(MessageTo(kQueue)));
    ASSERT_TRUE(component.WaitForStanza(IsMessageTo(kQueue)))
        << "the component got nothing; node B's log ends with:\n"
        << cluster_->server(kB).LogTail();
    const std::string alice_jid = alice.bound_jid();
    pzwire::Stanza answer = MessageTo(alice_jid);
    answer.SetAttribute("from", kQueue);
    ASSERT_TRUE(component.connection().Send(answer));
    EXPECT_TRUE(alice.WaitForStanza(IsMessageTo(alice_jid)));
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
  EXPECT_EQ(cluster_->RouteCount(kQueue).at(kA), EjabberdCluster::kNoAnswer);
  on_a.reset();

  auto on_b = XmppTestClient::ForComponent(cluster_->server(kB), kQueue);
  ASSERT_TRUE(on_b->WaitConnected()) << cluster_->server(kB).LogTail();
  ASSERT_TRUE(cluster_->WaitForRouteCount(kB, kQueue, 1, kRouteWait));
  EXPECT_EQ(cluster_->Routes(kQueue).at(kB).owners,
            std::vector<std::string>{cluster_->node(kB)});
  ExpectRoundTrip(*alice, *on_b);

  if (fault.resumes) {
    ASSERT_TRUE(cluster_->Cont(kA));
    EXPECT_TRUE(cluster_->Routes(kQueue).at(kA).answered);
  }
}

std::string FaultName(const ::testing::TestParamInfo<Fault>& fault) {
  return fault.param.name;
}

INSTANTIATE_TEST_SUITE_P(Faults, EjabberdClusterTest,
                         ::testing::ValuesIn(kFaults), FaultName);

}  // namespace
