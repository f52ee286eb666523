// A program that a test starts and talks to: its standard input is a pipe
// the test writes to, its standard output is read line by line by a thread
// of its own, its standard error goes to a file.
//
// Every wait is bounded. The destructor kills a child that still runs and
// reaps it, and joins the reader thread, so that a failed test leaves
// nothing behind.
//
// Thread safety: Lines, WaitForLine and WaitForEndOfOutput may be called
// from any thread; the other methods from one thread, the test's.
#ifndef PZQUEUE_LIVE_TESTING_CHILD_PROCESS_H_
#define PZQUEUE_LIVE_TESTING_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/mutex.h"

namespace pzlivetest {

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;  // argv[0] is the program's path
    // Set in the child's environment on top of this process's.
    std::vector<std::pair<std::string, std::string>> env;
    std::string stderr_path;  // empty: /dev/null
    std::string cwd;          // empty: this process's
  };

  // Starts the program; null (with *error) when it cannot be started.
  static std::unique_ptr<ChildProcess> Start(const Options& options,
                                             std::string* error);

  ~ChildProcess();

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes `line` and a line break to the child's standard input. False
  // once the child has closed it.
  bool WriteLine(const std::string& line);
  // Closes the child's standard input (the end of its script).
  void CloseInput();

  // Every line of standard output so far, without line breaks.
  std::vector<std::string> Lines() const;
  // Waits until the line at index `from` or a later one satisfies `match`;
  // returns its index, or nothing when `timeout` passes or the output ends
  // first.
  std::optional<size_t> WaitForLine(
      size_t from, const std::function<bool(const std::string&)>& match,
      std::chrono::milliseconds timeout) const;
  // Waits until standard output has ended (the child closed it or died).
  bool WaitForEndOfOutput(std::chrono::milliseconds timeout) const;

  // Sends `signal` to the child.
  void Signal(int signal);
  // Waits for the child to end and returns its exit status (128 + N for a
  // signal N); nothing when `timeout` passes first.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // SIGTERM, a bounded wait, then SIGKILL; returns the exit status.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  ChildProcess() = default;
  void ReadOutput(int fd);

  // The test's thread only.
  pid_t pid_ = -1;
  int stdin_fd_ = -1;  // -1 once closed
  std::optional<int> exit_status_;
  std::thread reader_;

  mutable pzplatform::Mutex mutex_;
  mutable pzplatform::CondVar changed_;
  std::vector<std::string> lines_ PZ_GUARDED_BY(mutex_);
  bool output_ended_ PZ_GUARDED_BY(mutex_) = false;
};

}  // namespace pzlivetest

#endif  // PZQUEUE_LIVE_TESTING_CHILD_PROCESS_H_
