// A host of our own for tests: it loads the built plug-in by path, looks up
// its two exports and plays the application core, PZCommon's event sink and
// WireHub's outbound sink, recording everything in one ordered trace.
#ifndef PZQUEUE_TESTING_TEST_HOST_H_
#define PZQUEUE_TESTING_TEST_HOST_H_

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/core/host_core.h"
#include "host/plugin_library.h"
#include "host/pzcommon/pzcommon_control.h"
#include "host/wirehub/wirehub_control.h"
#include "platform/env.h"
#include "pzqueue/pz_queue_interface.h"
#include "pzqueue/queue_record.h"

namespace pztest {

// One host event as the sink saw it during the NotifyEvent call.
struct SeenEvent {
  uint32_t id = 0;
  QueueRecord record;
  int count = -1;  // GetQueueCount read during the call; -1 without IPZQueue
  const void* payload = nullptr;
  const void* extra = nullptr;
  int flag = 0;
  IAPP_interface::IAppCore* core = nullptr;
};

bool operator==(const SeenEvent& a, const SeenEvent& b);
std::string ToString(const SeenEvent& event);

// The base name of the test build of the plug-in: the shipping plug-in's
// start-up and shut-down behind the same two exports, and a third,
// PzTest_SetEnv, through which a test gives the Env of its platform calls.
inline constexpr char kTestPluginName[] = "pzqueue_test_plugin";

// An Env that fails the calls a test asks it to fail and passes the others
// on to the operating system. Any thread.
class FaultEnv final : public pzplatform::Env {
 public:
  FaultEnv() = default;

  void FailCreateEvent(bool fail) { fail_create_event_.store(fail); }
  void FailStartThread(bool fail) { fail_start_thread_.store(fail); }

  pzplatform::EventHandle CreateManualResetEvent() override;
  pzplatform::ThreadHandle StartThread(pzplatform::ThreadEntry entry,
                                       void* argument) override;

 private:
  std::atomic<bool> fail_create_event_{false};
  std::atomic<bool> fail_start_thread_{false};
};

class TestHost : private pzhost::HostCallObserver,
                 private pzhost::pzcommon::EventSink,
                 private pzhost::wirehub::OutboundSink {
 public:
  // Loads the plug-in built beside the tests (the shipping one unless
  // another base name is given) and installs the sinks.
  explicit TestHost(const std::string& library_name = "pzqueue");
  // Stops a running plug-in, removes the sinks and unloads the library.
  ~TestHost();

  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  int Startup() { return plugin_->Startup(&core_); }
  int StartupWithNullCore() { return plugin_->Startup(nullptr); }
  int StartupWith(IAPP_interface::IAppCore* core) {
    return plugin_->Startup(core);
  }
  int Shutdown() { return plugin_->Shutdown(); }

  pzhost::HostCore& core() { return core_; }

  // Gives the test plug-in the Env for its platform calls (null: the
  // operating system's). Only for kTestPluginName; `env` must outlive the
  // plug-in's use of it.
  void SetPluginEnv(pzplatform::Env* env);

  // The IPZQueue registered under "pzqueue_interface", or null.
  IPZQueue* queue();

  // Delivers `text` with event code 25 on WireHub's delivery thread.
  std::optional<int32_t> Push(const char* text, uint32_t code = 25);
  std::optional<int32_t> Push(const std::string& text) {
    return Push(text.c_str());
  }

  // Everything recorded so far, in order: host calls as
  // "Name key=value ...", events as "event ID ...", outbound requests as
  // "send TYPE ...". Marks with Note().
  std::vector<std::string> trace();
  void ClearTrace();
  void Note(const std::string& text);

  std::vector<SeenEvent> events();
  std::vector<pzhost::wirehub::OutboundRequest> requests();

  // Called during each NotifyEvent, after the event was recorded.
  void SetEventHook(std::function<void(const SeenEvent&)> hook);

 private:
  void OnHostCall(const pzhost::HostCall& call) override;
  int OnNotifyEvent(IAPP_interface::IAppCore* core, uint32_t event_id,
                    void* payload, void* extra, int flag) override;
  void OnOutbound(const pzhost::wirehub::OutboundRequest& request) override;

  void Record(std::string line);

  pzhost::HostCore core_;
  std::string library_path_;
  std::unique_ptr<pzhost::PluginLibrary> plugin_;

  std::mutex mutex_;
  std::vector<std::string> trace_;                          // guarded by mutex_
  std::vector<SeenEvent> events_;                           // guarded by mutex_
  std::vector<pzhost::wirehub::OutboundRequest> requests_;  // guarded by mutex_
  std::function<void(const SeenEvent&)> event_hook_;        // guarded by mutex_
};

}  // namespace pztest

#endif  // PZQUEUE_TESTING_TEST_HOST_H_
