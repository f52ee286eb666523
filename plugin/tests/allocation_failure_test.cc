// Allocation failures inside host calls that the plug-in makes: each entry
// point lets std::bad_alloc out to its caller, whichever module threw it and
// whichever modules it passed through, and the plug-in can still be used
// and stopped afterwards.
//
// The failures are thrown by the host's stand-ins, which are this program's
// own code: a test program's replacement operator new would not reach the
// allocations of the other modules on every platform.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <new>
#include <string>

#include "testing/test_host.h"

namespace pztest {
namespace {

const char kAddAlice[] =
    "<iq xmlns='jabber:client' type='set'><pz xmlns='pz:queue'>"
    "<item act='request' client='alice' name='Alice' group='g' time='t'/>"
    "</pz></iq>";
const char kAddBob[] =
    "<iq xmlns='jabber:client' type='set'><pz xmlns='pz:queue'>"
    "<item act='request' client='bob' name='Bob' group='g' time='t'/>"
    "</pz></iq>";

struct FailureCase {
  const char* label;
  bool start_first;  // the plug-in runs before the failing call
  // Arms the failure of one host call during `call`.
  void (*arm)(TestHost& host);
  void (*call)(TestHost& host);
  bool registered_after;  // the interface is registered after the failure
};

// The listener of host events fails on the first event after it is armed;
// NotifyEvent hands the failure back to the plug-in, on WireHub's delivery
// thread.
void FailFirstEvent(TestHost& host) {
  auto armed = std::make_shared<std::atomic<bool>>(true);
  host.SetEventHook([armed](const SeenEvent&) {
    if (armed->exchange(false)) throw std::bad_alloc();
  });
}

const FailureCase kCases[] = {
    // core (this program) -> Dll_Startup (the plug-in) -> this program
    {"DllStartupWhenRegisterInterfaceFails", false,
     [](TestHost& host) { host.core().FailNextRegisterInterface(); },
     [](TestHost& host) { host.Startup(); }, false},
    // PZCommon -> RequestQueue (the plug-in) -> this program
    {"RequestQueueWhenExecuteTaskAsyncFails", true,
     [](TestHost&) { pzhost::pzcommon::FailNextExecuteTaskAsync(); },
     [](TestHost& host) { host.queue()->RequestQueue("support"); }, true},
    // event listener (this program) -> PZCommon -> OnQueryInfo (the
    // plug-in) -> WireHub's delivery thread -> this program
    {"OnQueryInfoWhenAnEventListenerFails", true, FailFirstEvent,
     [](TestHost& host) { host.Push(kAddAlice); }, true},
};

class AllocationFailureTest : public ::testing::TestWithParam<FailureCase> {
 protected:
  // A request goes out and a push raises its event.
  void ExpectServing() {
    IPZQueue* queue = host_.queue();
    ASSERT_NE(queue, nullptr);
    host_.ClearTrace();
    EXPECT_EQ(queue->RequestQueue("support"), 0);
    ASSERT_EQ(host_.requests().size(), 1u);
    EXPECT_EQ(host_.requests()[0].params.at("act"), "request");
    EXPECT_EQ(host_.Push(kAddBob), 0);
    ASSERT_EQ(host_.events().size(), 1u);
    EXPECT_EQ(host_.events()[0].id, QUEUE_EVENT_ITEM_ADDED);
    EXPECT_EQ(host_.events()[0].record.Client, "bob");
  }

  // Nothing of the plug-in is left in the host.
  void ExpectNothingLeft() {
    EXPECT_EQ(host_.core().RegistrationCount("pzqueue_interface"), 0);
    EXPECT_TRUE(host_.core().handlers().empty());
    EXPECT_EQ(pzhost::pzcommon::LiveBaseThreadCount(), 0);
    EXPECT_EQ(pzhost::pzcommon::LiveTaskCount(), 0);
    EXPECT_EQ(pzhost::wirehub::PendingReplyCount(), 0);
    EXPECT_EQ(host_.Push(kAddBob), std::nullopt);  // no listener
  }

  TestHost host_;
};

TEST_P(AllocationFailureTest, BadAllocReachesTheCallerAndThePluginRecovers) {
  const FailureCase& c = GetParam();
  if (c.start_first) {
    ASSERT_EQ(host_.Startup(), 0);
  }
  c.arm(host_);
  EXPECT_THROW(c.call(host_), std::bad_alloc);
  host_.SetEventHook(nullptr);

  if (c.registered_after) {
    ExpectServing();
  } else {
    EXPECT_EQ(host_.queue(), nullptr);
  }
  EXPECT_EQ(host_.Shutdown(), 0);
  ExpectNothingLeft();

  // A fresh start is whole.
  ASSERT_EQ(host_.Startup(), 0);
  EXPECT_EQ(host_.core().RegistrationCount("pzqueue_interface"), 1);
  ExpectServing();
  EXPECT_EQ(host_.Shutdown(), 0);
  ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Calls, AllocationFailureTest,
                         ::testing::ValuesIn(kCases), [](const auto& p) {
                           return std::string(p.param.label);
                         });

}  // namespace
}  // namespace pztest
