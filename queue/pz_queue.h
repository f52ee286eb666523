// CPZQueue: the plug-in's one queue object.
//
// It is the IPZQueue that the host calls, the IEventHandler that the host's
// event manager holds, the query-info listener that WireHub calls with
// server pushes, and, through CPZBaseThread, the owner of a worker thread
// that sleeps from start-up until shut-down. It owns the waiting list and
// applies to it what push handling reads from a push.
//
// What it needs of the module that holds it is given at construction: how
// to read the host's core (for every host event) and what a finishing
// request task calls. It reads no module-wide value itself.
//
// Lifetime: created and destroyed by the module, only as a CPZQueue (no
// base has a virtual destructor); Start after construction, Stop before
// destruction.
//
// Threads: IPZQueue and HandleEvent on any host thread; OnQueryInfo on
// WireHub's delivery threads; OnBaseThreadRun on the worker thread; Start
// and Stop on the thread that starts and stops the plug-in.
// Locks: StoreLock (inside the store) and the thread base's lock, which
// guards the pending-task list. The two are never held together. The kept
// push buffer is handed over by atomic exchange, not under a lock.
#ifndef PZQUEUE_QUEUE_PZ_QUEUE_H_
#define PZQUEUE_QUEUE_PZ_QUEUE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hostapi/app_core.h"
#include "hostapi/pzcommon.h"
#include "hostapi/wirehub.h"
#include "platform/env.h"
#include "platform/event.h"
#include "platform/thread_annotations.h"
#include "protocol/push_handler.h"
#include "protocol/request_task.h"
#include "pzqueue/pz_queue_interface.h"
#include "queue/queue_store.h"

namespace pzqueue {

class CPZQueue final : public IPZQueue,
                       public IAPP_interface::IEventHandler,
                       public PZCOMMON::CPZBaseThread,
                       public IIQueryInfoEvent {
 public:
  // Reads the host's core pointer; any thread. May return null.
  using CoreReader = IAPP_interface::IAppCore* (*)();

  // `core` is read for every host event; `on_task_finish` is handed to
  // every request task (null: finishing does nothing).
  CPZQueue(CoreReader core,
           pzprotocol::CPZQueueRequestTask::FinishHook on_task_finish);
  // Releases the entries (raising no event), then the pending-task list's
  // storage and the kept push buffer. The caller has called Stop.
  ~CPZQueue();

  // Registers the listener with WireHub, creates the wake-up event through
  // `env` and starts the worker thread. Pushes can arrive from here on.
  // Failures are not reported: without a listener no push arrives; without
  // an event no worker is started, since it could neither sleep nor see the
  // stop request.
  void Start(pzplatform::Env& env);
  // Stops the worker thread, drains the pending-task list and removes the
  // listener. Once it returns, no thread of the plug-in's and no WireHub
  // call reaches the object.
  void Stop();

  // IPZQueue.
  int RequestQueue(const char* channel) override;
  int CancelQueue(const char* channel) override;
  int AckClient(const char* client) override;
  int GetQueueCount() override;

  // IEventHandler: ignores its arguments and returns 0.
  int HandleEvent(uint32_t first, uint32_t second, uint32_t third) override;

  // CPZBaseThread: sleeps on the wake-up event; ends once the run flag is 0.
  int OnBaseThreadRun() override;

  // IIQueryInfoEvent: handles event code 25, the text of one stanza.
  // Returns 0 for other codes and for a queue push, -1 for a text that is
  // not a queue push.
  int32_t OnQueryInfo(uint32_t first, uint32_t second, uint32_t event_code,
                      const char* text) override;

  // Removes `task` from the pending-task list, if it is there; does not
  // destroy the task. Any thread.
  void RemovePendingTask(pzprotocol::CPZQueueRequestTask* task)
      PZ_EXCLUDES(m_pLock);

 private:
  // Raises the store's host events.
  class HostEvents final : public QueueStore::Notifier {
   public:
    explicit HostEvents(CPZQueue& owner) : owner_(owner) {}

    void NotifyStoreEvent(uint32_t event_id, QueueRecord* record) override;

   private:
    CPZQueue& owner_;
  };

  // What one push needs while it is applied: the push as read, and the
  // copies of an item's values that the store is given. One buffer is kept
  // from push to push, so that their storage is reused, not allocated anew.
  struct PushBuffer {
    pzprotocol::QueuePush push;
    std::string client;
    std::string name;
    std::string group;
    std::string time;

    size_t KeptBytes() const;
  };

  // The kept buffer when it is free, else a new one. Any thread.
  std::unique_ptr<PushBuffer> TakePushBuffer();
  // Clears `buffer` and keeps it when no other is kept and it is not
  // larger than a large push needs; frees it otherwise. Any thread.
  void GiveBackPushBuffer(std::unique_ptr<PushBuffer> buffer);

  // Applies a push of kind kStatus or kItems: raises the status event with
  // no lock held, or applies each item in document order, each change with
  // its event under StoreLock.
  void ProcessQueuePush(PushBuffer& buffer);
  void RaiseEvent(uint32_t event_id, QueueRecord* record);

  void ReapFinishedTasks() PZ_EXCLUDES(m_pLock);
  void DrainPendingTasks() PZ_EXCLUDES(m_pLock);

  CoreReader const core_;
  pzprotocol::CPZQueueRequestTask::FinishHook const on_task_finish_;
  HostEvents host_events_{*this};

  uint32_t query_info_handle_ = 0;  // 0 while no listener is registered
  std::vector<pzprotocol::CPZQueueRequestTask*> pending_tasks_
      PZ_GUARDED_BY(m_pLock);
  // Signalled only by Stop; null when it could not be created.
  pzplatform::EventHandle wake_event_ = nullptr;
  QueueStore store_;
  // Taken and given back by single exchanges, so that pushes on several
  // delivery threads at once, or a push made from inside an event handler
  // of another, each use a buffer of their own. Null when none is kept.
  std::atomic<PushBuffer*> spare_push_buffer_{nullptr};
};

}  // namespace pzqueue

#endif  // PZQUEUE_QUEUE_PZ_QUEUE_H_
