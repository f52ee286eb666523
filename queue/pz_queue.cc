#include "queue/pz_queue.h"

#include <memory>

#include "plugin/module.h"
#include "protocol/request_task.h"

CPZQueue::CPZQueue() = default;

CPZQueue::~CPZQueue() { pzplatform::CloseEvent(wake_event_); }

int CPZQueue::GetQueueCount() { return store_.GetEntryCount(); }

int CPZQueue::HandleEvent(uint32_t, uint32_t, uint32_t) { return 0; }

int CPZQueue::OnBaseThreadRun() {
  // Without an event there is nothing to sleep on; ending the thread keeps
  // it from spinning. StartQueueService starts no thread then anyway.
  if (wake_event_ == nullptr) return -1;
  if (pzplatform::WaitForEvent(wake_event_) !=
      pzplatform::WaitResult::kSignalled) {
    return 0;
  }
  if (m_nRunFlag == 0) return -1;
  ReapFinishedTasks();
  return 0;
}

void CPZQueue::ReapFinishedTasks() {
  pzplatform::ScopedCriticalSection lock(m_pLock);
  size_t kept = 0;
  for (CPZQueueRequestTask* task : pending_tasks_) {
    if (__atomic_load_n(&task->m_bFinished, __ATOMIC_ACQUIRE) != 0) {
      delete task;
    } else {
      pending_tasks_[kept++] = task;
    }
  }
  pending_tasks_.resize(kept);
}

void CPZQueue::RemovePendingTask(CPZQueueRequestTask* task) {
  CPZQueue* service = pzmodule::g_service.load(std::memory_order_acquire);
  if (service == nullptr) return;
  pzplatform::ScopedCriticalSection lock(service->m_pLock);
  auto& tasks = service->pending_tasks_;
  for (auto it = tasks.begin(); it != tasks.end(); ++it) {
    if (*it == task) {
      tasks.erase(it);
      return;
    }
  }
}

void CPZQueue::DrainPendingTasks() {
  std::vector<CPZQueueRequestTask*> taken;
  {
    pzplatform::ScopedCriticalSection lock(m_pLock);
    taken.swap(pending_tasks_);
  }
  // Joined outside the lock: a finishing task may need it.
  for (CPZQueueRequestTask* task : taken) {
    task->JoinExecute();
    delete task;
  }
}

void StartQueueService() {
  if (pzmodule::g_service.load() != nullptr) return;
  // Fully constructed, its StoreLock included, before any other thread can
  // reach it; a failure here leaves nothing behind.
  auto created = std::make_unique<CPZQueue>();
  CPZQueue* service = created.release();
  pzmodule::g_service.store(service, std::memory_order_release);
  service->query_info_handle_ = CreateQueryInfo(service);
  service->wake_event_ = pzplatform::CreateManualResetEvent();
  // The worker thread's only work is to sleep on the event until shut-down;
  // without one it would either spin or never see the stop request.
  if (service->wake_event_ != nullptr) service->CreateBaseThread();
}

void StopQueueService() {
  CPZQueue* service = pzmodule::g_service.load();
  if (service == nullptr) return;
  service->m_nRunFlag = 0;
  pzplatform::SignalEvent(service->wake_event_);
  service->DestroyBaseThread();
  service->DrainPendingTasks();
  if (service->query_info_handle_ != 0) {
    DestroyQueryInfo(service->query_info_handle_);
    service->query_info_handle_ = 0;
  }
  delete service;
  pzmodule::g_service.store(nullptr, std::memory_order_release);
}
