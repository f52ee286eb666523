#include "host_program/host_program.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>

#include "host/plugin_library.h"
#include "host_program/host_session.h"
#include "host_program/live_link.h"
#include "host_program/script_reader.h"
#include "host_program/session_output.h"
#include "platform/program_io.h"
#include "version/version.h"

namespace pzhostprogram {

namespace {

constexpr char kUsage[] =
    "usage: pzqueue-host [--json] [--trace] [--plugin PATH] [--wait-timeout "
    "S]\n"
    "                    [--connect JID [--password-file FILE]\n"
    "                     [--server HOST[:PORT]] [--ca FILE] [--service JID]\n"
    "                     [--nick NAME] [--resource NAME]] [SCRIPT | -]\n"
    "\n"
    "Loads the plug-in (by default the one beside this program), plays its\n"
    "host and runs the session SCRIPT, or standard input for \"-\". With a\n"
    "terminal and no SCRIPT it reads commands at a prompt.\n"
    "\n"
    "  --json         one JSON object per line instead of text for people\n"
    "  --trace        also show every call that the plug-in makes on the host\n"
    "  --plugin PATH  the plug-in library to load\n"
    "  --wait-timeout S  how long \"wait\" waits, in seconds (default 10)\n"
    "  -h, --help     print this text and exit\n"
    "  --version      print the version line and exit\n"
    "\n"
    "Live mode (Linux): WireHub is an XMPP client connection, SCRAM over\n"
    "TLS, set up by the first \"start\" or \"connect\".\n"
    "  --connect JID        the account to log in as\n"
    "  --password-file FILE its password, on the first line (default: the\n"
    "                       environment variable PZQUEUE_PASSWORD)\n"
    "  --server HOST[:PORT] where to connect (default: the JID's domain)\n"
    "  --ca FILE            trust the CAs in FILE as well as the system's\n"
    "  --service JID        the queue service (default: service discovery)\n"
    "  --nick NAME          the nickname sent to the service\n"
    "  --resource NAME      the resource, kept across reconnects (default:\n"
    "                       a random one)\n"
    "\n"
    "Commands, one per line (TEXT is a JSON string literal; leaving it out\n"
    "passes a null pointer):\n"
    "  start | start null | stop | eventmgr on|off | mode N\n"
    "  push XML | push <<TAG | deliver CODE XML | deliver CODE <<TAG\n"
    "  request [TEXT] | cancel [TEXT] | ack [TEXT] | count | handle A B C\n"
    "  wait CODE [KEY=TEXT ...] | list | connect | disconnect\n"
    "\n"
    "Exit status: 0; 1 when the plug-in cannot be loaded or the login fails;\n"
    "2 when the command line or a script line cannot be read; 3 when a wait\n"
    "times out; 4 when standard output cannot be written (the session stops\n"
    "at once).\n";

struct Options {
  bool json = false;
  bool trace = false;
  std::string plugin_path;
  std::string script;  // "" for none, "-" for standard input
  std::chrono::milliseconds wait_timeout{10000};
  bool live = false;
  LiveSettings live_settings;
};

// The options of the live mode that take a value, and where it goes.
std::string* LiveValue(const std::string& option, LiveSettings* live) {
  if (option == "--connect") return &live->jid;
  if (option == "--password-file") return &live->password_file;
  if (option == "--ca") return &live->ca_file;
  if (option == "--service") return &live->service_jid;
  if (option == "--nick") return &live->nick;
  if (option == "--resource") return &live->resource;
  return nullptr;
}

// "HOST", "HOST:PORT", "[V6]" or "[V6]:PORT".
bool ParseServer(const std::string& text, LiveSettings* live) {
  std::string host = text;
  std::string port;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos) return false;
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return false;
      port = text.substr(close + 2);
      if (port.empty()) return false;
    }
  } else if (size_t colon = text.find(':'); colon != std::string::npos) {
    if (text.find(':', colon + 1) != std::string::npos) {
      port.clear();  // a bare IPv6 address
    } else {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
      if (port.empty()) return false;
    }
  }
  if (host.empty()) return false;
  live->server_host = host;
  live->server_port = 0;
  if (!port.empty()) {
    int number = 0;
    auto [end, error] =
        std::from_chars(port.data(), port.data() + port.size(), number);
    if (error != std::errc() || end != port.data() + port.size() ||
        number < 1 || number > 65535) {
      return false;
    }
    live->server_port = number;
  }
  return true;
}

