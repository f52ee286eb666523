// CPZQueueRequestTask: the IQ task that carries one outbound queue request.
//
// A request operation builds one on its own stack, executes it once and
// destroys it before returning; the reply, if any, reaches the inherited
// OnTaskEvent and is otherwise ignored.
#ifndef PZQUEUE_PROTOCOL_REQUEST_TASK_H_
#define PZQUEUE_PROTOCOL_REQUEST_TASK_H_

#include "hostapi/pzcommon.h"

class CPZQueueRequestTask final : public CPZCommonIQTask {
 public:
  CPZQueueRequestTask() = default;

  // Takes this task out of the service object's pending-task list, when it
  // is there. Returns 0. Any thread; takes no lock of its own.
  int OnTaskFinish() override;
};

#endif  // PZQUEUE_PROTOCOL_REQUEST_TASK_H_
