// The plug-in's entry points: start-up and shut-down.
//
// Start-up takes, in order: the service object, its query-info listener,
// its wake-up event and worker thread, the "pzqueue_interface"
// registration, the event-manager subscription. Shut-down gives them back
// in reverse, draining the pending-task list between the worker thread and
// the listener.
#include "hostapi/app_core.h"
#include "platform/export.h"
#include "platform/wide_text.h"
#include "plugin/module.h"
#include "queue/pz_queue.h"

namespace {

constexpr pzplatform::WideChar kInterfaceName[] = PZ_WIDE("pzqueue_interface");
constexpr pzplatform::WideChar kEventManagerName[] = PZ_WIDE("core_eventmagr");
constexpr int kEventCategory = 3;

// The event manager, looked up afresh each time and never kept.
IAPP_interface::IEventManager* FindEventManager(
    IAPP_interface::IAppCore* core) {
  void* found = nullptr;
  if (core->GetInterface(kEventManagerName, &found) != 0) return nullptr;
  return static_cast<IAPP_interface::IEventManager*>(found);
}

}  // namespace

extern "C" PZ_EXPORT int Dll_Startup(IAPP_interface::IAppCore* core) {
  // A second start while the service runs changes nothing: registering the
  // same object again would leave a registration that the one shut-down
  // does not withdraw.
  if (pzmodule::g_service.load() != nullptr) return 0;
  pzmodule::g_core.store(core, std::memory_order_release);
  StartQueueService();
  CPZQueue* service = pzmodule::g_service.load();
  if (core == nullptr) return 0;
  pzmodule::g_cookie.store(core->RegisterInterface(
      kInterfaceName, static_cast<void*>(static_cast<IPZQueue*>(service))));
  if (IAPP_interface::IEventManager* manager = FindEventManager(core)) {
    manager->AddHandler(kEventCategory, service);
  }
  return 0;
}

extern "C" PZ_EXPORT int Dll_Shutdown() {
  CPZQueue* service = pzmodule::g_service.load();
  // Nothing runs, so nothing is registered: a shut-down without a start, or
  // a second one, calls nothing in the host.
  if (service == nullptr) return 0;
  IAPP_interface::IEventHandler* handler = service;
  if (IAPP_interface::IAppCore* core = pzmodule::CorePointer()) {
    if (IAPP_interface::IEventManager* manager = FindEventManager(core)) {
      manager->RemoveHandler(handler);
    }
    core->UnregisterInterface(pzmodule::g_cookie.load());
  }
  StopQueueService();
  return 0;
}
