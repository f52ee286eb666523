// Start-up and shut-down of the built plug-in, driven through its exports.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "testing/test_host.h"

namespace pztest {
namespace {

using Trace = std::vector<std::string>;

const Trace kStartTrace = {
    "CreateQueryInfo",
    "CreateBaseThread",
    "RegisterInterface name=pzqueue_interface cookie=1",
    "GetInterface name=core_eventmagr found=true",
    "AddHandler category=3",
};

const Trace kStopTrace = {
    "GetInterface name=core_eventmagr found=true",
    "RemoveHandler",
    "UnregisterInterface cookie=1",
    "DestroyBaseThread",
    "DestroyQueryInfo",
};

const char kAddAlice[] =
    "<iq xmlns='jabber:client' type='set'><pz xmlns='pz:queue'>"
    "<item act='request' client='alice' name='Alice' group='g' time='t'/>"
    "</pz></iq>";

class LifecycleTest : public ::testing::Test {
 protected:
  TestHost host_;
};

TEST_F(LifecycleTest, StartAndStopTakeAndGiveBackInReverseOrder) {
  EXPECT_EQ(host_.Startup(), 0);
  EXPECT_EQ(host_.trace(), kStartTrace);
  EXPECT_EQ(host_.core().RegistrationCount("pzqueue_interface"), 1);
  ASSERT_EQ(host_.core().handlers().size(), 1u);
  EXPECT_EQ(host_.core().handlers()[0].first, 3);
  EXPECT_EQ(pzhost::pzcommon::LiveBaseThreadCount(), 1);

  host_.ClearTrace();
  EXPECT_EQ(host_.Shutdown(), 0);
  EXPECT_EQ(host_.trace(), kStopTrace);
  EXPECT_EQ(host_.core().RegistrationCount("pzqueue_interface"), 0);
  EXPECT_TRUE(host_.core().handlers().empty());
  EXPECT_EQ(pzhost::pzcommon::LiveBaseThreadCount(), 0);
  // The listener is gone with the object.
  EXPECT_EQ(host_.Push(kAddAlice), std::nullopt);
}

TEST_F(LifecycleTest, MissingEventManagerStillRegistersTheInterface) {
  host_.core().SetEventManagerAvailable(false);
  EXPECT_EQ(host_.Startup(), 0);
  EXPECT_EQ(host_.trace(),
            (Trace{
                "CreateQueryInfo",
                "CreateBaseThread",
                "RegisterInterface name=pzqueue_interface cookie=1",
                "GetInterface name=core_eventmagr found=false",
            }));
  host_.ClearTrace();
  EXPECT_EQ(host_.Shutdown(), 0);
  EXPECT_EQ(host_.trace(), (Trace{
                               "GetInterface name=core_eventmagr found=false",
                               "UnregisterInterface cookie=1",
                               "DestroyBaseThread",
                               "DestroyQueryInfo",
                           }));
}

TEST_F(LifecycleTest, NullCoreRunsTheServiceWithoutRegistering) {
  EXPECT_EQ(host_.StartupWithNullCore(), 0);
  EXPECT_EQ(host_.trace(), (Trace{"CreateQueryInfo", "CreateBaseThread"}));
  EXPECT_EQ(host_.queue(), nullptr);
  // The service runs: pushes are taken, and events carry the null core.
  EXPECT_EQ(host_.Push(kAddAlice), 0);
  ASSERT_EQ(host_.events().size(), 1u);
  EXPECT_EQ(host_.events()[0].core, nullptr);

  host_.ClearTrace();
  EXPECT_EQ(host_.Shutdown(), 0);
  EXPECT_EQ(host_.trace(), (Trace{"DestroyBaseThread", "DestroyQueryInfo"}));
}

TEST_F(LifecycleTest, ShutdownWithoutStartupCallsNothing) {
  EXPECT_EQ(host_.Shutdown(), 0);
  EXPECT_TRUE(host_.trace().empty());
}

TEST_F(LifecycleTest, SecondShutdownCallsNothing) {
  host_.Startup();
  host_.Shutdown();
  host_.ClearTrace();
  EXPECT_EQ(host_.Shutdown(), 0);
  EXPECT_TRUE(host_.trace().empty());
}

TEST_F(LifecycleTest, SecondStartupWhileRunningRegistersNothingMore) {
  host_.Startup();
  host_.ClearTrace();
  EXPECT_EQ(host_.Startup(), 0);
  EXPECT_TRUE(host_.trace().empty());
  EXPECT_EQ(host_.core().RegistrationCount("pzqueue_interface"), 1);
  EXPECT_EQ(host_.core().handlers().size(), 1u);
  EXPECT_EQ(pzhost::pzcommon::LiveBaseThreadCount(), 1);

  // One shut-down withdraws everything, so the host keeps no pointer to
  // the destroyed object.
  host_.Shutdown();
  EXPECT_EQ(host_.core().RegistrationCount("pzqueue_interface"), 0);
  EXPECT_TRUE(host_.core().handlers().empty());
}

// A repeated start makes each host registration that is not in place, and
// none twice; the stop that follows withdraws exactly those.
TEST_F(LifecycleTest, RepeatedStartAfterANullCoreRegisters) {
  host_.StartupWithNullCore();
  host_.ClearTrace();
  EXPECT_EQ(host_.Startup(), 0);
  EXPECT_EQ(host_.trace(),
            (Trace{"RegisterInterface name=pzqueue_interface cookie=1",
                   "GetInterface name=core_eventmagr found=true",
                   "AddHandler category=3"}));
  EXPECT_EQ(host_.core().RegistrationCount("pzqueue_interface"), 1);
  EXPECT_EQ(host_.core().handlers().size(), 1u);
  EXPECT_EQ(pzhost::pzcommon::LiveBaseThreadCount(), 1);
  host_.ClearTrace();
  host_.Shutdown();
  EXPECT_EQ(host_.trace(), kStopTrace);
}

TEST_F(LifecycleTest, RepeatedStartAddsTheHandlerThatWasMissing) {
  host_.core().SetEventManagerAvailable(false);
  host_.Startup();
  host_.core().SetEventManagerAvailable(true);
  host_.ClearTrace();
  EXPECT_EQ(host_.Startup(), 0);
  EXPECT_EQ(host_.trace(), (Trace{"GetInterface name=core_eventmagr found=true",
                                  "AddHandler category=3"}));
  EXPECT_EQ(host_.core().RegistrationCount("pzqueue_interface"), 1);
  ASSERT_EQ(host_.core().handlers().size(), 1u);
  EXPECT_EQ(host_.core().handlers()[0].first, 3);
  host_.ClearTrace();
  EXPECT_EQ(host_.Startup(), 0);  // everything is in place now
  EXPECT_TRUE(host_.trace().empty());
  host_.Shutdown();
  EXPECT_EQ(host_.core().RegistrationCount("pzqueue_interface"), 0);
  EXPECT_TRUE(host_.core().handlers().empty());
}

TEST_F(LifecycleTest, StopWithdrawsNoHandlerThatWasNeverAdded) {
  host_.core().SetEventManagerAvailable(false);
  host_.Startup();
  host_.core().SetEventManagerAvailable(true);
  host_.ClearTrace();
  host_.Shutdown();
  EXPECT_EQ(host_.trace(), (Trace{"GetInterface name=core_eventmagr found=true",
                                  "UnregisterInterface cookie=1",
                                  "DestroyBaseThread", "DestroyQueryInfo"}));
}

TEST_F(LifecycleTest, RepeatedStartWithAnotherCoreMovesTheRegistrations) {
  pzhost::HostCore other(nullptr);
  host_.Startup();
  host_.ClearTrace();
  EXPECT_EQ(host_.StartupWith(&other), 0);
  // Withdrawn from the first core as a shut-down would withdraw them.
  EXPECT_EQ(host_.trace(),
            (Trace{"GetInterface name=core_eventmagr found=true",
                   "RemoveHandler", "UnregisterInterface cookie=1"}));
  EXPECT_EQ(host_.core().RegistrationCount("pzqueue_interface"), 0);
  EXPECT_TRUE(host_.core().handlers().empty());
  EXPECT_EQ(other.RegistrationCount("pzqueue_interface"), 1);
  EXPECT_EQ(other.handlers().size(), 1u);
  EXPECT_EQ(pzhost::pzcommon::LiveBaseThreadCount(), 1);

  host_.Shutdown();
  EXPECT_EQ(other.RegistrationCount("pzqueue_interface"), 0);
  EXPECT_TRUE(other.handlers().empty());
}

TEST_F(LifecycleTest, RepeatedStartWithANullCoreWithdrawsEverything) {
  host_.Startup();
  host_.ClearTrace();
  EXPECT_EQ(host_.StartupWithNullCore(), 0);
  EXPECT_EQ(host_.core().RegistrationCount("pzqueue_interface"), 0);
  EXPECT_TRUE(host_.core().handlers().empty());
  host_.ClearTrace();
  host_.Shutdown();
  EXPECT_EQ(host_.trace(), (Trace{"DestroyBaseThread", "DestroyQueryInfo"}));
}

// Every thread is joined: the host that delivered on WireHub's default
// delivery thread leaves none behind.
TEST(TestHostTest, LeavesNoDeliveryThreadBehind) {
  {
    TestHost host;
    host.Startup();
    EXPECT_EQ(host.Push(kAddAlice), 0);
    EXPECT_GE(pzhost::wirehub::LiveDeliveryThreadCount(), 1);
  }
  EXPECT_EQ(pzhost::wirehub::LiveDeliveryThreadCount(), 0);
}

TEST_F(LifecycleTest, RestartGivesANewCookieAndAnEmptyStore) {
  host_.Startup();
  ASSERT_EQ(host_.Push(kAddAlice), 0);
  EXPECT_EQ(host_.queue()->GetQueueCount(), 1);
  host_.Shutdown();

  host_.ClearTrace();
  host_.Startup();
  Trace start = kStartTrace;
  start[2] = "RegisterInterface name=pzqueue_interface cookie=2";
  EXPECT_EQ(host_.trace(), start);
  ASSERT_NE(host_.queue(), nullptr);
  EXPECT_EQ(host_.queue()->GetQueueCount(), 0);
  EXPECT_EQ(pzhost::pzcommon::LiveBaseThreadCount(), 1);
  host_.ClearTrace();
  host_.Shutdown();
  Trace stop = kStopTrace;
  stop[2] = "UnregisterInterface cookie=2";
  EXPECT_EQ(host_.trace(), stop);
}

TEST_F(LifecycleTest, StoppingAFilledServiceRaisesNoEvent) {
  host_.Startup();
  ASSERT_EQ(host_.Push(kAddAlice), 0);
  size_t events_before = host_.events().size();
  host_.Shutdown();
  EXPECT_EQ(host_.events().size(), events_before);
}

TEST_F(LifecycleTest, HandleEventIgnoresItsArguments) {
  host_.Startup();
  ASSERT_EQ(host_.core().handlers().size(), 1u);
  IAPP_interface::IEventHandler* handler = host_.core().handlers()[0].second;
  const uint32_t cases[][3] = {
      {0, 0, 0}, {1, 2, 3}, {0xFFFFFFFFu, 0x80000000u, 7}, {1250, 1251, 1253}};
  for (const auto& args : cases) {
    EXPECT_EQ(handler->HandleEvent(args[0], args[1], args[2]), 0);
  }
  EXPECT_EQ(host_.queue()->GetQueueCount(), 0);
  EXPECT_TRUE(host_.events().empty());
}

// The processor time that the worker thread has used, read from the
// platform rather than a clock.
int64_t WorkerCpuNanoseconds() {
  return pzhost::pzcommon::NewestBaseThreadCpuNanoseconds();
}

TEST_F(LifecycleTest, WorkerThreadUsesNoProcessorTimeWhileRunning) {
  host_.Startup();
  ASSERT_EQ(pzhost::pzcommon::LiveBaseThreadCount(), 1);
  // Let the worker reach its wait: a new thread's own start-up costs some
  // time, which is not what is measured here.
  for (int i = 0; i < 100; ++i) std::this_thread::yield();
  const int64_t before = WorkerCpuNanoseconds();
  ASSERT_GE(before, 0) << "the platform cannot tell a thread's CPU time";
  // Work the plug-in hard on other threads meanwhile.
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(host_.Push(kAddAlice), 0);
    host_.queue()->RequestQueue("support");
  }
  const int64_t after = WorkerCpuNanoseconds();
  // A thread blocked in its wait accrues nothing; allow for a scheduler
  // tick's worth of accounting noise.
  EXPECT_LT(after - before, 2'000'000) << "the worker thread is not asleep";
}

std::atomic<TestHost*> g_exit_host{nullptr};

void SlowExit() {
  // Give a shut-down that does not wait every chance to return first.
  for (int i = 0; i < 2000; ++i) std::this_thread::yield();
  if (TestHost* host = g_exit_host.load()) host->Note("worker left its loop");
}

TEST_F(LifecycleTest, ShutdownReturnsOnlyAfterTheWorkerThreadEnded) {
  g_exit_host.store(&host_);
  pzhost::pzcommon::SetBaseThreadExitHook(&SlowExit);
  host_.Startup();
  host_.ClearTrace();
  host_.Shutdown();
  host_.Note("shutdown returned");
  pzhost::pzcommon::SetBaseThreadExitHook(nullptr);
  g_exit_host.store(nullptr);

  Trace trace = host_.trace();
  ASSERT_GE(trace.size(), 3u);
  EXPECT_EQ(trace[trace.size() - 1], "note shutdown returned");
  EXPECT_EQ(trace[trace.size() - 2], "DestroyQueryInfo");
  // The worker left before the listener was removed: between the thread's
  // end and DestroyQueryInfo comes only the draining of the task list.
  EXPECT_EQ(trace[trace.size() - 3], "note worker left its loop");
  EXPECT_EQ(pzhost::pzcommon::LiveBaseThreadCount(), 0);
}

struct PlatformFaultCase {
  const char* label;
  bool fail_create_event;  // in the plug-in
  bool fail_start_thread;  // in PZCommon's CreateBaseThread
  Trace start_trace;
};

class PlatformFaultTest : public ::testing::TestWithParam<PlatformFaultCase> {
 protected:
  PlatformFaultTest() : host_(kTestPluginName) {
    host_.SetPluginEnv(&env_);
    pzhost::pzcommon::SetEnv(&env_);
  }
  ~PlatformFaultTest() override {
    host_.Shutdown();
    pzhost::pzcommon::SetEnv(nullptr);
    host_.SetPluginEnv(nullptr);
  }

