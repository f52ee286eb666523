// The plug-in's two exports, by their plain C names.
#include <type_traits>

#include "platform/env.h"
#include "platform/export.h"
#include "plugin/plugin.h"
#include "pzqueue/exports.h"

extern "C" PZ_EXPORT int Dll_Startup(IAPP_interface::IAppCore* core) {
  return pzplugin::Startup(core, pzplatform::Env::Default());
}

extern "C" PZ_EXPORT int Dll_Shutdown() { return pzplugin::Shutdown(); }

// The exports have the signatures that a host looks them up with.
static_assert(std::is_same_v<decltype(&Dll_Startup), DllStartupFunction>);
static_assert(std::is_same_v<decltype(&Dll_Shutdown), DllShutdownFunction>);
