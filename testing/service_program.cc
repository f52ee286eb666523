/*
 * Runs a program with its output in a log file and judges it by that file and its exit. Start
 * comes first; the waits then reread the whole log every 50 ms until the text appears or time runs
 * out.
 */
#include "testing/service_program.h"

#include <fstream>
#include <sstream>
#include <thread>

namespace pztest {
namespace {

constexpr std::chrono::milliseconds kLogPoll{50};

}  // namespace

bool ServiceProgram::Start(const std::vector<std::string>& argv,
                           const std::vector<std::string>& environment,
                           const std::string& log_path, std::string* error) {
  ChildOptions options;
  options.stdout_path = log_path;
  options.environment = environment;
  if (!process_.Start(argv, options, error)) return false;
  // Set only after a successful start, so Log gives "" before one.
  log_path_ = log_path;
  return true;
}

std::string ServiceProgram::Log() const {
  if (log_path_.empty()) return std::string();
  std::ifstream in(log_path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool ServiceProgram::WaitForLog(const std::string& part,
                                std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A timeout of 1000 ms gives 1000 / 50 + 1 = 21 polls, a second bound beside the deadline.
  const auto polls = timeout / kLogPoll + 1;
  for (auto poll = decltype(polls){0}; poll < polls; ++poll) {
    if (Log().find(part) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kLogPoll);
  }
  return Log().find(part) != std::string::npos;
}

bool ServiceProgram::WaitForLogInOrder(
    const std::vector<std::string>& parts, size_t from,
    std::chrono::milliseconds timeout) const {
  auto in_order = [&] {
    // One copy per poll, so the parts are all sought in the same text.
    const std::string log = Log();
    size_t at = from;
    for (const std::string& part : parts) {
      at = log.find(part, at);
      if (at == std::string::npos) return false;
      // Moves past the match, so a part listed twice must occur twice in the log.
      at += part.size();
    }
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto polls = timeout / kLogPoll + 1;
  for (auto poll = decltype(polls){0}; poll < polls; ++poll) {
    if (in_order()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kLogPoll);
  }
  return in_order();
}

bool ServiceProgram::StopCleanly(std::chrono::milliseconds grace,
                                 std::string* why) {
  // A program that ended earlier counts as stopped, whatever its exit was; *why is written only on
  // failure.
  if (!process_.running()) return true;
  ChildExit exit = process_.Terminate(grace);
  if (exit.exited && exit.code == 0) return true;
  *why = "pzqueue-service ended with " + std::to_string(exit.code) + "/" +
         std::to_string(exit.signal) + "\n" + Log();
  return false;
}

}  // namespace pztest
