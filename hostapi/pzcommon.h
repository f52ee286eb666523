// PZCommon, a library of the host: the event and mode functions, the IQ task
// base class and the worker-thread base class, as the plug-in uses them.
//
// The classes have no virtual destructor; an object is destroyed only
// through its most derived class.
#ifndef PZQUEUE_HOSTAPI_PZCOMMON_H_
#define PZQUEUE_HOSTAPI_PZCOMMON_H_

#include <cstdint>
#include <map>
#include <string>

#include "hostapi/app_core.h"
#include "platform/critical_section.h"
#include "platform/export.h"
#include "platform/thread.h"

#if defined(PZCOMMON_BUILDING)
#define PZCOMMON_API PZ_EXPORT
#else
#define PZCOMMON_API PZ_IMPORT
#endif

// The named values of a request, in key order.
using ParamMap = std::map<std::string, std::string>;

// The host's mode. The plug-in only tells zero from any other value.
using ERNVMODE = int;

namespace RNVFunction {

// Hands a host event to the host's listeners on the calling thread. The
// payload belongs to the caller and is valid only during the call.
PZCOMMON_API int NotifyEvent(IAPP_interface::IAppCore* core, uint32_t event_id,
                             void* payload, void* extra, int flag);

// The host's current mode. Any thread.
PZCOMMON_API ERNVMODE GetRNVMode();

}  // namespace RNVFunction

// Hands task events to a task.
class IPZIQTaskEventCallback {
 public:
  virtual int OnTaskEvent(unsigned int code, void* first, void* second) = 0;

 protected:
  ~IPZIQTaskEventCallback() = default;
};

struct PZCommonTaskState;

// One IQ request over the host's connection.
//
// ExecuteTaskAsync copies what it needs, sends the request and returns
// without waiting. When the reply comes, or the request could not be sent,
// the completion flag is set; that is all the library does to the task on
// its own threads. JoinExecute waits for the flag and then, on the calling
// thread, hands the reply to OnTaskEvent (code kTaskEventResult or
// kTaskEventError, `first` the reply's XML text) and calls OnTaskFinish. So
// no call of the library reaches a task that its owner is destroying, and a
// task destroyed without JoinExecute never hears of its reply.
class PZCOMMON_API CPZCommonIQTask : public IPZIQTaskEventCallback {
 public:
  static constexpr unsigned int kTaskEventResult = 1;
  static constexpr unsigned int kTaskEventError = 2;

  CPZCommonIQTask();
  ~CPZCommonIQTask();

  CPZCommonIQTask(const CPZCommonIQTask&) = delete;
  CPZCommonIQTask& operator=(const CPZCommonIQTask&) = delete;

  // Slot 1.
  int OnTaskEvent(unsigned int code, void* first, void* second) override;
  // Slot 2. Called once, from the first JoinExecute, after the flag is set.
  virtual int OnTaskFinish();

  // Sends one IQ of `type` ("get" or "set") in namespace `xmlns`. Returns 0
  // when the request was handed to the connection, -1 when it was not (the
  // task is then complete at once). A task executes at most once.
  int ExecuteTaskAsync(const char* type, const char* xmlns, ParamMap& params,
                       ParamMap& extra);

  // Waits until the task's execution has ended. Returns 0.
  int JoinExecute();

  // Non-zero once the task's execution has ended. Written by the library;
  // read with an atomic load.
  unsigned char m_bFinished;

 private:
  PZCommonTaskState* state_;
};

namespace PZCOMMON {

// Owns one worker thread that calls OnBaseThreadRun again and again until it
// returns -1.
class PZCOMMON_API CPZBaseThread {
 public:
  CPZBaseThread();
  ~CPZBaseThread();

  CPZBaseThread(const CPZBaseThread&) = delete;
  CPZBaseThread& operator=(const CPZBaseThread&) = delete;

  // Slot 1: the worker's step. 0 to be called again, -1 to end the thread.
  virtual int OnBaseThreadRun() = 0;
  // Slot 2: the library's own.
  virtual int OnBaseThreadDestroy();

  // Starts the worker thread. Returns 0, or -1 when it cannot be started.
  // Sets the run flag non-zero first.
  int CreateBaseThread();

  // Ends the worker thread: returns only when the thread has left
  // OnBaseThreadRun for good (the caller first makes the step return -1).
  // Does nothing when no thread runs.
  int DestroyBaseThread();

  // Non-zero: keep running. The derived class sets it to zero to ask for a
  // stop and never sets it to non-zero.
  int32_t m_nRunFlag;

  // The base's lock, usable from construction to destruction.
  pzplatform::CriticalSection* m_pLock;

 private:
  static void ThreadMain(void* self);

  pzplatform::CriticalSection lock_;
  pzplatform::ThreadHandle thread_;
};

}  // namespace PZCOMMON

#endif  // PZQUEUE_HOSTAPI_PZCOMMON_H_
