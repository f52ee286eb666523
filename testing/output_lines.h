// The output of a child process, read line by line as it comes.
//
// OutputLines makes a FIFO at a path and reads it on a thread of its own;
// a pztest::ChildProcess started with that path as stdout_path (or
// stderr_path) writes into it. Each line is kept with the time it arrived,
// so that the lines of several processes can be merged in order.
//
//   pztest::ChildOptions options;
//   options.stdout_path = folder + "/host.out";
//   pztest::OutputLines out(options.stdout_path);   // before Start
//   child.Start(argv, options, &error);
//   out.StartFailed() when Start failed
//
// The output ends when every writer has closed the FIFO (the child has
// ended). The destructor waits for that end, so destroy it after the
// child has been stopped.
//
// Thread safety: every method may be called from any thread.
#ifndef PZQUEUE_TESTING_OUTPUT_LINES_H_
#define PZQUEUE_TESTING_OUTPUT_LINES_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/mutex.h"

namespace pztest {

struct OutputLine {
  std::chrono::steady_clock::time_point arrived;
  std::string text;  // without its line break
};

class OutputLines {
 public:
  // Makes the FIFO at `path` (which must not exist) and starts reading.
  explicit OutputLines(std::string path);
  // Waits for the end of the output (see above) and joins the reader.
  ~OutputLines();

  OutputLines(const OutputLines&) = delete;
  OutputLines& operator=(const OutputLines&) = delete;

  // False when the FIFO could not be made; then there is no output.
  bool ok() const { return ok_; }

  // Ends the output at once when the child never opened the FIFO.
  void StartFailed();

  std::vector<OutputLine> Lines() const;
  std::vector<std::string> Texts() const;
  size_t size() const;

  // The index of the first line at or after `from` that `match` accepts,
  // waiting up to `timeout`; nothing when none comes in time or the output
  // ends first.
  std::optional<size_t> WaitForLine(
      size_t from, const std::function<bool(const std::string&)>& match,
      std::chrono::milliseconds timeout) const;
  bool WaitForEnd(std::chrono::milliseconds timeout) const;

 private:
  void Read();

  const std::string path_;
  bool ok_ = false;
  std::thread reader_;

  mutable pzplatform::Mutex mutex_;
  mutable pzplatform::CondVar changed_;
  std::vector<OutputLine> lines_ PZ_GUARDED_BY(mutex_);
  bool ended_ PZ_GUARDED_BY(mutex_) = false;
};

}  // namespace pztest

#endif  // PZQUEUE_TESTING_OUTPUT_LINES_H_
