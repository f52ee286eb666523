#include "queue/pz_queue.h"

#include "platform/atomic_flag.h"

CPZQueue::CPZQueue(CoreReader core,
                   CPZQueueRequestTask::FinishHook on_task_finish)
    : core_(core), on_task_finish_(on_task_finish), store_(host_events_) {}

CPZQueue::~CPZQueue() { pzplatform::CloseEvent(wake_event_); }

void CPZQueue::Start(pzplatform::Env& env) {
  query_info_handle_ = CreateQueryInfo(this);
  wake_event_ = env.CreateManualResetEvent();
  // The worker thread's only work is to sleep on the event until shut-down;
  // without one it would either spin or never see the stop request.
  if (wake_event_ != nullptr) CreateBaseThread();
}

void CPZQueue::Stop() {
  m_nRunFlag = 0;
  pzplatform::SignalEvent(wake_event_);
  DestroyBaseThread();
  DrainPendingTasks();
  if (query_info_handle_ != 0) {
    DestroyQueryInfo(query_info_handle_);
    query_info_handle_ = 0;
  }
}

int CPZQueue::RequestQueue(const char* channel) {
  pzprotocol::SendRequestQueue(channel, on_task_finish_);
  return 0;
}

int CPZQueue::CancelQueue(const char* channel) {
  pzprotocol::SendCancelQueue(channel, on_task_finish_);
  return 0;
}

int CPZQueue::AckClient(const char* client) {
  pzprotocol::SendAckClient(client, on_task_finish_);
  return 0;
}

int CPZQueue::GetQueueCount() { return store_.GetEntryCount(); }

int CPZQueue::HandleEvent(uint32_t, uint32_t, uint32_t) { return 0; }

int32_t CPZQueue::OnQueryInfo(uint32_t, uint32_t, uint32_t event_code,
                              const char* text) {
  return pzprotocol::HandleQueryInfo(event_code, text, host_events_);
}

int CPZQueue::OnBaseThreadRun() {
  // Without an event there is nothing to sleep on; ending the thread keeps
  // it from spinning. Start starts no thread then anyway.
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
    if (pzplatform::LoadFlagAcquire(&task->m_bFinished) != 0) {
      delete task;
    } else {
      pending_tasks_[kept++] = task;
    }
  }
  pending_tasks_.resize(kept);
}

void CPZQueue::RemovePendingTask(CPZQueueRequestTask* task) {
  pzplatform::ScopedCriticalSection lock(m_pLock);
  for (auto it = pending_tasks_.begin(); it != pending_tasks_.end(); ++it) {
    if (*it == task) {
      pending_tasks_.erase(it);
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

void CPZQueue::HostEvents::Raise(uint32_t event_id, QueueRecord* record) {
  RNVFunction::NotifyEvent(owner_.core_(), event_id, record, nullptr, 1);
}

void CPZQueue::HostEvents::NotifyStoreEvent(uint32_t event_id,
                                            QueueRecord* record) {
  Raise(event_id, record);
}

void CPZQueue::HostEvents::RaiseStatus(QueueRecord* record) {
  Raise(QUEUE_EVENT_STATUS, record);
}

void CPZQueue::HostEvents::AddOrUpdateEntry(const std::string& client,
                                            const std::string& name,
                                            const std::string& group,
                                            const std::string& time) {
  owner_.store_.AddOrUpdateEntry(client, name, group, time);
}

void CPZQueue::HostEvents::RemoveEntry(const std::string& client) {
  owner_.store_.RemoveEntry(client);
}