// Positive seconds, with a fraction if wanted, up to a day.
bool ParseSeconds(const std::string& text, std::chrono::milliseconds* out) {
  if (text.empty() ||
      text.find_first_not_of("0123456789.") != std::string::npos) {
    return false;
  }
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !(seconds > 0) || seconds > 86400) {
    return false;
  }
  *out = std::chrono::milliseconds(
      std::max<int64_t>(1, std::llround(seconds * 1000)));
  return true;
}

// What a run prints instead of a session: nothing, the usage, the version.
enum class Info { kNone, kHelp, kVersion };

// Reads the option args[*i], and its value (then *i moves on to it). False,
// with a message on `err`, when it cannot be read. Sets *info for --help
// and --version.
bool ParseOption(const std::vector<std::string>& args, size_t* i,
                 std::FILE* err, Options* options, Info* info) {
  const std::string& arg = args[*i];
  const bool has_value = *i + 1 < args.size();
  if (arg == "--help" || arg == "-h") {
    *info = Info::kHelp;
  } else if (arg == "--version") {
    *info = Info::kVersion;
  } else if (arg == "--json") {
    options->json = true;
  } else if (arg == "--trace") {
    options->trace = true;
  } else if (arg == "--plugin") {
    if (!has_value) {
      std::fprintf(err, "pzqueue-host: --plugin needs a PATH\n");
      return false;
    }
    options->plugin_path = args[++*i];
  } else if (arg == "--wait-timeout") {
    if (!has_value || !ParseSeconds(args[*i + 1], &options->wait_timeout)) {
      std::fprintf(err,
                   "pzqueue-host: --wait-timeout needs a number of seconds "
                   "greater than 0, at most 86400\n");
      return false;
    }
    ++*i;
  } else if (arg == "--server") {
    if (!has_value || !ParseServer(args[*i + 1], &options->live_settings)) {
      std::fprintf(err,
                   "pzqueue-host: --server needs HOST or HOST:PORT (PORT "
                   "from 1 to 65535)\n");
      return false;
    }
    ++*i;
  } else if (std::string* value = LiveValue(arg, &options->live_settings)) {
    if (!has_value || args[*i + 1].empty()) {
      std::fprintf(err, "pzqueue-host: %s needs a value\n", arg.c_str());
      return false;
    }
    *value = args[++*i];
    if (arg == "--connect") options->live = true;
  } else if (arg.compare(0, 10, "--password") == 0) {
    // Never echoed: it may hold a password.
    std::fprintf(err,
                 "pzqueue-host: a password is never taken from the command "
                 "line: give --password-file FILE or set %s\n",
                 kPasswordVariable);
    return false;
  } else if (arg.size() > 1 && arg[0] == '-') {
    std::fprintf(err, "pzqueue-host: unknown option %s\n%s", arg.c_str(),
                 kUsage);
    return false;
  } else if (!options->script.empty()) {
    std::fprintf(err, "pzqueue-host: one SCRIPT only\n%s", kUsage);
    return false;
  } else {
    options->script = arg;
  }
  return true;
}

// The live mode's options go with --connect, and the resource is given once.
bool CheckLiveOptions(const Options& options, std::FILE* err) {
  const LiveSettings& live = options.live_settings;
  const bool live_options =
      !live.password_file.empty() || !live.server_host.empty() ||
      !live.ca_file.empty() || !live.service_jid.empty() ||
      !live.nick.empty() || !live.resource.empty();
  if (live_options && !options.live) {
    std::fprintf(err,
                 "pzqueue-host: the live mode's options need --connect JID\n");
    return false;
  }
  if (options.live && !live.resource.empty() &&
      live.jid.find('/') != std::string::npos) {
    std::fprintf(err,
                 "pzqueue-host: give the resource either in the JID or with "
                 "--resource, not both\n");
    return false;
  }
  return true;
}

// False, with a message on `err`, when the command line cannot be read.
// Sets *info for --help or --version, and then reads no further.
bool ParseOptions(const std::vector<std::string>& args, std::FILE* err,
                  Options* options, Info* info) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (!ParseOption(args, &i, err, options, info)) return false;
    if (*info != Info::kNone) return true;
  }
  return CheckLiveOptions(*options, err);
}

// The SCRIPT read whole into *script_text, so that a missing file costs
// nothing before the plug-in is loaded; or standard input, read as it
// comes. False, with a message on `err`, when the script cannot be read.
bool OpenInput(const Options& options, const ProgramStreams& streams,
               std::istringstream* script_text, std::istream** input) {
  *input = streams.in;
  if (options.script.empty() || options.script == "-") return true;
  std::string contents;
  std::string error;
  if (!pzplatform::ReadWholeFile(options.script, &contents, &error)) {
    std::fprintf(streams.err, "pzqueue-host: cannot read the script %s: %s\n",
                 options.script.c_str(), error.c_str());
    return false;
  }
  script_text->str(contents);
  *input = script_text;
  return true;
}

