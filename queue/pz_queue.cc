#include "queue/pz_queue.h"

#include <utility>

#include "platform/atomic_flag.h"

namespace pzqueue {
namespace {

// A kept push buffer is freed instead when it holds more than this: enough
// for the copies and item list of a push of several hundred items, so a
// stream of ordinary pushes reuses one buffer, while a single huge push
// leaves none of its storage behind.
constexpr size_t kKeptPushBytes = size_t{64} << 10;

}  // namespace

CPZQueue::CPZQueue(CoreReader core,
                   pzprotocol::CPZQueueRequestTask::FinishHook on_task_finish)
    : core_(core), on_task_finish_(on_task_finish), store_(host_events_) {}

CPZQueue::~CPZQueue() {
  delete spare_push_buffer_.exchange(nullptr);
  pzplatform::CloseEvent(wake_event_);
}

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
  using Kind = pzprotocol::QueuePush::Kind;
  // On an exception the buffer is freed, not kept: the next push makes one.
  std::unique_ptr<PushBuffer> buffer = TakePushBuffer();
  const Kind kind = buffer->push.Parse(event_code, text);
  if (kind == Kind::kStatus || kind == Kind::kItems) ProcessQueuePush(*buffer);
  GiveBackPushBuffer(std::move(buffer));
  return kind == Kind::kRejected ? -1 : 0;
}

void CPZQueue::ProcessQueuePush(PushBuffer& buffer) {
  const pzprotocol::QueuePush& push = buffer.push;
  if (push.kind() == pzprotocol::QueuePush::Kind::kStatus) {
    // The mode is read afresh, and only for the one push that needs it.
    const ERNVMODE mode =
        push.StatusNeedsMode() ? RNVFunction::GetRNVMode() : 0;
    QueueRecord status = push.StatusRecord(mode);
    RaiseEvent(QUEUE_EVENT_STATUS, &status);
    return;
  }
  // Each item's values are assigned over the previous item's, so the
  // copies' storage is allocated once, not once per item.
  for (const pzprotocol::PushItem& item : push.items()) {
    buffer.client.assign(item.client);
    if (item.change == pzprotocol::PushItem::Change::kAddOrUpdate) {
      buffer.name.assign(item.name);
      buffer.group.assign(item.group);
      buffer.time.assign(item.time);
      store_.AddOrUpdateEntry(buffer.client, buffer.name, buffer.group,
                              buffer.time);
    } else {
      store_.RemoveEntry(buffer.client);
    }
  }
}

size_t CPZQueue::PushBuffer::KeptBytes() const {
  return push.KeptBytes() + client.capacity() + name.capacity() +
         group.capacity() + time.capacity();
}

std::unique_ptr<CPZQueue::PushBuffer> CPZQueue::TakePushBuffer() {
  if (PushBuffer* kept = spare_push_buffer_.exchange(nullptr)) {
    return std::unique_ptr<PushBuffer>(kept);
  }
  return std::make_unique<PushBuffer>();
}

void CPZQueue::GiveBackPushBuffer(std::unique_ptr<PushBuffer> buffer) {
  buffer->push.Clear();  // nothing of the tree outlives the push
  if (buffer->KeptBytes() > kKeptPushBytes) return;
  delete spare_push_buffer_.exchange(buffer.release());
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
  for (pzprotocol::CPZQueueRequestTask* task : pending_tasks_) {
    if (pzplatform::LoadFlagAcquire(&task->m_bFinished) != 0) {
      delete task;
    } else {
      pending_tasks_[kept++] = task;
    }
  }
  pending_tasks_.resize(kept);
}

void CPZQueue::RemovePendingTask(pzprotocol::CPZQueueRequestTask* task) {
  pzplatform::ScopedCriticalSection lock(m_pLock);
  for (auto it = pending_tasks_.begin(); it != pending_tasks_.end(); ++it) {
    if (*it == task) {
      pending_tasks_.erase(it);
      return;
    }
  }
}

void CPZQueue::DrainPendingTasks() {
  std::vector<pzprotocol::CPZQueueRequestTask*> taken;
  {
    pzplatform::ScopedCriticalSection lock(m_pLock);
    taken.swap(pending_tasks_);
  }
  // Joined outside the lock: a finishing task may need it.
  for (pzprotocol::CPZQueueRequestTask* task : taken) {
    task->JoinExecute();
    delete task;
  }
}

void CPZQueue::RaiseEvent(uint32_t event_id, QueueRecord* record) {
  RNVFunction::NotifyEvent(core_(), event_id, record, nullptr, 1);
}

void CPZQueue::HostEvents::NotifyStoreEvent(uint32_t event_id,
                                            QueueRecord* record) {
  owner_.RaiseEvent(event_id, record);
}

}  // namespace pzqueue
