// The plug-in's three module-wide values, one of each per loaded library,
// and the record of what is registered with the host.
//
// The core pointer and the registration cookie are written only by
// Dll_Startup; the queue pointer only by StartQueueService and
// StopQueueService. All three are atomic because other threads read them:
// the core pointer on every host event, the queue pointer from the task
// library's threads.
#ifndef PZQUEUE_PLUGIN_MODULE_H_
#define PZQUEUE_PLUGIN_MODULE_H_

#include <atomic>
#include <cstdint>

#include "hostapi/app_core.h"

namespace pzqueue {
class CPZQueue;
}

namespace pzplugin {

// The core that Dll_Startup was given; null until then.
extern std::atomic<IAPP_interface::IAppCore*> g_core;
// The one queue object; null while none exists.
extern std::atomic<pzqueue::CPZQueue*> g_queue;
// The cookie of the "pzqueue_interface" registration.
extern std::atomic<uint32_t> g_cookie;

// What is registered with the host, and with which core: null where nothing
// is. Read and written only by Dll_Startup and Dll_Shutdown, on the host
// thread that runs them.
struct HostRegistrations {
  // "pzqueue_interface", under g_cookie.
  IAPP_interface::IAppCore* interface_core = nullptr;
  // The queue object's handler, added to that core's event manager.
  IAPP_interface::IAppCore* handler_core = nullptr;
};
extern HostRegistrations g_registrations;

inline IAPP_interface::IAppCore* CorePointer() {
  return g_core.load(std::memory_order_acquire);
}

}  // namespace pzplugin

#endif  // PZQUEUE_PLUGIN_MODULE_H_
