// The PZCommon stand-in: host events and mode, the IQ task, and the
// worker-thread base.
#include "hostapi/pzcommon.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "host/pzcommon/pzcommon_control.h"
#include "host/wirehub/wirehub_control.h"
#include "platform/atomic_flag.h"
#include "platform/env.h"
#include "platform/thread.h"

namespace {

std::atomic<pzhost::pzcommon::EventSink*> g_event_sink{nullptr};
std::atomic<pzhost::HostCallObserver*> g_observer{nullptr};
std::atomic<ERNVMODE> g_mode{0};
std::atomic<void (*)()> g_exit_hook{nullptr};
std::atomic<pzplatform::Env*> g_env{nullptr};  // null: Env::Default()
std::atomic<void (*)()> g_destroy_hook{nullptr};
std::atomic<int> g_live_tasks{0};
std::atomic<bool> g_fail_next_execute{false};

void Report(const pzhost::HostCall& call) {
  if (pzhost::HostCallObserver* observer = g_observer.load()) {
    observer->OnHostCall(call);
  }
}

// The worker threads that CreateBaseThread started and DestroyBaseThread has
// not yet joined, oldest first.
std::mutex g_threads_mutex;
std::vector<pzplatform::ThreadHandle>& LiveThreads() {
  static auto* threads = new std::vector<pzplatform::ThreadHandle>;
  return *threads;
}

}  // namespace

namespace RNVFunction {

int NotifyEvent(IAPP_interface::IAppCore* core, uint32_t event_id,
                void* payload, void* extra, int flag) {
  pzhost::pzcommon::EventSink* sink = g_event_sink.load();
  if (sink == nullptr) return 0;
  return sink->OnNotifyEvent(core, event_id, payload, extra, flag);
}

ERNVMODE GetRNVMode() {
  ERNVMODE mode = g_mode.load();
  Report({"GetRNVMode", {{"mode", int64_t{mode}}}});
  return mode;
}

}  // namespace RNVFunction

// ---------------------------------------------------------------------------
// CPZCommonIQTask

// Links a task to the reply of its request. WireHub holds it until the reply
// comes or the task gives it up, and the task may die first.
//
// The reply thread never calls into the task: a call there could be in
// flight while the owner destroys the task, and no destructor of a base
// class can wait for it in time (the derived part, and the object's vtable
// pointer, are gone before the base destructor's body runs). The reply
// thread only stores the reply and sets the completion flag, a member of
// the base that Detach protects. The callbacks run on the owner's thread,
// inside JoinExecute, where the owner keeps the object alive.
class TaskLink : public pzhost::wirehub::ReplyHandler {
 public:
  explicit TaskLink(CPZCommonIQTask* task) : task_(task) {}

  void OnReply(bool is_error, const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) return;
    has_reply_ = true;
    reply_is_error_ = is_error;
    reply_text_ = text;
    FinishLocked();
  }

  // The request was not sent, or was given up: the execution has ended.
  void MarkFinished() {
    std::lock_guard<std::mutex> lock(mutex_);
    FinishLocked();
  }

  // Waits until the execution has ended, then hands the reply, if one came,
  // to the task on the calling thread: OnTaskEvent, then OnTaskFinish. Each
  // is called at most once over the task's life.
  void JoinAndDeliver() {
    bool has_reply, is_error, first_join;
    std::string text;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return finished_; });
      first_join = !delivered_;
      delivered_ = true;
      has_reply = has_reply_;
      is_error = reply_is_error_;
      text.swap(reply_text_);
    }
    if (!first_join) return;
    CPZCommonIQTask* task = task_;  // the caller is the owner: still alive
    if (has_reply) {
      task->OnTaskEvent(is_error ? CPZCommonIQTask::kTaskEventError
                                 : CPZCommonIQTask::kTaskEventResult,
                        const_cast<char*>(text.c_str()), nullptr);
    }
    task->OnTaskFinish();
  }

  // Called by the task's destructor: from here on nothing touches the task.
  void Detach() {
    std::lock_guard<std::mutex> lock(mutex_);
    task_ = nullptr;
  }

  uint32_t request_id = 0;  // set once sent; read by the task's owner only

 private:
  void FinishLocked() {
    if (task_ != nullptr) {
      pzplatform::StoreFlagRelease(&task_->m_bFinished, 1);
    }
    finished_ = true;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  CPZCommonIQTask* task_;        // guarded by mutex_; null once detached
  bool finished_ = false;        // guarded by mutex_
  bool has_reply_ = false;       // guarded by mutex_
  bool reply_is_error_ = false;  // guarded by mutex_
  std::string reply_text_;       // guarded by mutex_
  bool delivered_ = false;       // guarded by mutex_
};

struct PZCommonTaskState {
  std::shared_ptr<TaskLink> link;
  bool executed = false;  // touched only by the task's owner
};

CPZCommonIQTask::CPZCommonIQTask()
    : m_bFinished(0), state_(new PZCommonTaskState) {
  state_->link = std::make_shared<TaskLink>(this);
  g_live_tasks.fetch_add(1);
}

