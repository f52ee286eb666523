// What a host session shows, in one of two forms: lines for a person to
// read, or one JSON object per line for tools.
//
// Each call writes its lines at once and flushes them, so that the lines
// come in the order of the calls, even when the calls come from several
// threads. A line that cannot be written is not retried; WriteFailure says
// that it happened.
//
// Thread safety: every operation may be called from any thread.
#ifndef PZQUEUE_HOST_PROGRAM_SESSION_OUTPUT_H_
#define PZQUEUE_HOST_PROGRAM_SESSION_OUTPUT_H_

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/host_call.h"
#include "host/wirehub/wirehub_control.h"
#include "host_program/script_reader.h"
#include "pzqueue/queue_record.h"

namespace pzhostprogram {

// A host event as the host's sink saw it, copied during the NotifyEvent
// call.
struct HostEvent {
  uint32_t id = 0;
  // The payload's four fields; none when the id is not one of the queue
  // events or the payload was null, since then it is no QueueRecord.
  std::optional<QueueRecord> record;
  // GetQueueCount read during the call; none while nothing is registered
  // under "pzqueue_interface".
  std::optional<int> count;
};

class SessionOutput {
 public:
  virtual ~SessionOutput() = default;

  // A command is about to be carried out.
  virtual void CommandBegins(const Command& command) = 0;
  // What the plug-in caused.
  virtual void Event(const HostEvent& event) = 0;
  virtual void Outbound(const pzhost::wirehub::OutboundRequest& request) = 0;
  virtual void HostCall(const pzhost::HostCall& call) = 0;
  // How a command ended: the plug-in's result (none: no listener took a
  // stanza), the queue count, or why the host could not carry it out.
  virtual void Result(std::optional<int32_t> result) = 0;
  virtual void Count(int count) = 0;
  virtual void Error(const std::string& message) = 0;
  // The input has ended with the plug-in still running; the host stops it.
  virtual void StoppingAtEnd() = 0;

  // The waiting list as the host's consumer keeps it, in order.
  virtual void List(const std::vector<QueueRecord>& entries) = 0;

  // Live mode: the stream came up as `jid`, or went down (or an attempt
  // failed) for `reason`.
  virtual void Connected(const std::string& jid) = 0;
  virtual void Disconnected(const std::string& reason) = 0;
  // Live mode: the reply to an outbound request (see LinkObserver).
  virtual void Reply(const std::string& outcome, const std::string& stanza) = 0;
  // Live mode: a warning of the connection.
  virtual void Warning(const std::string& line) = 0;

  // Why a line could not be written in full to the stream, as the system
  // said at the first such failure; none while every line has been written.
  virtual std::optional<std::string> WriteFailure() const = 0;
};

// `out` must outlive the output. The JSON form writes the objects of the
// host program's documented line formats. The form for people echoes each
// command first when `echo_commands` is set (a script; not a person typing
// at a prompt).
std::unique_ptr<SessionOutput> MakeJsonOutput(std::FILE* out);
std::unique_ptr<SessionOutput> MakeTextOutput(std::FILE* out,
                                              bool echo_commands);

}  // namespace pzhostprogram

#endif  // PZQUEUE_HOST_PROGRAM_SESSION_OUTPUT_H_
