// The host program as a function of its arguments and streams, so that
// main is one call and a test can run the program in its own process.
//
// Thread safety: one run at a time in a process, since the session installs
// itself as the stand-ins' process-wide sinks (see host_session.h).
#ifndef PZQUEUE_HOST_PROGRAM_HOST_PROGRAM_H_
#define PZQUEUE_HOST_PROGRAM_HOST_PROGRAM_H_

#include <cstdio>
#include <istream>
#include <string>
#include <vector>

namespace pzhostprogram {

// Exit statuses, as the usage text gives them.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitPluginUnusable = 1;
inline constexpr int kExitBadInput = 2;
// A `wait` whose event did not come in time.
inline constexpr int kExitWaitTimedOut = 3;
// In live mode, a failed login (a wrong password, a failed TLS check)
// shares the status of an unusable plug-in: nothing could be done.
inline constexpr int kExitLoginFailed = 1;
// Standard output could not be written. Not 3: that is what abort() exits
// with on Windows, so a crash could not be told from this.
inline constexpr int kExitOutputFailed = 4;

// The streams of one run; each must outlive it.
struct ProgramStreams {
  std::istream* in = nullptr;   // standard input
  bool in_is_terminal = false;  // a person typing: prompts, no echo
  std::FILE* out = nullptr;     // the session's lines
  std::FILE* err = nullptr;     // messages and prompts
};

// Runs pzqueue-host with `args` (without the program name) and returns its
// exit status. The plug-in is loaded from beside the running program unless
// --plugin names another.
int RunHostProgram(const std::vector<std::string>& args,
                   const ProgramStreams& streams);

}  // namespace pzhostprogram

#endif  // PZQUEUE_HOST_PROGRAM_HOST_PROGRAM_H_
