/*
 * Sends systemd its state messages through one helper; the watchdog interval is read once, at
 * construction, and paces Feed.
 */
#include "service/daemon/notify.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <string>

namespace pzservice {
namespace {

void Notify(const std::string& message) {
  // 0: the environment stays as it is, for the threads and children that
  // read it later.
  sd_notify(0, message.c_str());
}

std::string StatusLine(std::string_view status) {
  std::string line = "STATUS=";
  for (char c : status) {
    // A raw newline would start another assignment; the cast keeps UTF-8 bytes, negative in a
    // signed char, from becoming spaces.
    line += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
  }
  return line;
}

}  // namespace

void NotifyReady(std::string_view status) {
  Notify("READY=1\n" + StatusLine(status));
}

void NotifyStatus(std::string_view status) { Notify(StatusLine(status)); }

void NotifyStopping() { Notify("STOPPING=1"); }

Watchdog::Watchdog() {
  uint64_t usec = 0;
  // Zero or an error leaves the interval 0, so Feed does nothing.
  if (sd_watchdog_enabled(0, &usec) > 0) {
    interval_ = std::chrono::microseconds(usec);
  }
}

void Watchdog::Feed() {
  if (!enabled()) return;
  auto now = std::chrono::steady_clock::now();
  // At 30 s, a call 14 s after the last send stops here.
  if (last_fed_ && now - *last_fed_ < interval_ / 2) return;
  last_fed_ = now;
  Notify("WATCHDOG=1");
}

}  // namespace pzservice
