// CPZQueue: the plug-in's one service object.
//
// It is the IPZQueue that the host calls, the IEventHandler that the host's
// event manager holds, the query-info listener that WireHub calls with
// server pushes, and, through CPZBaseThread, the owner of a worker thread
// that sleeps from start-up until shut-down. It owns the waiting list.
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
// guards the pending-task list. The two are never held together.
#ifndef PZQUEUE_QUEUE_PZ_QUEUE_H_
#define PZQUEUE_QUEUE_PZ_QUEUE_H_

#include <cstdint>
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

class CPZQueue final : public IPZQueue,
                       public IAPP_interface::IEventHandler,
                       public PZCOMMON::CPZBaseThread,
                       public IIQueryInfoEvent {
 public:
  // Reads the host's core pointer; any thread. May return null.
  using CoreReader = IAPP_interface::IAppCore* (*)();

  // `core` is read for every host event; `on_task_finish` is handed to
  // every request task (null: finishing does nothing).
  CPZQueue(CoreReader core, CPZQueueRequestTask::FinishHook on_task_finish);
  // Releases the entries (raising no event), then the pending-task list's
  // storage. The caller has called Stop.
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
  void RemovePendingTask(CPZQueueRequestTask* task) PZ_EXCLUDES(m_pLock);

 private:
  // Raises the host events of the store and of status pushes, and applies
  // pushes to the store.
  class HostEvents final : public QueueStore::Notifier,
                           public pzprotocol::PushTarget {
   public:
    explicit HostEvents(CPZQueue& owner) : owner_(owner) {}

    void NotifyStoreEvent(uint32_t event_id, QueueRecord* record) override;
    void RaiseStatus(QueueRecord* record) override;
    void AddOrUpdateEntry(const std::string& client, const std::string& name,
                          const std::string& group,
                          const std::string& time) override;
    void RemoveEntry(const std::string& client) override;

   private:
    void Raise(uint32_t event_id, QueueRecord* record);

    CPZQueue& owner_;
  };

  void ReapFinishedTasks() PZ_EXCLUDES(m_pLock);
  void DrainPendingTasks() PZ_EXCLUDES(m_pLock);

  CoreReader const core_;
  CPZQueueRequestTask::FinishHook const on_task_finish_;
  HostEvents host_events_{*this};

  uint32_t query_info_handle_ = 0;  // 0 while no listener is registered
  std::vector<CPZQueueRequestTask*> pending_tasks_ PZ_GUARDED_BY(m_pLock);
  // Signalled only by Stop; null when it could not be created.
  pzplatform::EventHandle wake_event_ = nullptr;
  QueueStore store_;
};

#endif  // PZQUEUE_QUEUE_PZ_QUEUE_H_
