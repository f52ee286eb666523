// The whole host around one loaded plug-in: the application core with its
// "core_eventmagr", the PZCommon and WireHub stand-ins, a WireHub delivery
// thread of its own, and a sink that records every host event. It carries
// out session commands one at a time and reports everything that happens to
// a SessionOutput.
//
// Only one HostSession may exist at a time: it installs itself as the
// stand-ins' sinks and observers, which are process-wide.
//
// Thread safety: Run and Finish are called on one thread, the host thread
// that starts and stops the plug-in. The sinks are called by the plug-in on
// whatever thread it uses (the delivery thread for host events).
#ifndef PZQUEUE_TOOLS_HOST_SESSION_H_
#define PZQUEUE_TOOLS_HOST_SESSION_H_

#include "host/core/host_core.h"
#include "host/plugin_library.h"
#include "host/pzcommon/pzcommon_control.h"
#include "host/wirehub/wirehub_control.h"
#include "pzqueue/pz_queue_interface.h"
#include "tools/script_reader.h"
#include "tools/session_output.h"

namespace pztools {

class HostSession : private pzhost::HostCallObserver,
                    private pzhost::pzcommon::EventSink,
                    private pzhost::wirehub::OutboundSink {
 public:
  // `plugin` and `output` must outlive the session. With `trace`, every
  // call that the plug-in makes on the host is reported too. The mode
  // starts at 0 and "core_eventmagr" is found.
  HostSession(const pzhost::PluginLibrary& plugin, SessionOutput& output,
              bool trace);

  // Stops a plug-in that is still running (see Finish), then removes the
  // sinks and joins the delivery thread.
  ~HostSession();

  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  // Carries out one command and reports its end: a result, a count or an
  // error, after everything that the command caused.
  void Run(const Command& command);

  // At the end of the input: stops the plug-in when a start has not been
  // followed by a stop, so that no thread of it is left behind.
  void Finish();

 private:
  // Dll_Shutdown, after which the core forgets every registration and
  // handler, so that nothing of the stopped plug-in is called again.
  int Shutdown();

  // The IPZQueue that the core holds under "pzqueue_interface", or null
  // (then the output has been told why).
  IPZQueue* QueueOrReportError();

  void OnHostCall(const pzhost::HostCall& call) override;
  int OnNotifyEvent(IAPP_interface::IAppCore* core, uint32_t event_id,
                    void* payload, void* extra, int flag) override;
  void OnOutbound(const pzhost::wirehub::OutboundRequest& request) override;

  // Constant after construction.
  const pzhost::PluginLibrary& plugin_;
  SessionOutput& output_;
  const bool trace_;

  pzhost::HostCore core_;
  pzhost::wirehub::DeliveryThread delivery_;

  // Host thread only: whether the last start has not been followed by a
  // stop.
  bool running_ = false;
};

}  // namespace pztools

#endif  // PZQUEUE_TOOLS_HOST_SESSION_H_
