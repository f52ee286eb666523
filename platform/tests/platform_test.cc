// The platform layer's guarantees, the same on every backend: a recursive
// lock, a manual-reset event, threads that use no processor time while they
// wait, the test-only failure of the calls that can fail, and the system's
// error texts.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/critical_section.h"
#include "platform/env.h"
#include "platform/event.h"
#include "platform/program_io.h"
#include "platform/thread.h"

namespace {

using pzplatform::WaitResult;

// The static analysis does not model re-entry, which is what is tested.
void EnterTwiceLeaveTwice() PZ_NO_THREAD_SAFETY_ANALYSIS {
  pzplatform::CriticalSection section;
  section.Enter();
  section.Enter();
  std::atomic<bool> other_entered{false};
  std::thread other([&] {
    section.Enter();
    other_entered.store(true);
    section.Leave();
  });
  section.Leave();
  // Still held once: the other thread cannot have entered.
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  EXPECT_FALSE(other_entered.load());
  section.Leave();
  other.join();
  EXPECT_TRUE(other_entered.load());
}

TEST(CriticalSectionTest, HolderMayEnterAgainAndOthersWaitUntilFullyLeft) {
  EnterTwiceLeaveTwice();
}

TEST(EventTest, ManualResetReleasesEveryWaitOnceSignalled) {
  pzplatform::EventHandle event = pzplatform::CreateManualResetEvent();
  ASSERT_NE(event, nullptr);
  std::atomic<int> woken{0};
  std::thread first([&] {
    EXPECT_EQ(pzplatform::WaitForEvent(event), WaitResult::kSignalled);
    woken.fetch_add(1);
  });
  std::thread second([&] {
    EXPECT_EQ(pzplatform::WaitForEvent(event), WaitResult::kSignalled);
    woken.fetch_add(1);
  });
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  EXPECT_EQ(woken.load(), 0) << "a wait returned before the signal";
  EXPECT_TRUE(pzplatform::SignalEvent(event));
  first.join();
  second.join();
  EXPECT_EQ(woken.load(), 2);
  // Stays signalled.
  EXPECT_EQ(pzplatform::WaitForEvent(event), WaitResult::kSignalled);
  pzplatform::CloseEvent(event);
}

TEST(EventTest, NullHandleFailsAtOnce) {
  EXPECT_EQ(pzplatform::WaitForEvent(nullptr), WaitResult::kFailed);
  EXPECT_FALSE(pzplatform::SignalEvent(nullptr));
  pzplatform::CloseEvent(nullptr);
}

struct WaiterArgs {
  pzplatform::EventHandle event;
  std::atomic<bool> waiting{false};
};

void WaitOnEvent(void* raw) {
  auto* args = static_cast<WaiterArgs*>(raw);
  args->waiting.store(true);
  pzplatform::WaitForEvent(args->event);
}

struct SpinnerArgs {
  std::atomic<bool> stop{false};
};

void Spin(void* raw) {
  auto* args = static_cast<SpinnerArgs*>(raw);
  while (!args->stop.load()) {
  }
}

TEST(ThreadTest, WaitingThreadUsesNoProcessorTimeWhileASpinnerDoes) {
  WaiterArgs waiter_args;
  waiter_args.event = pzplatform::CreateManualResetEvent();
  SpinnerArgs spinner_args;
  pzplatform::ThreadHandle waiter =
      pzplatform::StartThread(&WaitOnEvent, &waiter_args);
  pzplatform::ThreadHandle spinner =
      pzplatform::StartThread(&Spin, &spinner_args);
  ASSERT_NE(waiter, nullptr);
  ASSERT_NE(spinner, nullptr);
  while (!waiter_args.waiting.load()) std::this_thread::yield();
  for (int i = 0; i < 100; ++i) std::this_thread::yield();
  const int64_t waiter_before = pzplatform::ThreadCpuTimeNanoseconds(waiter);
  const int64_t spinner_before = pzplatform::ThreadCpuTimeNanoseconds(spinner);
  ASSERT_GE(waiter_before, 0);
  // Bounded by the spinner's own progress, not by a clock.
  int64_t spinner_now = spinner_before;
  for (int i = 0; i < 1'000'000 && spinner_now - spinner_before < 50'000'000;
       ++i) {
    std::this_thread::yield();
    spinner_now = pzplatform::ThreadCpuTimeNanoseconds(spinner);
  }
  const int64_t waiter_after = pzplatform::ThreadCpuTimeNanoseconds(waiter);
  EXPECT_GE(spinner_now - spinner_before, 50'000'000)
      << "the spinner did not run";
  EXPECT_LT(waiter_after - waiter_before, 2'000'000)
      << "the waiter is not asleep";

  spinner_args.stop.store(true);
  pzplatform::SignalEvent(waiter_args.event);
  pzplatform::JoinThread(spinner);
  pzplatform::JoinThread(waiter);
  pzplatform::CloseEvent(waiter_args.event);
}

void SetFlag(void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }

// The Env that the shipping plug-in is given is the operating system: its
// event and thread work as event.h and thread.h say.
TEST(EnvTest, DefaultEnvIsTheOperatingSystem) {
  pzplatform::Env& env = pzplatform::Env::Default();
  EXPECT_EQ(&env, &pzplatform::Env::Default());
  pzplatform::EventHandle event = env.CreateManualResetEvent();
  ASSERT_NE(event, nullptr);
  EXPECT_TRUE(pzplatform::SignalEvent(event));
  EXPECT_EQ(pzplatform::WaitForEvent(event),
            pzplatform::WaitResult::kSignalled);
  pzplatform::CloseEvent(event);

  std::atomic<bool> ran{false};
  pzplatform::ThreadHandle thread = env.StartThread(&SetFlag, &ran);
  ASSERT_NE(thread, nullptr);
  pzplatform::JoinThread(thread);
  EXPECT_TRUE(ran.load());
}

// The texts are strerror's, which glibc and the Windows C library word
// alike for ENOENT; a number that names no error still gets a text.
TEST(ErrorTextTest, GivesTheSystemsText) {
  EXPECT_EQ(pzplatform::ErrorText(ENOENT), "No such file or directory");
  EXPECT_FALSE(pzplatform::ErrorText(123456).empty());
}

}  // namespace
