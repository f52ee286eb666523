// CPZQueueRequestTask: the IQ task that carries one outbound queue request,
// and the three requests.
//
// A request builds one task on its own stack, executes it once and destroys
// it before returning; the reply, if any, reaches the inherited OnTaskEvent
// and is otherwise ignored.
#ifndef PZQUEUE_PROTOCOL_REQUEST_TASK_H_
#define PZQUEUE_PROTOCOL_REQUEST_TASK_H_

#include "hostapi/pzcommon.h"

namespace pzprotocol {

class CPZQueueRequestTask final : public CPZCommonIQTask {
 public:
  // Called from OnTaskFinish with the finishing task, on whatever thread
  // finishes it. Takes the task out of its owner's pending-task list.
  using FinishHook = void (*)(CPZQueueRequestTask* task);

  // `on_finish` may be null: then finishing does nothing.
  explicit CPZQueueRequestTask(FinishHook on_finish) : on_finish_(on_finish) {}

  // Calls the finish hook with this task. Returns 0. Takes no lock of its
  // own.
  int OnTaskFinish() override;

 private:
  FinishHook const on_finish_;
};

// Asks to join the queue of `channel` (null or empty: no channel is named).
void SendRequestQueue(const char* channel,
                      CPZQueueRequestTask::FinishHook on_finish);
// Withdraws from the queue of `channel`.
void SendCancelQueue(const char* channel,
                     CPZQueueRequestTask::FinishHook on_finish);
// Acknowledges `client`; a null client sends nothing.
void SendAckClient(const char* client,
                   CPZQueueRequestTask::FinishHook on_finish);

}  // namespace pzprotocol

#endif  // PZQUEUE_PROTOCOL_REQUEST_TASK_H_
