/*
 * Starts a child with posix_spawn over two pipes and splits the work of following it between two
 * threads. The reader thread turns output bytes into lines_ under mutex_ and wakes waiters through
 * changed_, while the test's thread writes input, sends signals and reaps. exit_status_ is set
 * once the child has been reaped; from then on no method signals or waits for pid_, which the
 * system may have given to another process.
 */
#include "live/testing/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

extern char** environ;

namespace pzlivetest {

namespace {

// An exit code of 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
int StatusOf(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(const Options& options,
                                                  std::string* error) {
  int in_pipe[2], out_pipe[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child: if it inherited in_pipe[1], it would
  // never see its input end. The dup2 copies on 0 and 1 do not carry the flag, so they survive the
  // exec.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) {
    *error = std::strerror(errno);
    return nullptr;
  }
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    *error = std::strerror(errno);
    close(in_pipe[0]);
    close(in_pipe[1]);
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(
      &actions, 2,
      options.stderr_path.empty() ? "/dev/null" : options.stderr_path.c_str(),
      O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Actions run in the order they were added, so a relative stderr_path is opened before the
  // change of folder, while a relative argv[0] is resolved after it.
  if (!options.cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  }

  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    size_t equals = text.find('=');
    if (equals != std::string::npos) {
      env[text.substr(0, equals)] = text.substr(equals + 1);
    }
  }
  for (const auto& [key, value] : options.env) env[key] = value;
  std::vector<std::string> env_text;
  for (const auto& [key, value] : env) env_text.push_back(key + "=" + value);
  std::vector<char*> envp, argv;
  // Pointers are taken only once env_text is full, since a growing vector moves its strings and
  // would leave earlier pointers dangling.
  for (std::string& text : env_text) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // The child starts with every signal at its default and none blocked,
  // whatever this thread blocks.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(),
                            envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(in_pipe[0]);
  // While this process held a copy of the write end, the reader would never see the end of the
  // output.
  close(out_pipe[1]);
  if (spawned != 0) {
    *error = "cannot start " + options.argv[0] + ": " + std::strerror(spawned);
    close(in_pipe[1]);
    close(out_pipe[0]);
    return nullptr;
  }
  // Made only once a child exists: the destructor signals pid_, and kill takes -1 as every process
  // it may reach.
  std::unique_ptr<ChildProcess> child(new ChildProcess);
  child->pid_ = pid;
  child->stdin_fd_ = in_pipe[1];
  const int out_fd = out_pipe[0];
  // ReadOutput takes over out_fd and closes it. The raw pointer stays valid because the destructor
  // joins the thread.
  child->reader_ =
      std::thread([raw = child.get(), out_fd] { raw->ReadOutput(out_fd); });
  return child;
}

ChildProcess::~ChildProcess() {
  CloseInput();
  if (!exit_status_) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    exit_status_ = StatusOf(status);
  }
  // The output ends once the child and every process holding the pipe have
  // gone; a grandchild that keeps it open would hold the thread, so the
  // child's own end is all that is waited for.
  reader_.join();
}

void ChildProcess::ReadOutput(int fd) {
  std::string pending;
  char buffer[65536];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buffer, static_cast<size_t>(got));
    // The chunk "ab\ncd" yields the line "ab" and leaves "cd" pending; a following "e\n" then
    // completes "cde".
    size_t start = 0;
    std::vector<std::string> complete;
    for (size_t newline;
         (newline = pending.find('\n', start)) != std::string::npos;
         start = newline + 1) {
      complete.push_back(pending.substr(start, newline - start));
    }
    pending.erase(0, start);
    if (!complete.empty()) {
      pzplatform::MutexLock lock(&mutex_);
      for (std::string& line : complete) lines_.push_back(std::move(line));
      changed_.NotifyAll();
    }
  }
  close(fd);
  pzplatform::MutexLock lock(&mutex_);
  // An unfinished last line still counts as a line. It is added under the same lock as
  // output_ended_, so no waiter sees the end without it.
  if (!pending.empty()) lines_.push_back(std::move(pending));
  output_ended_ = true;
  changed_.NotifyAll();
}

bool ChildProcess::WriteLine(const std::string& line) {
  if (stdin_fd_ < 0) return false;
  std::string text = line + "\n";
  size_t written = 0;
  while (written < text.size()) {
    ssize_t put =
        write(stdin_fd_, text.data() + written, text.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    written += static_cast<size_t>(put);
  }
  return true;
}

void ChildProcess::CloseInput() {
  if (stdin_fd_ < 0) return;
  close(stdin_fd_);
  stdin_fd_ = -1;
}

std::vector<std::string> ChildProcess::Lines() const {
  pzplatform::MutexLock lock(&mutex_);
  return lines_;
}

std::optional<size_t> ChildProcess::WaitForLine(
    size_t from, const std::function<bool(const std::string&)>& match,
    std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<size_t> found;
  // Kept across wake-ups so that each line is tested once. The match function runs with mutex_
  // held and so delays the reader.
  size_t next = from;
  pzplatform::MutexLock lock(&mutex_);
  changed_.WaitUntil(&lock, deadline, [&] {
    mutex_.AssertHeld();
    for (; next < lines_.size(); ++next) {
      if (match(lines_[next])) {
        found = next;
        return true;
      }
    }
    // Checked only after the lines, so a match among the last ones is still found.
    return output_ended_;
  });
  return found;
}

bool ChildProcess::WaitForEndOfOutput(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pzplatform::MutexLock lock(&mutex_);
  return changed_.WaitUntil(&lock, deadline, [&] {
    mutex_.AssertHeld();
    return output_ended_;
  });
}

void ChildProcess::Signal(int signal) {
  if (!exit_status_) kill(pid_, signal);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (exit_status_) return exit_status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // waitpid has no timeout, hence the polling. It comes before the deadline check, so even a
    // zero timeout picks up a child that has already ended.
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exit_status_ = StatusOf(status);
      return exit_status_;
    }
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int ChildProcess::Stop(std::chrono::milliseconds grace) {
  CloseInput();
  if (exit_status_) return *exit_status_;
  Signal(SIGTERM);
  // Wait also reaps the child, so the SIGKILL below is sent only when the grace period brought no
  // status.
  if (std::optional<int> status = Wait(grace)) return *status;
  Signal(SIGKILL);
  std::optional<int> status = Wait(std::chrono::seconds(10));
  return status ? *status : -1;
}

}  // namespace pzlivetest
