// CPZQueue: the plug-in's one service object.
//
// It is the IPZQueue that the host calls, the IEventHandler that the host's
// event manager holds, the query-info listener that WireHub calls with
// server pushes, and, through CPZBaseThread, the owner of a worker thread
// that sleeps from start-up until shut-down. It owns the waiting list.
//
// Lifetime: created by StartQueueService and destroyed by StopQueueService,
// only as a CPZQueue (no base has a virtual destructor).
//
// Threads: IPZQueue and HandleEvent on any host thread; OnQueryInfo on
// WireHub's delivery threads; OnBaseThreadRun on the worker thread.
// Locks: StoreLock (inside the store) and the thread base's lock, which
// guards the pending-task list. The two are never held together.
#ifndef PZQUEUE_QUEUE_PZ_QUEUE_H_
#define PZQUEUE_QUEUE_PZ_QUEUE_H_

#include <cstdint>
#include <vector>

#include "hostapi/app_core.h"
#include "hostapi/pzcommon.h"
#include "hostapi/wirehub.h"
#include "platform/event.h"
#include "platform/thread_annotations.h"
#include "pzqueue/pz_queue_interface.h"
#include "queue/queue_store.h"

class CPZQueueRequestTask;

namespace pzxml {
class Element;
}

class CPZQueue final : public IPZQueue,
                       public IAPP_interface::IEventHandler,
                       public PZCOMMON::CPZBaseThread,
                       public IIQueryInfoEvent {
 public:
  CPZQueue();
  // Releases the entries (raising no event), then the pending-task list's
  // storage. The caller has stopped the thread and removed the listener.
  ~CPZQueue();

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

  // Removes `task` from the pending-task list of the service object, if
  // there is one and the task is in it; does not destroy the task.
  static void RemovePendingTask(CPZQueueRequestTask* task);

  // Creates the service object, registers its listener, creates its
  // wake-up event and starts its worker thread. Does nothing when the
  // service object exists. On failure to construct it, the error leaves
  // with no object left behind.
  friend void StartQueueService();
  // Stops the worker thread, drains the pending-task list, removes the
  // listener and destroys the service object. Does nothing without one.
  friend void StopQueueService();

 private:
  void ProcessQueuePush(const pzxml::Element& pz);
  void ReapFinishedTasks() PZ_EXCLUDES(m_pLock);
  void DrainPendingTasks() PZ_EXCLUDES(m_pLock);

  uint32_t query_info_handle_ = 0;  // 0 while no listener is registered
  std::vector<CPZQueueRequestTask*> pending_tasks_ PZ_GUARDED_BY(m_pLock);
  // Signalled only by StopQueueService; null when it could not be created.
  pzplatform::EventHandle wake_event_ = nullptr;
  QueueStore store_;
};

void StartQueueService();
void StopQueueService();

#endif  // PZQUEUE_QUEUE_PZ_QUEUE_H_
