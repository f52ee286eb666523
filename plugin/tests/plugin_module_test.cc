// The module's own values around the queue object's life, seen from
// inside the plug-in's code (linked here as a static library).
#include <gtest/gtest.h>

#include <atomic>

#include "host/pzcommon/pzcommon_control.h"
#include "platform/env.h"
#include "plugin/module.h"
#include "plugin/plugin.h"

namespace pztest {
namespace {

std::atomic<int> g_destroyed{0};
std::atomic<bool> g_pointer_was_null{false};

void SeeServicePointer() {
  g_destroyed.fetch_add(1);
  g_pointer_was_null.store(pzplugin::g_queue.load() == nullptr);
}

// A finishing request task reads the queue pointer from any thread, so
// the pointer must never lead to an object that is being destroyed.
TEST(ModuleTest, ServicePointerIsClearedBeforeTheObjectIsDestroyed) {
  pzplugin::StartQueueService(pzplatform::Env::Default());
  ASSERT_NE(pzplugin::g_queue.load(), nullptr);
  pzhost::pzcommon::SetBaseThreadDestroyHook(&SeeServicePointer);
  pzplugin::StopQueueService();
  pzhost::pzcommon::SetBaseThreadDestroyHook(nullptr);
  EXPECT_EQ(g_destroyed.load(), 1);
  EXPECT_TRUE(g_pointer_was_null.load());
  EXPECT_EQ(pzplugin::g_queue.load(), nullptr);
}

}  // namespace
}  // namespace pztest
