// The service beyond one machine: two ejabberd nodes in a cluster, one
// PostgreSQL, and two pzqueue-service instances, each connected to its
// own node, of which only the holder of the lease connects. Each story
// ends a part of it (the active instance, its node, a customer's node) or
// freezes one, and checks that the other instance takes over, that every
// answered change is in the database, that no commit of an old epoch
// follows a newer epoch's start, that the component has one route, and
// that the agent's list equals --print-queues.
//
// The times each story measured are printed ("measured: ...") and kept in
// artifacts/failover-times.txt beside the build; the checks themselves
// rely on order and on generous limits only.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/cluster_system.h"

namespace pztest {
namespace {

using Clock = std::chrono::steady_clock;

// Generous bounds; none is a measured time.
constexpr std::chrono::seconds kTakeoverWait{20};
constexpr int kLeaseSeconds = 3;

std::function<bool(const Json&)> Reply(const std::string& outcome) {
  return [outcome](const Json& line) {
    return line.contains("reply") && line["reply"] == outcome;
  };
}

std::function<bool(const Json&)> Status(const std::string& act,
                                        const std::string& prefix) {
  return [act, prefix](const Json& line) {
    return line.contains("event") && line["event"] == 1250 &&
           line["client"] == act &&
           line["name"].get<std::string>().compare(0, prefix.size(), prefix) ==
               0;
  };
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class FailoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClusterOptions options;
    options.programs = {PZQUEUE_HOST_PROGRAM, PZQUEUE_SERVICE_PROGRAM};
    options.users = {"alice", "carol", "dave", "erin"};
    options.channels = {{"support", {"alice"}}};
    options.service_settings = {{"lease_seconds", kLeaseSeconds},
                                {"grace_seconds", 2},
                                {"liveness_seconds", 2},
                                {"position_update_seconds", 1},
                                // Every stanza in the logs, for the pings.
                                {"log_level", "debug"}};
    std::string error;
    system_ = ClusterSystem::Start(options, &error);
    if (system_ == nullptr &&
        error.find("not installed") != std::string::npos) {
      GTEST_SKIP() << error;
    }
    ASSERT_NE(system_, nullptr) << error;
    component_ = system_->component();
  }

  void TearDown() override {
    if (HasFailure() && system_ != nullptr) {
      system_->KeepFolder();
      std::cerr << "the run's files are in " << system_->folder() << "\n";
    }
  }

  // Service 0 takes the lease and connects to node 0; service 1 stands by.
  void StartBoth() {
    std::string error;
    ASSERT_TRUE(system_->StartService(0, &error)) << error;
    ASSERT_TRUE(system_->service(0).WaitForLog("took the lease (epoch 1)"))
        << system_->service(0).Log();
    ASSERT_TRUE(system_->service(0).WaitForLog("connected as"))
        << system_->service(0).Log();
    ASSERT_TRUE(system_->StartService(1, &error)) << error;
    ASSERT_TRUE(system_->service(1).WaitForLog("standing by"))
        << system_->service(1).Log();
    ExpectOneRouteOn(0);
  }

  // StartBoth, then the agent alice on `alice_node`, carol on node 1 and,
  // unless `dave_node` is empty, dave; carol waits and alice sees her.
  void StartWithCarolWaiting(size_t alice_node,
                             std::optional<size_t> dave_node) {
    ASSERT_NO_FATAL_FAILURE(StartBoth());
    alice_ = Host(alice_node, "alice", "Alice", 1);
    carol_ = Host(1, "carol", "Carol", 0);
    if (dave_node.has_value()) dave_ = Host(*dave_node, "dave", "Dave", 0);
    ASSERT_TRUE(alice_ && carol_ && (dave_ || !dave_node.has_value()));
    ASSERT_TRUE(Join(*carol_, "position 1 of 1"));
    ASSERT_TRUE(alice_->ExpectEvent(1251, {{"client", system_->Jid("carol")}}));
  }

  std::unique_ptr<HostProgram> Host(size_t node, const std::string& user,
                                    const std::string& nick, int mode) {
    HostProgram::Options options;
    options.user = user;
    options.nick = nick;
    options.resource = "desk";
    std::string error;
    auto host = system_->StartHost(node, options, &error);
    if (host == nullptr) {
      ADD_FAILURE() << error;
      return nullptr;
    }
    host->Command("mode " + std::to_string(mode));
    return host;
  }

