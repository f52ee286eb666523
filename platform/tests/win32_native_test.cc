// The Win32 backend hands out the native objects themselves: the event is a
// real manual-reset Win32 event and the lock a real CRITICAL_SECTION, so
// the host's own code could wait on or enter them. Built for Windows only.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/event.h"

namespace {

TEST(Win32NativeTest, EventIsAnUnsignalledManualResetWin32Event) {
  pzplatform::EventHandle event = pzplatform::CreateManualResetEvent();
  ASSERT_NE(event, nullptr);
  HANDLE native = static_cast<HANDLE>(event);
  EXPECT_EQ(WaitForSingleObject(native, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(pzplatform::SignalEvent(event));
  // Manual reset: a successful wait does not consume the signal.
  EXPECT_EQ(WaitForSingleObject(native, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(native, 0), WAIT_OBJECT_0);
  // Signalled by the native call, seen by the platform wait.
  ASSERT_TRUE(ResetEvent(native));
  ASSERT_TRUE(SetEvent(native));
  EXPECT_EQ(pzplatform::WaitForEvent(event),
            pzplatform::WaitResult::kSignalled);
  pzplatform::CloseEvent(event);
}

}  // namespace