CPZCommonIQTask::~CPZCommonIQTask() {
  state_->link->Detach();
  if (state_->link->request_id != 0) {
    pzhost::wirehub::CancelReply(state_->link->request_id);
  }
  delete state_;
  g_live_tasks.fetch_sub(1);
}

int CPZCommonIQTask::OnTaskEvent(unsigned int, void*, void*) { return 0; }

int CPZCommonIQTask::OnTaskFinish() { return 0; }

int CPZCommonIQTask::ExecuteTaskAsync(const char* type, const char* xmlns,
                                      ParamMap& params, ParamMap& extra) {
  if (state_->executed) return -1;
  // The copies come first: should one fail, the task has not executed and
  // JoinExecute has nothing to wait for.
  pzhost::wirehub::OutboundRequest request;
  if (g_fail_next_execute.exchange(false)) throw std::bad_alloc();
  request.type = type != nullptr ? type : "";
  request.xmlns = xmlns != nullptr ? xmlns : "";
  request.params = params;
  request.extra = extra;
  state_->executed = true;
  uint32_t id = 0;
  try {
    id = pzhost::wirehub::SendRequest(request, state_->link);
  } catch (...) {
    // Whether or not the stanza went out, no reply will reach the task:
    // WireHub lets go of the link, and the execution has ended.
    if (request.id != 0) pzhost::wirehub::CancelReply(request.id);
    state_->link->MarkFinished();
    throw;
  }
  if (id == 0) {
    state_->link->MarkFinished();
    return -1;
  }
  state_->link->request_id = id;
  return 0;
}

int CPZCommonIQTask::JoinExecute() {
  if (state_->executed) state_->link->JoinAndDeliver();
  return 0;
}

// ---------------------------------------------------------------------------
// PZCOMMON::CPZBaseThread

namespace PZCOMMON {

CPZBaseThread::CPZBaseThread()
    : m_nRunFlag(0), m_pLock(&lock_), thread_(nullptr) {}

CPZBaseThread::~CPZBaseThread() {
  if (void (*hook)() = g_destroy_hook.load()) hook();
  // The owner ends the thread with DestroyBaseThread before destroying the
  // object; a thread still running here would call into a dead object.
  if (thread_ != nullptr) std::terminate();
}

int CPZBaseThread::OnBaseThreadDestroy() { return 0; }

void CPZBaseThread::ThreadMain(void* raw) {
  CPZBaseThread* self = static_cast<CPZBaseThread*>(raw);
  while (self->OnBaseThreadRun() == 0) {
  }
  if (void (*hook)() = g_exit_hook.load()) hook();
}

int CPZBaseThread::CreateBaseThread() {
  Report({"CreateBaseThread", {}});
  if (thread_ != nullptr) return -1;
  m_nRunFlag = 1;
  pzplatform::Env* env = g_env.load();
  if (env == nullptr) env = &pzplatform::Env::Default();
  thread_ = env->StartThread(&CPZBaseThread::ThreadMain, this);
  if (thread_ == nullptr) return -1;
  std::lock_guard<std::mutex> lock(g_threads_mutex);
  LiveThreads().push_back(thread_);
  return 0;
}

int CPZBaseThread::DestroyBaseThread() {
  Report({"DestroyBaseThread", {}});
  if (thread_ == nullptr) return 0;
  {
    std::lock_guard<std::mutex> lock(g_threads_mutex);
    auto& live = LiveThreads();
    live.erase(std::remove(live.begin(), live.end(), thread_), live.end());
  }
  pzplatform::JoinThread(thread_);
  thread_ = nullptr;
  return 0;
}

}  // namespace PZCOMMON

// ---------------------------------------------------------------------------
// Host controls

namespace pzhost::pzcommon {

EventSink* SetEventSink(EventSink* sink) { return g_event_sink.exchange(sink); }

void SetHostCallObserver(pzhost::HostCallObserver* observer) {
  g_observer.store(observer);
}

void SetRNVMode(ERNVMODE mode) { g_mode.store(mode); }

void SetBaseThreadExitHook(void (*hook)()) { g_exit_hook.store(hook); }

void FailNextExecuteTaskAsync() { g_fail_next_execute.store(true); }

void SetEnv(pzplatform::Env* env) { g_env.store(env); }

void SetBaseThreadDestroyHook(void (*hook)()) { g_destroy_hook.store(hook); }

int LiveTaskCount() { return g_live_tasks.load(); }

int LiveBaseThreadCount() {
  std::lock_guard<std::mutex> lock(g_threads_mutex);
  return static_cast<int>(LiveThreads().size());
}

int64_t NewestBaseThreadCpuNanoseconds() {
  std::lock_guard<std::mutex> lock(g_threads_mutex);
  if (LiveThreads().empty()) return -1;
  return pzplatform::ThreadCpuTimeNanoseconds(LiveThreads().back());
}

}  // namespace pzhost::pzcommon
