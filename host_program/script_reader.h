// Reading session scripts: one command per line.
//
// A line is split into its command word and the rest at the first blank
// (space or tab); blanks before the command word and between it and its
// arguments are skipped. Lines that are empty, blank, or whose first
// non-blank character is '#' are skipped. A carriage return at the end of a
// line is dropped, so scripts written on Windows read the same, and a UTF-8
// byte-order mark before the first line is skipped.
//
//   start                 Dll_Startup with the host's core
//   start null            Dll_Startup with a null core
//   stop                  Dll_Shutdown
//   eventmgr on|off       whether the core hands out "core_eventmagr"
//   mode N                what GetRNVMode returns from now on
//   push XML              XML (the rest of the line, byte for byte) with
//                         event code 25; an empty rest is an empty text
//   push <<TAG            the lines that follow, up to one that is exactly
//                         TAG, joined by "\n" (no "\n" after the last)
//   deliver CODE XML      like push, with event code CODE (also <<TAG)
//   request [TEXT]        IPZQueue::RequestQueue
//   cancel [TEXT]         IPZQueue::CancelQueue
//   ack [TEXT]            IPZQueue::AckClient
//   count                 IPZQueue::GetQueueCount
//   handle A B C          IEventHandler::HandleEvent
//   wait CODE [KEY=TEXT ...]
//                         waits for the next event with that code whose
//                         named fields equal the TEXTs; CODE is an event id,
//                         "connected" or "disconnected"
//   list                  the waiting list as the host's consumer keeps it
//   connect               sets the live stream up
//   disconnect            drops the live stream
//
// The KEYs of `wait` are the fields of its event's line: client, name,
// group and time for an event id, jid for "connected", reason for
// "disconnected"; each at most once.
//
// TEXT is one JSON string literal ("support", "", "\u00e9") and nothing
// else: no byte-order mark before it, no NUL byte in or after it. Leaving it
// out passes a null pointer. It may not hold U+0000, since the plug-in
// receives it as a NUL-terminated string. Numbers are decimal: N is an int,
// CODE, A, B and C are unsigned 32-bit values.
//
// Thread safety: a reader is used by one thread at a time.
#ifndef PZQUEUE_HOST_PROGRAM_SCRIPT_READER_H_
#define PZQUEUE_HOST_PROGRAM_SCRIPT_READER_H_

#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pzhostprogram {

enum class CommandKind {
  kStart,          // Dll_Startup(core)
  kStartNullCore,  // Dll_Startup(nullptr)
  kStop,           // Dll_Shutdown()
  kEventManager,   // `on`
  kMode,           // `mode`
  kDeliver,        // `event_code`, `xml` (push and deliver)
  kRequest,        // `text`
  kCancel,         // `text`
  kAck,            // `text`
  kCount,
  kHandle,  // `handle_args`
  kWait,    // `wait`
  kList,
  kConnect,
  kDisconnect,
};

// What `wait` waits for.
struct WaitSpec {
  enum class What { kHostEvent, kConnected, kDisconnected };
  What what = What::kHostEvent;
  uint32_t code = 0;  // kHostEvent: the event id
  // Field names and the texts that they must equal, as written.
  std::vector<std::pair<std::string, std::string>> fields;
};

struct Command {
  CommandKind kind = CommandKind::kStart;
  int line = 0;                         // the line it starts on, from 1
  std::string source;                   // its lines as written, joined by "\n"
  bool on = false;                      // kEventManager
  int mode = 0;                         // kMode
  uint32_t event_code = 0;              // kDeliver
  std::string xml;                      // kDeliver
  std::optional<std::string> text;      // kRequest, kCancel, kAck; none: null
  uint32_t handle_args[3] = {0, 0, 0};  // kHandle
  WaitSpec wait;                        // kWait
};

// The event code with which `push` delivers a stanza.
inline constexpr uint32_t kPushEventCode = 25;

class ScriptReader {
 public:
  // Called before each line is read: `continuation` is false for the first
  // line of a command and true for the lines of a <<TAG text. For prompts.
  using PromptFunction = std::function<void(bool continuation)>;

  // `in` must outlive the reader. `prompt` may be empty.
  explicit ScriptReader(std::istream& in, PromptFunction prompt = nullptr);

  ScriptReader(const ScriptReader&) = delete;
  ScriptReader& operator=(const ScriptReader&) = delete;

  enum class Status { kCommand, kEnd, kError };

  // Reads the next command into *command (kCommand), or finds the end of
  // the input (kEnd), or a line that cannot be read (kError, with *error
  // "line N: reason", N the line where the command starts; a reason never
  // holds a NUL byte, since what it quotes of the line is escaped). After an
  // error the bad command has been consumed and reading may go on.
  Status Next(Command* command, std::string* error);

 private:
  // Reads one line without its line break (and a carriage return before
  // it). False at the end of the input.
  bool ReadLine(std::string* line, bool continuation);

  // Parses the command on `line`, reading the lines of a <<TAG text when
  // it has one. False with *reason when it cannot.
  bool Parse(const std::string& line, Command* command, std::string* reason);

  // The XML of push or deliver: `rest` itself, or the lines of <<TAG.
  bool ReadXml(const std::string& rest, Command* command, std::string* reason);

  std::istream& in_;
  PromptFunction prompt_;
  int line_number_ = 0;  // of the line read last
};

}  // namespace pzhostprogram

#endif  // PZQUEUE_HOST_PROGRAM_SCRIPT_READER_H_
