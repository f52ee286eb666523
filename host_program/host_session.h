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
#ifndef PZQUEUE_HOST_PROGRAM_HOST_SESSION_H_
#define PZQUEUE_HOST_PROGRAM_HOST_SESSION_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "host/core/host_core.h"
#include "host/plugin_library.h"
#include "host/pzcommon/pzcommon_control.h"
#include "host/wirehub/wirehub_control.h"
#include "host_program/host_consumer.h"
#include "host_program/live_link.h"
#include "host_program/script_reader.h"
#include "host_program/session_output.h"
#include "platform/mutex.h"
#include "pzqueue/pz_queue_interface.h"

namespace pzhostprogram {

class HostSession : private pzhost::HostCallObserver,
                    private pzhost::pzcommon::EventSink,
                    private pzhost::wirehub::OutboundSink,
                    private LinkObserver {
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

  // How long `wait` waits (10 s at first).
  void SetWaitTimeout(std::chrono::milliseconds timeout) {
    wait_timeout_ = timeout;
  }

  // The live mode: WireHub goes over a real client connection, which the
  // first `start` or `connect` sets up. Before any command. False, with
  // *error, when the link cannot be made (no password, or no live mode in
  // this build).
  bool GoLive(const LiveSettings& settings, std::string* error);

  // Set once a command has ended the session (a wait that timed out: 3; a
  // failed login: 1); no command should follow.
  std::optional<int> end_status() const { return end_status_; }

 private:
  // Dll_Shutdown, after which the core forgets every registration and
  // handler, so that nothing of the stopped plug-in is called again.
  int Shutdown();

  // The IPZQueue that the core holds under "pzqueue_interface", or null
  // (then the output has been told why).
  IPZQueue* QueueOrReportError();

  // The commands that take more than one call, each reporting its end.
  // Dll_Startup with `core` (null for "start null"), then the first login
  // or a renewed presence in live mode.
  void Start(IAPP_interface::IAppCore* core);
  // RequestQueue, CancelQueue or AckClient.
  void CallQueue(const Command& command);
  // HandleEvent on the newest handler that the event manager holds.
  void Handle(const uint32_t (&args)[3]);
  // A wait that times out ends the session with exit status 3.
  void Wait(const Command& command);
  // Whether the session is live; if not, the output has been told.
  bool LiveOrReportError();
  // Whether the live stream is up; if so, the output has been told.
  bool ConnectedAlready();

  void OnHostCall(const pzhost::HostCall& call) override;
  int OnNotifyEvent(IAPP_interface::IAppCore* core, uint32_t event_id,
                    void* payload, void* extra, int flag) override;
  void OnOutbound(const pzhost::wirehub::OutboundRequest& request) override;

  // Sets the live stream up (Start the first time, Connect after) and waits
  // for the first attempt's outcome. On a failure the session ends with
  // exit status 1.
  void LogIn();
  void Disconnect();

  void OnLinkUp(const std::string& jid, const std::string& service) override;
  void OnLinkDown(const std::string& reason, bool was_connected,
                  bool requested) override;
  void OnLinkReply(const std::string& outcome,
                   const std::string& stanza) override;
  void OnLinkWarning(const std::string& line) override;

  // Constant after construction.
  const pzhost::PluginLibrary& plugin_;
  SessionOutput& output_;
  const bool trace_;

  pzhost::HostCore core_;
  pzhost::wirehub::DeliveryThread delivery_;

  EventLog log_;
  WaitingList waiting_;

  // Host thread only.
  bool running_ = false;  // the last start has not been followed by a stop
  std::chrono::milliseconds wait_timeout_{10000};
  std::optional<int> end_status_;
  std::unique_ptr<LiveLink> link_;  // null unless live
  bool link_started_ = false;

  // The live stream's state, as the link reported it.
  pzplatform::Mutex link_mutex_;
  pzplatform::CondVar link_changed_;
  bool link_up_ PZ_GUARDED_BY(link_mutex_) = false;
  uint64_t link_ups_ PZ_GUARDED_BY(link_mutex_) = 0;
  uint64_t link_downs_ PZ_GUARDED_BY(link_mutex_) = 0;
  std::string link_down_reason_ PZ_GUARDED_BY(link_mutex_);
};

}  // namespace pzhostprogram

#endif  // PZQUEUE_HOST_PROGRAM_HOST_SESSION_H_
