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

// A request task's finish hook: works on the object behind the queue
// pointer, when there is one.
void RemovePendingTask(pzprotocol::CPZQueueRequestTask* task) {
  if (pzqueue::CPZQueue* queue = g_queue.load(std::memory_order_acquire)) {
    queue->RemovePendingTask(task);
  }
}

}  // namespace

void StartQueueService(pzplatform::Env& env) {
  if (g_queue.load() != nullptr) return;
  // Fully constructed, its StoreLock included, before any other thread can
  // reach it; a failure here leaves nothing behind.
  auto created =
      std::make_unique<pzqueue::CPZQueue>(&CorePointer, &RemovePendingTask);
  pzqueue::CPZQueue* queue = created.release();
  g_queue.store(queue, std::memory_order_release);
  queue->Start(env);
}

void StopQueueService() {
  pzqueue::CPZQueue* queue = g_queue.load();
  if (queue == nullptr) return;
  queue->Stop();
  // Cleared before the object goes: a finishing task's hook reads the
  // pointer on any thread and must never reach a dying object.
  g_queue.store(nullptr, std::memory_order_release);
  delete queue;
}

int Startup(IAPP_interface::IAppCore* core, pzplatform::Env& env) {
  g_core.store(core, std::memory_order_release);
  StartQueueService(env);
  pzqueue::CPZQueue* queue = g_queue.load();
  // Registrations made with another core are withdrawn from it first, as a
  // shut-down would withdraw them.
  if (g_registrations.handler_core != nullptr &&
      g_registrations.handler_core != core) {
    if (IAPP_interface::IEventManager* manager =
            FindEventManager(g_registrations.handler_core)) {
      manager->RemoveHandler(queue);
    }
    g_registrations.handler_core = nullptr;
  }
  if (g_registrations.interface_core != nullptr &&
      g_registrations.interface_core != core) {
    g_registrations.interface_core->UnregisterInterface(g_cookie.load());
    g_registrations.interface_core = nullptr;
  }
  if (core == nullptr) return 0;
  // Then each registration that is not in place is made, none twice.
  if (g_registrations.interface_core == nullptr) {
    g_cookie.store(core->RegisterInterface(
        kInterfaceName, static_cast<void*>(static_cast<IPZQueue*>(queue))));
    g_registrations.interface_core = core;
  }
  if (g_registrations.handler_core == nullptr) {
    if (IAPP_interface::IEventManager* manager = FindEventManager(core)) {
      manager->AddHandler(kEventCategory, queue);
      g_registrations.handler_core = core;
    }
  }
  return 0;
}

int Shutdown() {
  pzqueue::CPZQueue* queue = g_queue.load();
  // Nothing runs, so nothing is registered: a shut-down without a start, or
  // a second one, calls nothing in the host.
  if (queue == nullptr) return 0;
  IAPP_interface::IEventHandler* handler = queue;
  // Withdraws exactly what is in place. Every registration was made with
  // the core pointer's core: a start with another core moved them.
  if (IAPP_interface::IAppCore* core = CorePointer()) {
    IAPP_interface::IEventManager* manager = FindEventManager(core);
    if (manager != nullptr && g_registrations.handler_core != nullptr) {
      manager->RemoveHandler(handler);
    }
    if (g_registrations.interface_core != nullptr) {
      core->UnregisterInterface(g_cookie.load());
    }
  }
  g_registrations = HostRegistrations{};
  StopQueueService();
  return 0;
}

}  // namespace pzplugin
