// The host side of the PZCommon stand-in: what a host installs and sets to
// watch and steer the plug-in. The plug-in never sees this header.
#ifndef PZQUEUE_HOST_PZCOMMON_PZCOMMON_CONTROL_H_
#define PZQUEUE_HOST_PZCOMMON_PZCOMMON_CONTROL_H_

#include <cstdint>

#include "host/host_call.h"
#include "hostapi/pzcommon.h"
#include "platform/env.h"

namespace pzhost::pzcommon {

// Receives every RNVFunction::NotifyEvent call, on the thread that made it
// and during that call: the payload is valid only until it returns.
class EventSink {
 public:
  virtual int OnNotifyEvent(IAPP_interface::IAppCore* core, uint32_t event_id,
                            void* payload, void* extra, int flag) = 0;

 protected:
  ~EventSink() = default;
};

// Installs the sink for host events; null removes it. Returns the previous
// one. NotifyEvent returns the sink's result, or 0 without a sink.
PZCOMMON_API EventSink* SetEventSink(EventSink* sink);

// Installs the observer of host calls (CreateBaseThread, DestroyBaseThread,
// GetRNVMode); null removes it.
PZCOMMON_API void SetHostCallObserver(pzhost::HostCallObserver* observer);

// The value that RNVFunction::GetRNVMode returns from now on (0 at first).
PZCOMMON_API void SetRNVMode(ERNVMODE mode);

// A function that each worker thread calls once it has left
// OnBaseThreadRun for good, just before it ends; null removes it. Lets a
// test see that DestroyBaseThread waits for the thread.
PZCOMMON_API void SetBaseThreadExitHook(void (*hook)());

// Makes the next CPZCommonIQTask::ExecuteTaskAsync, on any thread, throw
// std::bad_alloc where it copies the request, as a failed allocation there
// would: nothing is sent and the task may execute later. Later calls
// succeed.
PZCOMMON_API void FailNextExecuteTaskAsync();

// A function that the CPZBaseThread destructor calls first, on the
// destroying thread; null removes it. Lets a test see what the owner has
// done before it destroys the object.
PZCOMMON_API void SetBaseThreadDestroyHook(void (*hook)());

// The Env through which CreateBaseThread starts its thread; null (the
// default) is pzplatform::Env::Default(). `env` must outlive its use.
PZCOMMON_API void SetEnv(pzplatform::Env* env);

// The number of CPZCommonIQTask objects that exist now.
PZCOMMON_API int LiveTaskCount();

// The number of worker threads started by CreateBaseThread and not yet
// joined by DestroyBaseThread.
PZCOMMON_API int LiveBaseThreadCount();

// The processor time used so far by the most recently started worker thread
// that is still live, in nanoseconds; -1 when there is none.
PZCOMMON_API int64_t NewestBaseThreadCpuNanoseconds();

}  // namespace pzhost::pzcommon

#endif  // PZQUEUE_HOST_PZCOMMON_PZCOMMON_CONTROL_H_
