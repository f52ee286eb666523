/*
 * Runs a program by fork and exec and tracks it through one process id, which is positive from a
 * successful fork until the child has been reaped. Start reports exec failures by reading a
 * close-on-exec pipe. Later calls pass through Reap, the one place that collects the exit status,
 * stores it in last_exit_ and clears pid_. Signals go out only while pid_ is set, so they cannot
 * reach a process that took over a reaped child's number.
 */
#include "testing/child_process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/program_io.h"

extern char** environ;

namespace pztest {

namespace {

using Clock = std::chrono::steady_clock;

// A status that is neither an exit nor a death by signal leaves the defaults: exited false, code
// 0, signal 0.
ChildExit FromStatus(int status) {
  ChildExit result;
  if (WIFEXITED(status)) {
    result.exited = true;
    result.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

// Append mode lets two separate opens of the same path, one for each output stream, add to the
// file without overwriting each other.
int OpenOutput(const std::string& path) {
  if (path.empty()) return open("/dev/null", O_WRONLY | O_CLOEXEC);
  return open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

}  // namespace

// Kill comes before CloseStdin, so the child does not see end of input and begin an orderly exit
// first.
ChildProcess::~ChildProcess() {
  if (pid_ > 0) Kill();
  CloseStdin();
}

bool ChildProcess::Start(const std::vector<std::string>& argv,
                         const ChildOptions& options, std::string* error) {
  // running() also reaps a child that has ended, so the same object can start another program
  // afterwards.
  if (pid_ > 0 && running()) {
    *error = "a child is already running";
    return false;
  }
  if (argv.empty()) {
    *error = "no program";
    return false;
  }
  std::string program = argv[0];
  if (program.find('/') == std::string::npos) program = FindProgram(program);
  if (program.empty() || access(program.c_str(), X_OK) != 0) {
    *error = "cannot run " + argv[0];
    return false;
  }

  // Everything the child needs is prepared here: between fork and exec it
  // may only make system calls.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // An entry without '=' yields its whole text, since find returns npos; that is how a bare "NAME"
  // matches an inherited variable.
  auto name_of = [](const std::string& entry) {
    return entry.substr(0, entry.find('='));
  };
  // With A=0, B=2 and C=3 inherited and options of "A=1" and "B", the first loop keeps only C=3
  // and the second adds A=1; B is gone.
  std::vector<std::string> environment_storage;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string inherited = *entry;
    bool replaced = false;
    for (const std::string& own : options.environment) {
      replaced = replaced || name_of(own) == name_of(inherited);
    }
    if (!replaced) environment_storage.push_back(std::move(inherited));
  }
  for (const std::string& entry : options.environment) {
    if (entry.find('=') != std::string::npos) {
      environment_storage.push_back(entry);
    }
  }
  // These pointers lead into environment_storage, which must not grow or change from here until
  // exec.
  std::vector<char*> environment;
  environment.reserve(environment_storage.size() + 1);
  for (std::string& entry : environment_storage) {
    environment.push_back(entry.data());
  }
  environment.push_back(nullptr);

  int in = -1;
  int pipe_fds[2] = {-1, -1};
  if (options.stdin_pipe) {
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
      *error = std::string("pipe: ") + pzplatform::ErrorText(errno);
      return false;
    }
    in = pipe_fds[0];
  } else {
    in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  int out = OpenOutput(options.stdout_path);
  // dup shares one open file between both streams. If opening stdout failed, dup(-1) fails too and
  // the check below catches it.
  int err =
      options.stderr_path.empty() ? dup(out) : OpenOutput(options.stderr_path);
  // The exec status comes back through this pipe: it closes on exec.
  int status_pipe[2] = {-1, -1};
  if (in < 0 || out < 0 || err < 0 || pipe2(status_pipe, O_CLOEXEC) != 0) {
    *error = std::string("cannot set up the child's files: ") +
             pzplatform::ErrorText(errno);
    // The read end of the stdin pipe is already covered by `in`, so only pipe_fds[1] is listed;
    // naming both would close one descriptor twice.
    for (int fd : {in, out, err, pipe_fds[1], status_pipe[0], status_pipe[1]}) {
      if (fd >= 0) close(fd);
    }
    return false;
  }
  const pid_t parent = getpid();

  pid_t pid = fork();
  if (pid == 0) {
    // The child: die with the thread that started it; default signals,
    // none blocked; its own process group.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal will come; a changed parent id
    // reveals that case.
    if (getppid() != parent) _exit(127);
    setpgid(0, 0);
    // The signal mask and ignored signals survive exec, so without this reset the program would
    // inherit the test's settings.
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    struct sigaction default_action;
    std::memset(&default_action, 0, sizeof(default_action));
    default_action.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
      sigaction(sig, &default_action, nullptr);
    // The copies made by dup2 do not carry the close-on-exec flag, so they stay open in the new
    // program while the originals close.
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execve(program.c_str(), args.data(), environment.data());
    // Reached only when execve failed; the error number goes to the parent, which is waiting in
    // read.
    int code = errno;
    ssize_t ignored = write(status_pipe[1], &code, sizeof(code));
    (void)ignored;
    _exit(127);
  }
  // Saved now because setpgid and close may overwrite errno.
  int fork_error = errno;
  // From this side too, so that the group exists before any signal to it
  // (refused, harmlessly, once the child has exec'd).
  if (pid > 0) setpgid(pid, pid);
  // The parent must drop its own write end, or the read below would never see end of file after a
  // successful exec.
  close(status_pipe[1]);
  close(in);
  close(out);
  close(err);
  if (pid < 0) {
    *error = std::string("fork: ") + pzplatform::ErrorText(fork_error);
    close(status_pipe[0]);
    if (pipe_fds[1] >= 0) close(pipe_fds[1]);
    return false;
  }
  int exec_errno = 0;
  ssize_t got;
  do {
    got = read(status_pipe[0], &exec_errno, sizeof(exec_errno));
  } while (got < 0 && errno == EINTR);
  close(status_pipe[0]);
  pid_ = pid;
  last_exit_.reset();
  // Zero bytes mean the pipe closed on exec, so the program is running. Any bytes are the child's
  // errno; it is about to call _exit(127), so the blocking reap is short.
  if (got > 0) {
    Reap(true);
    if (pipe_fds[1] >= 0) close(pipe_fds[1]);
    *error = "cannot run " + program + ": " + pzplatform::ErrorText(exec_errno);
    return false;
  }
  // Stays -1 without stdin_pipe, which makes WriteStdin return false.
  stdin_fd_ = pipe_fds[1];
  return true;
}

// Returns true when no child is left to wait for, false while it still runs. If waitpid itself
// fails, a default ChildExit is recorded and the child counts as gone.
bool ChildProcess::Reap(bool block) {
  if (pid_ <= 0) return true;
  int status = 0;
  pid_t got;
  do {
    got = waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return false;
  last_exit_ = got == pid_ ? FromStatus(status) : ChildExit{};
  pid_ = -1;
  return true;
}

bool ChildProcess::running() { return pid_ > 0 && !Reap(false); }

bool ChildProcess::Signal(int signal) {
  if (!running()) return false;
  return SignalGroup(signal);
}

bool ChildProcess::SignalGroup(int signal) {
  // The child leads its own group; the child alone if it left the group.
  return kill(-pid_, signal) == 0 || kill(pid_, signal) == 0;
}

// Polls every 2 ms. The child is checked before the deadline, so a timeout of zero still notices
// one that has already ended. Returns nullopt at once if no child was ever started.
std::optional<ChildExit> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  while (true) {
    if (pid_ <= 0 || Reap(false)) return last_exit_;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// If the child ended before SIGTERM could be sent, Signal has already reaped it and Kill just
// returns the stored result.
ChildExit ChildProcess::Terminate(std::chrono::milliseconds grace) {
  if (Signal(SIGTERM)) {
    if (std::optional<ChildExit> ended = Wait(grace)) return *ended;
  }
  return Kill();
}

ChildExit ChildProcess::Kill() {
  if (pid_ > 0) {
    SignalGroup(SIGKILL);
    Reap(true);
  }
  return last_exit_.value_or(ChildExit{});
}

bool ChildProcess::WriteStdin(const std::string& text) {
  if (stdin_fd_ < 0) return false;
  size_t done = 0;
  // A pipe may accept only part of the text, so the loop continues from `done`; it blocks while
  // the pipe is full. Empty text succeeds without a write.
  while (done < text.size()) {
    ssize_t wrote = write(stdin_fd_, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
  }
  return true;
}

void ChildProcess::CloseStdin() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
}

std::string FindProgram(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  // For "/bin:/usr/bin" (13 characters) the ranges are 0 to 4 and 5 to 13, then start becomes 14
  // and the loop ends. Empty entries, where end equals start, are skipped.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + program;
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::string();
}

int RunProgram(const std::vector<std::string>& argv,
               const std::string& log_path, std::chrono::milliseconds timeout) {
  ChildProcess child;
  std::string error;
  ChildOptions options;
  // stderr_path stays empty, so errors land in the same log.
  options.stdout_path = log_path;
  if (!child.Start(argv, options, &error)) return -1;
  std::optional<ChildExit> ended = child.Wait(timeout);
  if (!ended.has_value()) {
    child.Kill();
    return -1;
  }
  return ended->exited ? ended->code : -1;
}

}  // namespace pztest