// The prompts at a terminal, on standard error, so that standard output
// holds only what the session printed, in either form. Empty otherwise.
ScriptReader::PromptFunction MakePrompt(bool interactive, std::FILE* err) {
  if (!interactive) return nullptr;
  std::fputs(
      "pzqueue-host: one command per line; end of input ends the "
      "session\n",
      err);
  return [err](bool continuation) {
    std::fputs(continuation ? "...> " : "pzqueue> ", err);
    std::fflush(err);
  };
}

// Runs the commands one at a time until the input ends or one ends the
// session; returns the exit status so far.
int RunCommands(ScriptReader& reader, HostSession& session,
                const SessionOutput& output, bool interactive, std::FILE* err) {
  Command command;
  std::string error;
  for (;;) {
    ScriptReader::Status read = reader.Next(&command, &error);
    if (read == ScriptReader::Status::kEnd) return kExitSuccess;
    if (read == ScriptReader::Status::kError) {
      std::fwrite(error.data(), 1, error.size(), err);
      std::fputc('\n', err);
      // A person at the prompt may try again; a script stops here.
      if (interactive) continue;
      return kExitBadInput;
    }
    session.Run(command);
    // Nobody would see what the next commands do.
    if (output.WriteFailure()) return kExitSuccess;
    if (session.end_status()) return *session.end_status();
  }
}

// The exit status once everything has been written: `status`, unless a
// line could not be written (`failure`, or what fflush and ferror say now),
// since then the output that the caller reads is incomplete. That gets a
// message on `err` and kExitOutputFailed.
int CheckOutput(std::FILE* out, std::FILE* err,
                std::optional<std::string> failure, int status) {
  if (std::fflush(out) != 0) {
    const int error = errno;
    if (!failure) failure = error != 0 ? pzplatform::ErrorText(error) : "";
  }
  if (std::ferror(out) != 0 && !failure) failure = "";
  if (!failure) return status;
  std::fprintf(err, "pzqueue-host: cannot write standard output%s%s\n",
               failure->empty() ? "" : ": ", failure->c_str());
  return kExitOutputFailed;
}

}  // namespace

int RunHostProgram(const std::vector<std::string>& args,
                   const ProgramStreams& streams) {
  std::FILE* const out = streams.out;
  std::FILE* const err = streams.err;
  Options options;
  Info info = Info::kNone;
  if (!ParseOptions(args, err, &options, &info)) return kExitBadInput;
  if (info == Info::kHelp) {
    std::fputs(kUsage, out);
    return CheckOutput(out, err, std::nullopt, kExitSuccess);
  }
  if (info == Info::kVersion) {
    const std::string line = pzversion::VersionLine("pzqueue-host") + "\n";
    std::fputs(line.c_str(), out);
    return CheckOutput(out, err, std::nullopt, kExitSuccess);
  }

  std::istringstream script_text;
  std::istream* input = nullptr;
  if (!OpenInput(options, streams, &script_text, &input)) return kExitBadInput;
  const bool interactive = options.script.empty() && streams.in_is_terminal;

  const std::string plugin_path = options.plugin_path.empty()
                                      ? pzhost::PluginLibrary::DefaultPath()
                                      : options.plugin_path;
  std::string load_error;
  std::unique_ptr<pzhost::PluginLibrary> plugin =
      pzhost::PluginLibrary::Load(plugin_path, &load_error);
  if (plugin == nullptr) {
    std::fprintf(err, "pzqueue-host: %s\n", load_error.c_str());
    return kExitPluginUnusable;
  }

  std::unique_ptr<SessionOutput> output =
      options.json ? MakeJsonOutput(out) : MakeTextOutput(out, !interactive);

  ScriptReader::PromptFunction prompt = MakePrompt(interactive, err);
  int status = kExitSuccess;
  {
    HostSession session(*plugin, *output, options.trace);
    session.SetWaitTimeout(options.wait_timeout);
    if (options.live) {
      std::string live_error;
      if (!session.GoLive(options.live_settings, &live_error)) {
        std::fprintf(err, "pzqueue-host: %s\n", live_error.c_str());
        return kExitBadInput;
      }
    }
    ScriptReader reader(*input, prompt);
    status = RunCommands(reader, session, *output, interactive, err);
    session.Finish();
  }
  if (interactive) std::fputc('\n', err);
  return CheckOutput(out, err, output->WriteFailure(), status);
}

}  // namespace pzhostprogram
