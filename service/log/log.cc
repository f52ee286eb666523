#include "service/log/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace pzservice {
namespace {

std::atomic<LogLevel> threshold{LogLevel::kInfo};
std::atomic<bool> to_journal{false};

int SyslogPriority(LogLevel level) {
  switch (level) {
    case LogLevel::kError:
      return 3;
    case LogLevel::kWarning:
      return 4;
    case LogLevel::kInfo:
      return 6;
    case LogLevel::kDebug:
      return 7;
  }
  return 6;
}

// True when standard error is the journal's stream: systemd sets
// JOURNAL_STREAM to "DEVICE:INODE" of the socket it connected stderr to.
// A child that inherited the variable but not the stream does not match.
bool StderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat info {};
  if (fstat(STDERR_FILENO, &info) != 0) return false;
  return static_cast<unsigned long long>(info.st_dev) == device &&
         static_cast<unsigned long long>(info.st_ino) == inode;
}

void AppendRfc3339(long long unix_ms, std::string* out) {
  time_t seconds = static_cast<time_t>(unix_ms / 1000);
  struct tm utc {};
  gmtime_r(&seconds, &utc);
  char text[32];
  size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + length, sizeof text - length, ".%03lldZ",
                unix_ms % 1000);
  out->append(text);
}

// The line that Log writes for `text` at `level` (without its line break)
// at the time `unix_ms`, or with the journal's prefix when `journal`.
std::string FormatLogLine(LogLevel level, std::string_view text,
                          long long unix_ms, bool journal) {
  std::string line;
  line.reserve(text.size() + 40);
  if (journal) {
    line.append("<").append(std::to_string(SyslogPriority(level))).append(">");
  } else {
    AppendRfc3339(unix_ms, &line);
    line.push_back(' ');
  }
  line.append(LogLevelName(level)).append(": ");
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      line.append(escaped);
    } else {
      line.push_back(c);
    }
  }
  return line;
}

}  // namespace

const char* LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kError:
      return "error";
    case LogLevel::kWarning:
      return "warning";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kDebug:
      return "debug";
  }
  return "info";
}

bool ParseLogLevel(std::string_view word, LogLevel* level) {
  for (LogLevel each : {LogLevel::kError, LogLevel::kWarning, LogLevel::kInfo,
                        LogLevel::kDebug}) {
    if (word == LogLevelName(each)) {
      *level = each;
      return true;
    }
  }
  return false;
}

void SetLogThreshold(LogLevel level) {
  to_journal.store(StderrIsJournal());
  threshold.store(level);
}

LogLevel LogThreshold() { return threshold.load(); }

bool LogEnabled(LogLevel level) {
  return static_cast<int>(level) <= static_cast<int>(threshold.load());
}

void Log(LogLevel level, std::string_view text) {
  if (!LogEnabled(level)) return;
  long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::string line = FormatLogLine(level, text, now, to_journal.load());
  line.push_back('\n');
  // One write(2), retried only for what a signal or a full pipe left.
  const char* rest = line.data();
  size_t left = line.size();
  for (int attempt = 0; left > 0 && attempt < 16; ++attempt) {
    ssize_t written = write(STDERR_FILENO, rest, left);
    if (written < 0 && errno != EINTR) return;
    if (written > 0) {
      rest += written;
      left -= static_cast<size_t>(written);
    }
  }
}

}  // namespace pzservice
