// The plug-in as the tests build it: the shipping plug-in's start-up and
// shut-down behind the same two exports, and a third export through which a
// test program gives the Env that the platform calls which can fail go
// through. Only test programs load this library.
#include <atomic>

#include "platform/env.h"
#include "platform/export.h"
#include "plugin/plugin.h"
#include "pzqueue/exports.h"

namespace {

// Null: the operating system's. Set by the test program between runs.
std::atomic<pzplatform::Env*> g_env{nullptr};

}  // namespace

extern "C" PZ_EXPORT void PzTest_SetEnv(pzplatform::Env* env) {
  g_env.store(env);
}

extern "C" PZ_EXPORT int Dll_Startup(IAPP_interface::IAppCore* core) {
  pzplatform::Env* env = g_env.load();
  return pzplugin::Startup(core,
                           env != nullptr ? *env : pzplatform::Env::Default());
}

extern "C" PZ_EXPORT int Dll_Shutdown() { return pzplugin::Shutdown(); }
