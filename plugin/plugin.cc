#include "plugin/plugin.h"

#include <memory>

#include "platform/wide_text.h"
#include "plugin/module.h"
#include "queue/pz_queue.h"

namespace pzplugin {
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

// A request task's finish hook: works on the object behind the service
// pointer, when there is one.
void RemovePendingTask(CPZQueueRequestTask* task) {
  if (CPZQueue* service = g_service.load(std::memory_order_acquire)) {
    service->RemovePendingTask(task);
  }
}

}  // namespace

void StartQueueService(pzplatform::Env& env) {
  if (g_service.load() != nullptr) return;
  // Fully constructed, its StoreLock included, before any other thread can
  // reach it; a failure here leaves nothing behind.
  auto created = std::make_unique<CPZQueue>(&CorePointer, &RemovePendingTask);
  CPZQueue* service = created.release();
  g_service.store(service, std::memory_order_release);
  service->Start(env);
}

void StopQueueService() {
  CPZQueue* service = g_service.load();
  if (service == nullptr) return;
  service->Stop();
  delete service;
  g_service.store(nullptr, std::memory_order_release);
}

int Startup(IAPP_interface::IAppCore* core, pzplatform::Env& env) {
  // A second start while the service runs changes nothing: registering the
  // same object again would leave a registration that the one shut-down
  // does not withdraw.
  if (g_service.load() != nullptr) return 0;
  g_core.store(core, std::memory_order_release);
  StartQueueService(env);
  CPZQueue* service = g_service.load();
  if (core == nullptr) return 0;
  g_cookie.store(core->RegisterInterface(
      kInterfaceName, static_cast<void*>(static_cast<IPZQueue*>(service))));
  if (IAPP_interface::IEventManager* manager = FindEventManager(core)) {
    manager->AddHandler(kEventCategory, service);
  }
  return 0;
}

int Shutdown() {
  CPZQueue* service = g_service.load();
  // Nothing runs, so nothing is registered: a shut-down without a start, or
  // a second one, calls nothing in the host.
  if (service == nullptr) return 0;
  IAPP_interface::IEventHandler* handler = service;
  if (IAPP_interface::IAppCore* core = CorePointer()) {
    if (IAPP_interface::IEventManager* manager = FindEventManager(core)) {
      manager->RemoveHandler(handler);
    }
    core->UnregisterInterface(g_cookie.load());
  }
  StopQueueService();
  return 0;
}

}  // namespace pzplugin