  // `customer` joins "support" and is told `position`; false when not.
  bool Join(HostProgram& customer, const std::string& position,
            std::chrono::milliseconds wait = kEventWait) {
    customer.Command("request \"support\"");
    return customer.ExpectAll({Reply("result"), Status("hold", position)}, wait)
        .has_value();
  }

  // Join, sending the request again after the server's error while no
  // instance is connected, as a client may; at most `attempts` times.
  bool JoinAgainAfterErrors(HostProgram& customer, const std::string& position,
                            int attempts = 20) {
    for (int i = 0; i < attempts; ++i) {
      customer.Command("request \"support\"");
      std::optional<Json> reply = customer.Expect(
          [](const Json& line) { return line.contains("reply"); });
      if (!reply) return false;
      if ((*reply)["reply"] == "result") {
        return customer.Expect(Status("hold", position)).has_value();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return false;
  }

  // Waits until every running node holds exactly one route for the
  // component, owned by node `owner`'s Erlang node.
  void ExpectOneRouteOn(size_t owner,
                        const std::vector<size_t>& nodes = {0, 1}) {
    const auto deadline = Clock::now() + kTakeoverWait;
    std::vector<NodeRoutes> routes;
    for (;;) {
      bool good = true;
      for (size_t node : nodes) {
        NodeRoutes seen = system_->cluster().Routes(node, component_);
        good = good && seen.answered && seen.owners.size() == 1 &&
               seen.owners[0] == system_->cluster().node(owner);
      }
      if (good) return;
      if (Clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::string seen;
    for (size_t node : nodes) {
      NodeRoutes r = system_->cluster().Routes(node, component_);
      seen += " node " + std::to_string(node) + ":";
      seen += r.answered ? "" : " (no answer)";
      for (const std::string& o : r.owners) seen += " " + o;
    }
    ADD_FAILURE() << "not one route on " << system_->cluster().node(owner)
                  << ";" << seen;
  }

  std::string Sql(const std::string& sql) {
    std::string error;
    std::string value = system_->postgres().SqlValue(sql, &error);
    EXPECT_TRUE(error.empty()) << error;
    return value;
  }

  // No row committed under an epoch after a newer epoch began.
  void ExpectNoStaleCommit() {
    EXPECT_EQ(Sql("SELECT count(*) FROM ("
                  " SELECT epoch, xmin FROM waiting UNION ALL"
                  " SELECT epoch, xmin FROM shown UNION ALL"
                  " SELECT epoch, xmin FROM resources UNION ALL"
                  " SELECT epoch, xmin FROM estimates) r"
                  " JOIN epochs e ON e.epoch > r.epoch"
                  " WHERE pg_xact_commit_timestamp(r.xmin) > e.began_at"),
              "0");
  }

  // The agent's list is the database's queues, in positions 1 to N.
  void ExpectConverged(HostProgram& agent) {
    std::string why;
    EXPECT_TRUE(system_->Converges(agent, "alice", &why)) << why;
  }

  // Waits until `jid` has answered one of the active service's (0) pings
  // with a result, as its debug log shows.
  bool WaitForPingResult(const std::string& jid) {
    const auto deadline = Clock::now() + kTakeoverWait;
    while (Clock::now() < deadline) {
      std::set<std::string> pings;
      std::istringstream lines(system_->service(0).Log());
      for (std::string line; std::getline(lines, line);) {
        const size_t id_at = line.find(" id=\"");
        if (id_at == std::string::npos) continue;
        const std::string id =
            line.substr(id_at + 5, line.find('"', id_at + 5) - id_at - 5);
        if (line.find("sent <iq type=\"get\"") != std::string::npos &&
            line.find("to=\"" + jid + "\"") != std::string::npos &&
            line.find("<ping ") != std::string::npos) {
          pings.insert(id);
        } else if (line.find("received <iq") != std::string::npos &&
                   line.find("type=\"result\"") != std::string::npos &&
                   pings.count(id) != 0) {
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << jid << " answered no ping: " << system_->service(0).Log();
    return false;
  }

  static void Measured(const std::string& what, double seconds) {
    std::cout << "measured: " << what << " " << seconds << " s" << std::endl;
    std::ofstream out(
        std::string(PZQUEUE_ARTIFACTS_DIR) + "/failover-times.txt",
        std::ios::app);
    out << what << " " << seconds << "\n";
  }

  std::unique_ptr<ClusterSystem> system_;
  std::string component_;
  // Stopped before the system.
  std::unique_ptr<HostProgram> alice_, carol_, dave_;
};

// kill -9 of the active instance: the standby takes the lease through the
// advisory lock, before the lease could have expired, and answers through
// its own node.
TEST_F(FailoverTest, TheStandbyTakesOverWhenTheActiveIsKilled) {
  ASSERT_NO_FATAL_FAILURE(StartWithCarolWaiting(1, 0));

  const std::string expiry =
      Sql("SELECT extract(epoch FROM expires_at) FROM lease");
  const Clock::time_point killed = Clock::now();
  system_->service(0).process().Kill();
  ASSERT_TRUE(
      system_->service(1).WaitForLog("took the lease (epoch 2)", kTakeoverWait))
      << system_->service(1).Log();
  Measured("kill -9 of the active: lease taken after", SecondsSince(killed));
  // Taken because the holder's session went, not because its lease ran out.
  EXPECT_EQ(Sql("SELECT began_at < to_timestamp(" + expiry +
                ") FROM epochs WHERE epoch = 2"),
            "t");
  ASSERT_TRUE(system_->service(1).WaitForLog("connected as", kTakeoverWait));
  // A request that reaches a node before its route is the new active's
  // gets the server's error, or is lost with the dead route.
  ExpectOneRouteOn(1);
  ASSERT_TRUE(JoinAgainAfterErrors(*dave_, "position 2 of 2"));
  Measured("kill -9 of the active: first answer after", SecondsSince(killed));
  ExpectConverged(*alice_);
  ExpectNoStaleCommit();
}

// kill -9 of the active instance and of its node together: the surviving
// node drops the dead node's route, and the standby answers through it.
TEST_F(FailoverTest, TheStandbyTakesOverWhenTheActiveAndItsNodeDie) {
  ASSERT_NO_FATAL_FAILURE(StartWithCarolWaiting(1, 1));

  const Clock::time_point killed = Clock::now();
  system_->service(0).process().Kill();
  system_->cluster().Kill(0);
  ASSERT_TRUE(
      system_->service(1).WaitForLog("took the lease (epoch 2)", kTakeoverWait))
      << system_->service(1).Log();
  Measured("kill -9 of the active and its node: lease taken after",
           SecondsSince(killed));
  ExpectOneRouteOn(1, {1});
  ASSERT_TRUE(JoinAgainAfterErrors(*dave_, "position 2 of 2"));
  Measured("kill -9 of the active and its node: first answer after",
           SecondsSince(killed));
  ExpectConverged(*alice_);
  ExpectNoStaleCommit();
}

// SIGSTOP of the active for 5 s: its lease runs out, the standby takes
// it; once resumed, the old instance commits nothing, closes its stream
// and stands by.
TEST_F(FailoverTest, AFrozenActiveIsFencedAndStandsByWhenResumed) {
  ASSERT_NO_FATAL_FAILURE(StartWithCarolWaiting(1, std::nullopt));

  const size_t old_log = system_->service(0).Log().size();
  const Clock::time_point stopped = Clock::now();
  system_->service(0).process().Signal(SIGSTOP);
  ASSERT_TRUE(
      system_->service(1).WaitForLog("took the lease (epoch 2)", kTakeoverWait))
      << system_->service(1).Log();
  const double takeover = SecondsSince(stopped);
  Measured("SIGSTOP of the active: lease taken after", takeover);
  EXPECT_LT(takeover, kLeaseSeconds + 1 + 10) << "generous bound";
  std::this_thread::sleep_until(stopped + std::chrono::seconds(5));
  system_->service(0).process().Signal(SIGCONT);
  // Its fence thread, or the store thread's refused renewal, whichever
  // runs first after the resume.
  EXPECT_TRUE(system_->service(0).WaitForLogInOrder({"stepped down"}, old_log))
      << system_->service(0).Log();
  ExpectOneRouteOn(1);
  // Heard by the new active only.
  auto dave = Host(1, "dave", "Dave", 0);
  ASSERT_TRUE(dave);
  ASSERT_TRUE(JoinAgainAfterErrors(*dave, "position 2 of 2"));
  ExpectConverged(*alice_);
  ExpectNoStaleCommit();
  EXPECT_EQ(Sql("SELECT count(*) FROM waiting WHERE epoch = 1 AND"
                " pg_xact_commit_timestamp(xmin) >"
                " (SELECT began_at FROM epochs WHERE epoch = 2)"),
            "0");
}

// SIGSTOP of the active's node: the active's pings of its node go
// unanswered, it gives the lease up, and the standby answers through the
// other node once that node has dropped the hung one.
TEST_F(FailoverTest, TheActiveGivesUpTheLeaseWhenItsNodeHangs) {
  ASSERT_NO_FATAL_FAILURE(StartWithCarolWaiting(1, 1));

  const Clock::time_point stopped = Clock::now();
  ASSERT_TRUE(system_->cluster().Stop(0));
  ASSERT_TRUE(system_->service(0).WaitForLog("is gone", kTakeoverWait))
      << system_->service(0).Log();
  ASSERT_TRUE(
      system_->service(1).WaitForLog("took the lease (epoch 2)", kTakeoverWait))
      << system_->service(1).Log();
  Measured("SIGSTOP of the active's node: lease taken after",
           SecondsSince(stopped));
  // What reaches the cluster before the other node drops the hung one's
  // route is lost in flight; once the route is the new active's, answers.
  ExpectOneRouteOn(1, {1});
  ASSERT_TRUE(JoinAgainAfterErrors(*dave_, "position 2 of 2"));
  Measured("SIGSTOP of the active's node: first answer after",
           SecondsSince(stopped));
  ExpectOneRouteOn(1, {1});
  ExpectConverged(*alice_);
  ExpectNoStaleCommit();
  system_->cluster().Kill(0);
}

// The active's database session ends (the server ends it): the active
// steps down at once, sending nothing more, and an instance takes the
// lease under a new epoch and answers.
TEST_F(FailoverTest, AnActiveWhoseDatabaseSessionEndsStepsDown) {
  ASSERT_NO_FATAL_FAILURE(StartWithCarolWaiting(1, 1));

  const size_t old_log = system_->service(0).Log().size();
  EXPECT_EQ(Sql("SELECT pg_terminate_backend(backend_pid) FROM lease"), "t");
  EXPECT_TRUE(system_->service(0).WaitForLogInOrder(
      {"stepped down: ", "standing by"}, old_log, kTakeoverWait))
      << system_->service(0).Log();
  // Whichever instance takes it, the lease is held again under epoch 2.
  const auto deadline = Clock::now() + kTakeoverWait;
  while (Sql("SELECT epoch FROM lease") != "2" && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(Sql("SELECT epoch FROM lease"), "2");
  ASSERT_TRUE(
      system_->cluster().WaitForRouteCount(1, component_, 1, kTakeoverWait));
  ASSERT_TRUE(JoinAgainAfterErrors(*dave_, "position 2 of 2"));
  ExpectConverged(*alice_);
  ExpectNoStaleCommit();
}

// The database server hangs: the active's store thread waits on it, but
// the lease's deadline passes and the fence, on a thread of its own,
// closes the component stream, so that nobody answers from a lease that
// may be another's. Once the server is back, an instance takes the lease
// under a new epoch and answers.
TEST_F(FailoverTest, TheFenceClosesTheStreamWhileTheDatabaseHangs) {
  ASSERT_NO_FATAL_FAILURE(StartWithCarolWaiting(1, 1));

  const size_t old_log = system_->service(0).Log().size();
  const Clock::time_point frozen = Clock::now();
  ASSERT_TRUE(system_->postgres().Freeze());
  const bool fenced = system_->service(0).WaitForLogInOrder(
      {"ran out without a renewal; closing the component stream"}, old_log,
      kTakeoverWait);
  Measured("PostgreSQL frozen: the active fenced itself after",
           SecondsSince(frozen));
  // No instance connected while nobody can hold the lease.
  const bool off =
      system_->cluster().WaitForRouteCount(1, component_, 0, kTakeoverWait);
  const Clock::time_point thawed = Clock::now();
  ASSERT_TRUE(system_->postgres().Thaw());
  EXPECT_TRUE(fenced) << system_->service(0).Log();
  EXPECT_TRUE(off);
  // Whichever instance takes the lease again connects, perhaps after a
  // taking whose deadline had passed while the server hung.
  ASSERT_TRUE(
      system_->cluster().WaitForRouteCount(1, component_, 1, kTakeoverWait));
  ASSERT_TRUE(JoinAgainAfterErrors(*dave_, "position 2 of 2"));
  Measured("PostgreSQL frozen: first answer after the thaw",
           SecondsSince(thawed));
  ExpectConverged(*alice_);
  ExpectNoStaleCommit();
}

// A standby started while the active runs stays off the server: one
// route throughout; a stop of the active hands the lease over at once.
TEST_F(FailoverTest, AStandbyStartedLaterStaysOffTheServer) {
  std::string error;
  ASSERT_TRUE(system_->StartService(0, &error)) << error;
  ASSERT_TRUE(system_->service(0).WaitForLog("connected as"));
  ExpectOneRouteOn(0);
  auto alice = Host(1, "alice", "Alice", 1);
  auto carol = Host(1, "carol", "Carol", 0);
  auto dave = Host(0, "dave", "Dave", 0);
  ASSERT_TRUE(alice && carol && dave);
  ASSERT_TRUE(Join(*carol, "position 1 of 1"));

  ASSERT_TRUE(system_->StartService(1, &error)) << error;
  EXPECT_TRUE(system_->service(1).WaitForLog(
      "standing by: another instance holds the lease"));
  ASSERT_TRUE(Join(*dave, "position 2 of 2"));
  ExpectOneRouteOn(0);
  EXPECT_EQ(system_->service(1).Log().find("connected as"), std::string::npos);

  const Clock::time_point stopping = Clock::now();
  std::string why;
  EXPECT_TRUE(system_->service(0).StopCleanly(std::chrono::seconds(10), &why))
      << why;
  ASSERT_TRUE(system_->service(1).WaitForLog("connected as", kTakeoverWait));
  Measured("clean stop of the active: connected after", SecondsSince(stopping));
  ExpectOneRouteOn(1);
  ExpectConverged(*alice);
}

// A request that reaches the cluster while no instance is connected gets
// the server's error; sent again once an instance is back, it is answered.
TEST_F(FailoverTest, ARequestWithNoInstanceConnectedGetsTheServersError) {
  std::string error;
  ASSERT_TRUE(system_->StartService(0, &error)) << error;
  ASSERT_TRUE(system_->service(0).WaitForLog("connected as"));
  auto carol = Host(1, "carol", "Carol", 0);
  ASSERT_TRUE(carol);
  system_->service(0).process().Kill();
  ASSERT_TRUE(
      system_->cluster().WaitForRouteCount(1, component_, 0, kTakeoverWait));

  carol->Command("request \"support\"");
  std::optional<Json> refused =
      carol->Expect([](const Json& line) { return line.contains("reply"); });
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["reply"], "error") << *refused;

  ASSERT_TRUE(system_->StartService(1, &error)) << error;
  ASSERT_TRUE(system_->service(1).WaitForLog("connected as"));
  EXPECT_TRUE(JoinAgainAfterErrors(*carol, "position 1 of 1"));
}

// The node of a waiting customer dies: the customer's session ends with
// no presence, and the liveness check and the grace period take the
// customer off the queue and the agent's list.
TEST_F(FailoverTest, ACustomerOfADeadNodeLeavesAfterLivenessAndGrace) {
  ASSERT_NO_FATAL_FAILURE(StartWithCarolWaiting(0, std::nullopt));
  // Only a resource that has answered a ping is judged by the next.
  ASSERT_TRUE(WaitForPingResult(system_->Jid("carol") + "/desk"));

  const Clock::time_point killed = Clock::now();
  system_->cluster().Kill(1);
  EXPECT_TRUE(alice_->ExpectEvent(1253, {{"client", system_->Jid("carol")}},
                                  std::chrono::seconds(60)));
  Measured("a customer's node killed: off the agent's list after",
           SecondsSince(killed));
  ExpectConverged(*alice_);
  ExpectOneRouteOn(0, {0});
}

}  // namespace
}  // namespace pztest