  FaultEnv env_;
  TestHost host_;
};

TEST_P(PlatformFaultTest, ServiceRunsWithoutAWorkerAndStopsCleanly) {
  env_.FailCreateEvent(GetParam().fail_create_event);
  env_.FailStartThread(GetParam().fail_start_thread);
  EXPECT_EQ(host_.Startup(), 0);
  env_.FailCreateEvent(false);
  env_.FailStartThread(false);
  EXPECT_EQ(host_.trace(), GetParam().start_trace);
  EXPECT_EQ(pzhost::pzcommon::LiveBaseThreadCount(), 0);
  // Everything but the worker works.
  EXPECT_EQ(host_.Push(kAddAlice), 0);
  EXPECT_EQ(host_.queue()->GetQueueCount(), 1);

  host_.ClearTrace();
  // Would hang on a worker that missed the stop.
  EXPECT_EQ(host_.Shutdown(), 0);
  EXPECT_EQ(host_.trace(), kStopTrace);
}

// The test build of the plug-in behaves as the shipping one when nothing
// fails, so the faults above are the only difference.
TEST_F(LifecycleTest, TestPluginWithoutFaultsStartsAsTheShippingOne) {
  FaultEnv env;
  TestHost host(kTestPluginName);
  host.SetPluginEnv(&env);
  EXPECT_EQ(host.Startup(), 0);
  EXPECT_EQ(host.trace(), kStartTrace);
  EXPECT_EQ(pzhost::pzcommon::LiveBaseThreadCount(), 1);
  EXPECT_EQ(host.Shutdown(), 0);
  host.SetPluginEnv(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PlatformFaultTest,
    ::testing::Values(
        // Without an event there is nothing to sleep on, so no worker is
        // started rather than one that spins.
        PlatformFaultCase{"CreateEvent",
                          true,
                          false,
                          {"CreateQueryInfo",
                           "RegisterInterface name=pzqueue_interface cookie=1",
                           "GetInterface name=core_eventmagr found=true",
                           "AddHandler category=3"}},
        PlatformFaultCase{"StartThread", false, true, kStartTrace}),
    [](const auto& p) { return std::string(p.param.label); });

}  // namespace
}  // namespace pztest
