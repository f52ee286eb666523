// A host for benchmarks: it loads the built plug-in from beside the program
// once, starts and stops it with our own application core, and plays
// PZCommon's event sink and WireHub's outbound sink, both of which do
// nothing, so that what is timed is the plug-in's own work.
//
// Pushes are handed straight to the plug-in's query-info listener on the
// calling thread: WireHub's delivery thread would add a thread switch per
// push that is no part of the plug-in's work.
//
// Thread safety: Start, Stop and the hold calls on one thread; Push and the
// IPZQueue calls on any thread while the plug-in runs.
#ifndef PZQUEUE_BENCH_BENCH_HOST_H_
#define PZQUEUE_BENCH_BENCH_HOST_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "host/core/host_core.h"
#include "host/plugin_library.h"
#include "host/pzcommon/pzcommon_control.h"
#include "host/wirehub/wirehub_control.h"
#include "hostapi/wirehub.h"
#include "pzqueue/pz_queue_interface.h"

namespace pzbench {

class BenchHost : private pzhost::pzcommon::EventSink,
                  private pzhost::wirehub::OutboundSink {
 public:
  // The one host of the program, with the plug-in loaded. Throws
  // std::runtime_error when the plug-in cannot be loaded. Never destroyed:
  // the library stays loaded until the program ends.
  static BenchHost& Get();

  // Dll_Startup with our core; the store is empty afterwards.
  void Start();
  // Dll_Shutdown.
  void Stop();

  // The running plug-in's IPZQueue and query-info listener.
  IPZQueue* queue() const { return queue_; }
  IIQueryInfoEvent* listener() const { return listener_; }

  // OnQueryInfo with event code 25 and `text`, on the calling thread.
  int32_t Push(const std::string& text) {
    return listener_->OnQueryInfo(0, 0, kQueryInfoStanza, text.c_str());
  }

  // Makes the next entry event (1251 to 1253) block its thread inside
  // NotifyEvent, and so with StoreLock held, until ReleaseHeldEvent.
  void HoldNextEntryEvent();
  // Waits until an armed hold has caught an event.
  void WaitUntilHeld();
  void ReleaseHeldEvent();

 private:
  BenchHost();

  int OnNotifyEvent(IAPP_interface::IAppCore* core, uint32_t event_id,
                    void* payload, void* extra, int flag) override;
  void OnOutbound(const pzhost::wirehub::OutboundRequest& request) override;

  pzhost::HostCore core_{nullptr};
  std::unique_ptr<pzhost::PluginLibrary> plugin_;
  IPZQueue* queue_ = nullptr;
  IIQueryInfoEvent* listener_ = nullptr;

  // Read on every event; the rest only while holding.
  std::atomic<bool> hold_armed_{false};
  std::mutex hold_mutex_;
  std::condition_variable hold_changed_;
  bool held_ = false;      // guarded by hold_mutex_
  bool released_ = false;  // guarded by hold_mutex_
};

}  // namespace pzbench

#endif  // PZQUEUE_BENCH_BENCH_HOST_H_
