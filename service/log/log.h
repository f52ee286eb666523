// The service's log: one line per event on standard error.
//
//   2026-12-25T03:04:05.678Z info: connected as queue.example.com
//
// Under systemd, when standard error is the journal (JOURNAL_STREAM names
// its device and inode), the time gives way to the journal's priority
// prefix, which the journal reads and strips:
//
//   <6>info: connected as queue.example.com
//
// Each line goes out in one write(2), so that lines of different threads
// never interleave. Control characters in the text (a line break in a
// stanza's text, say) are written as \xNN: one event is always one line.
//
// Thread safety: every function may be called from any thread.
#ifndef PZQUEUE_SERVICE_LOG_LOG_H_
#define PZQUEUE_SERVICE_LOG_LOG_H_

#include <string>
#include <string_view>

namespace pzservice {

// The levels, as the config's "log_level" names them; each also has its
// syslog priority, for the journal's prefix.
enum class LogLevel { kError, kWarning, kInfo, kDebug };

// "error", "warning", "info" or "debug".
const char* LogLevelName(LogLevel level);
// The level named `word`; false when it names none.
bool ParseLogLevel(std::string_view word, LogLevel* level);

// Lines above `threshold` are dropped from now on; kInfo until called.
// Also decides, once, between the time and the journal's prefix.
void SetLogThreshold(LogLevel threshold);
LogLevel LogThreshold();
// True when a line at `level` would be written: test it before building
// an expensive line (a stanza's text).
bool LogEnabled(LogLevel level);

// Writes one line at `level`, when enabled.
void Log(LogLevel level, std::string_view text);

}  // namespace pzservice

#endif  // PZQUEUE_SERVICE_LOG_LOG_H_
