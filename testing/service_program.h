// The built pzqueue-service run by a test with its log: started from an
// argument list and environment entries, its standard output and error
// appended to one log file that the test reads back and waits on.
//
//   pztest::ServiceProgram service;
//   ASSERT_TRUE(service.Start({PZQUEUE_SERVICE_PROGRAM, "--config", path},
//                             {}, dir + "/service.log", &error)) << error;
//   ASSERT_TRUE(service.WaitForLog("connected as ")) << service.Log();
//   service.process().Signal(SIGHUP);
//
// It owns the program's ChildProcess, which signals it by its pid (its
// process group) and kills it when the ServiceProgram goes (see
// pztest::ChildProcess: start it from a thread that outlives it). Once the
// program has ended it may be started again, on the same log or another.
//
// Thread safety: one thread uses a ServiceProgram at a time.
#ifndef PZQUEUE_TESTING_SERVICE_PROGRAM_H_
#define PZQUEUE_TESTING_SERVICE_PROGRAM_H_

#include <chrono>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/xmpp_test_client.h"

namespace pztest {

class ServiceProgram {
 public:
  ServiceProgram() = default;
  ServiceProgram(const ServiceProgram&) = delete;
  ServiceProgram& operator=(const ServiceProgram&) = delete;

  // Starts argv[0] with `argv` and `environment` (as
  // ChildOptions::environment), its output appended to `log_path`. False,
  // with *error, when it cannot be started or is still running.
  bool Start(const std::vector<std::string>& argv,
             const std::vector<std::string>& environment,
             const std::string& log_path, std::string* error);

  // The log's text so far; empty when there is no log yet.
  std::string Log() const;
  // Waits up to `timeout` for `part` to be in the log.
  bool WaitForLog(const std::string& part,
                  std::chrono::milliseconds timeout = kLiveWait) const;
  // Waits up to `timeout` for each of `parts`, in this order, in the log
  // after its first `from` bytes (Log().size() before the cause, say).
  bool WaitForLogInOrder(const std::vector<std::string>& parts, size_t from,
                         std::chrono::milliseconds timeout = kLiveWait) const;

  // If the program runs: SIGTERM, then SIGKILL when it has not ended
  // within `grace`. False when it ended otherwise than by exit status 0,
  // with how it ended and its log in *why; true when it did, or was not
  // running.
  bool StopCleanly(std::chrono::milliseconds grace, std::string* why);

  // The program's process: running, pid, Signal, Wait, Terminate, Kill.
  ChildProcess& process() { return process_; }
  const std::string& log_path() const { return log_path_; }

 private:
  ChildProcess process_;
  std::string log_path_;
};

}  // namespace pztest

#endif  // PZQUEUE_TESTING_SERVICE_PROGRAM_H_
