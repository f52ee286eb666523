// A program run by a test as a child process: started from an argument
// list (no shell), its output sent to files, signalled, waited for with a
// bound, and never left behind.
//
//   pztest::ChildProcess server;
//   server.Start({"/usr/bin/prosody", "-F", "--config", path},
//                {.stdout_path = dir + "/console.log"}, &error);
//   ...
//   server.Terminate(std::chrono::seconds(5));  // SIGTERM, then SIGKILL
//
// The child is killed (SIGKILL) when the thread that started it ends, the
// test process included, so that a crashed test leaves no server running:
// start children from a thread that outlives them (the test's own). The
// destructor kills a child that is still running and reaps it.
//
// Thread safety: one thread uses a ChildProcess at a time.
#ifndef PZQUEUE_TESTING_CHILD_PROCESS_H_
#define PZQUEUE_TESTING_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace pztest {

struct ChildOptions {
  // Where standard output and standard error go (appended); empty:
  // /dev/null. Standard input is always /dev/null, unless stdin_pipe.
  std::string stdout_path;
  std::string stderr_path;  // empty: the same file as stdout_path
  // Environment entries on top of the test's own: "NAME=value" sets NAME
  // in place of the test's own value, "NAME" alone leaves it out.
  std::vector<std::string> environment;
  // Gives the child a pipe as standard input; see WriteStdin, CloseStdin.
  bool stdin_pipe = false;
};

// How a child ended.
struct ChildExit {
  bool exited = false;  // by exit(): `code` is its status
  int code = 0;
  int signal = 0;  // killed by this signal (when !exited)
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] (a path, or a name looked up in PATH) with `argv`.
  // Returns false with *error when it cannot be started (exec failures
  // included) or when a child is already running.
  bool Start(const std::vector<std::string>& argv, const ChildOptions& options,
             std::string* error);

  bool running();
  pid_t pid() const { return pid_; }

  // Sends `signal` to the child's process group (the child and what it
  // started); false when it is not running.
  bool Signal(int signal);

  // Waits up to `timeout` for the child to end; the result when it did.
  std::optional<ChildExit> Wait(std::chrono::milliseconds timeout);

  // SIGTERM, then SIGKILL when the child has not ended within `grace`.
  // Returns how it ended.
  ChildExit Terminate(std::chrono::milliseconds grace);
  // SIGKILL to the process group, and reap the child.
  ChildExit Kill();

  // Writes to the child's standard input (stdin_pipe). False on failure.
  bool WriteStdin(const std::string& text);
  void CloseStdin();

  // How the last child ended, once it has been reaped.
  const std::optional<ChildExit>& last_exit() const { return last_exit_; }

 private:
  bool Reap(bool block);
  bool SignalGroup(int signal);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<ChildExit> last_exit_;
};

// The full path of `program` found in PATH, or empty.
std::string FindProgram(const std::string& program);

// Runs argv to its end, output appended to `log_path`, and returns its exit
// status; -1 when it could not be run, did not end within `timeout` (then
// it is killed) or was killed by a signal.
int RunProgram(const std::vector<std::string>& argv,
               const std::string& log_path, std::chrono::milliseconds timeout);

}  // namespace pztest

#endif  // PZQUEUE_TESTING_CHILD_PROCESS_H_
