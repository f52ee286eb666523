/*
 * Turns what is written to a FIFO into a growing list of timed lines. The constructor starts one
 * thread on Read, which appends to lines_ and finally sets ended_; the waiting methods sleep on
 * changed_ and look again when it signals. Lines are never removed or reordered, so an index stays
 * valid for the object's life.
 */
#include "testing/output_lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace pztest {

OutputLines::OutputLines(std::string path) : path_(std::move(path)) {
  ok_ = mkfifo(path_.c_str(), 0600) == 0;
  if (!ok_) {
    // Without a FIFO no reader is started, so ended_ is set here to let waits return at once
    // instead of running to their timeout.
    pzplatform::MutexLock lock(&mutex_);
    ended_ = true;
    return;
  }
  reader_ = std::thread([this] { Read(); });
}

OutputLines::~OutputLines() {
  // The join comes before the unlink because the reader opens the FIFO by its path.
  if (reader_.joinable()) reader_.join();
  if (ok_) unlink(path_.c_str());
}

void OutputLines::StartFailed() {
  if (!ok_) return;
  // A writer that comes and goes releases the reader's open (which the
  // reader thread always makes, so this one returns); the output then ends.
  int fd;
  do {
    fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) close(fd);
}

void OutputLines::Read() {
  // Blocks until the child's side opens the FIFO for writing.
  int fd;
  do {
    fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  std::string pending;
  char buffer[65536];
  while (fd >= 0) {
    ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Lines completed by one read share this time.
    const auto now = std::chrono::steady_clock::now();
    pending.append(buffer, static_cast<size_t>(got));
    std::vector<OutputLine> complete;
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos;
         start = end + 1) {
      complete.push_back({now, pending.substr(start, end - start)});
    }
    // Keeps the unfinished tail for the next read: "ab\ncd" yields "ab" and leaves "cd".
    pending.erase(0, start);
    if (complete.empty()) continue;
    {
      pzplatform::MutexLock lock(&mutex_);
      for (OutputLine& line : complete) lines_.push_back(std::move(line));
    }
    changed_.NotifyAll();
  }
  if (fd >= 0) close(fd);
  {
    pzplatform::MutexLock lock(&mutex_);
    // A last line without a line break is kept too.
    if (!pending.empty()) {
      lines_.push_back({std::chrono::steady_clock::now(), std::move(pending)});
    }
    ended_ = true;
  }
  changed_.NotifyAll();
}

std::vector<OutputLine> OutputLines::Lines() const {
  pzplatform::MutexLock lock(&mutex_);
  return lines_;
}

std::vector<std::string> OutputLines::Texts() const {
  pzplatform::MutexLock lock(&mutex_);
  std::vector<std::string> texts;
  for (const OutputLine& line : lines_) texts.push_back(line.text);
  return texts;
}

size_t OutputLines::size() const {
  pzplatform::MutexLock lock(&mutex_);
  return lines_.size();
}

std::optional<size_t> OutputLines::WaitForLine(
    size_t from, const std::function<bool(const std::string&)>& match,
    std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<size_t> found;
  // Lives outside the predicate so that each wake-up tests only lines not yet seen. `match` runs
  // with mutex_ held, so the reader cannot add lines meanwhile.
  size_t next = from;
  pzplatform::MutexLock lock(&mutex_);
  changed_.WaitUntil(&lock, deadline, [&] {
    mutex_.AssertHeld();
    for (; next < lines_.size(); ++next) {
      if (match(lines_[next].text)) {
        found = next;
        return true;
      }
    }
    // Ends the wait with `found` still empty once no more lines can come.
    return ended_;
  });
  return found;
}

bool OutputLines::WaitForEnd(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pzplatform::MutexLock lock(&mutex_);
  return changed_.WaitUntil(&lock, deadline, [&] {
    mutex_.AssertHeld();
    return ended_;
  });
}

}  // namespace pztest
