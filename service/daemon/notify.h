// What the service tells systemd (sd_notify(3)): that it is ready, that it
// is stopping, a status line for `systemctl status`, and the watchdog's
// keep-alive. Without NOTIFY_SOCKET in the environment (not run by
// systemd) nothing is sent. The environment is never changed.
//
// Thread safety: the functions may be called from any thread; a Watchdog
// is used by one thread (the loop thread, from its tick).
#ifndef PZQUEUE_SERVICE_DAEMON_NOTIFY_H_
#define PZQUEUE_SERVICE_DAEMON_NOTIFY_H_

#include <chrono>
#include <optional>
#include <string_view>

namespace pzservice {

// "READY=1" with `status` as the status line.
void NotifyReady(std::string_view status);
// The status line alone. Line breaks and other control characters in
// `status` are sent as spaces.
void NotifyStatus(std::string_view status);
// "STOPPING=1".
void NotifyStopping();

// The watchdog's keep-alive, when systemd asks for one (WATCHDOG_USEC, and
// WATCHDOG_PID unset or this process: sd_watchdog_enabled).
class Watchdog {
 public:
  Watchdog();
  bool enabled() const { return interval_.count() > 0; }
  // Sends "WATCHDOG=1" when half the interval has passed since the last
  // one (at once the first time); else nothing. Called from a loop that
  // runs more often than that, so that a loop that hangs stops feeding it.
  void Feed();

 private:
  std::chrono::microseconds interval_{0};
  std::optional<std::chrono::steady_clock::time_point> last_fed_;
};

}  // namespace pzservice

#endif  // PZQUEUE_SERVICE_DAEMON_NOTIFY_H_
