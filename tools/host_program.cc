#include "tools/host_program.h"

#include <cerrno>
#include <memory>
#include <optional>
#include <sstream>

#include "host/plugin_library.h"
#include "platform/program_io.h"
#include "tools/host_session.h"
#include "tools/script_reader.h"
#include "tools/session_output.h"

namespace pztools {

namespace {

constexpr char kUsage[] =
    "usage: pzqueue-host [--json] [--trace] [--plugin PATH] [SCRIPT | -]\n"
    "\n"
    "Loads the plug-in (by default the one beside this program), plays its\n"
    "host and runs the session SCRIPT, or standard input for \"-\". With a\n"
    "terminal and no SCRIPT it reads commands at a prompt.\n"
    "\n"
    "  --json         one JSON object per line instead of text for people\n"
    "  --trace        also show every call that the plug-in makes on the host\n"
    "  --plugin PATH  the plug-in library to load\n"
    "\n"
    "Commands, one per line (TEXT is a JSON string literal; leaving it out\n"
    "passes a null pointer):\n"
    "  start | start null | stop | eventmgr on|off | mode N\n"
    "  push XML | push <<TAG | deliver CODE XML | deliver CODE <<TAG\n"
    "  request [TEXT] | cancel [TEXT] | ack [TEXT] | count | handle A B C\n"
    "\n"
    "Exit status: 0; 1 when the plug-in cannot be loaded; 2 when the\n"
    "command line or a script line cannot be read; 4 when standard output\n"
    "cannot be written (the session stops at once).\n";

struct Options {
  bool json = false;
  bool trace = false;
  std::string plugin_path;
  std::string script;  // "" for none, "-" for standard input
};

// False, with a message on `err`, when the command line cannot be read.
// Sets *help for --help.
bool ParseOptions(const std::vector<std::string>& args, std::FILE* err,
                  Options* options, bool* help) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      *help = true;
      return true;
    } else if (arg == "--json") {
      options->json = true;
    } else if (arg == "--trace") {
      options->trace = true;
    } else if (arg == "--plugin") {
      if (i + 1 == args.size()) {
        std::fprintf(err, "pzqueue-host: --plugin needs a PATH\n");
        return false;
      }
      options->plugin_path = args[++i];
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
  }
  return true;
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
  bool help = false;
  if (!ParseOptions(args, err, &options, &help)) return kExitBadInput;
  if (help) {
    std::fputs(kUsage, out);
    return CheckOutput(out, err, std::nullopt, kExitSuccess);
  }

  // The script is read whole before the plug-in is loaded, so that a
  // missing file costs nothing; standard input is read as it comes.
  std::istringstream script_text;
  std::istream* input = streams.in;
  const bool interactive = options.script.empty() && streams.in_is_terminal;
  if (!options.script.empty() && options.script != "-") {
    std::string contents;
    std::string error;
    if (!pzplatform::ReadWholeFile(options.script, &contents, &error)) {
      std::fprintf(err, "pzqueue-host: cannot read the script %s: %s\n",
                   options.script.c_str(), error.c_str());
      return kExitBadInput;
    }
    script_text.str(contents);
    input = &script_text;
  }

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

  // Prompts go to standard error, so that standard output holds only what
  // the session printed, in either form.
  ScriptReader::PromptFunction prompt;
  if (interactive) {
    std::fputs(
        "pzqueue-host: one command per line; end of input ends the "
        "session\n",
        err);
    prompt = [err](bool continuation) {
      std::fputs(continuation ? "...> " : "pzqueue> ", err);
      std::fflush(err);
    };
  }

  int status = kExitSuccess;
  {
    HostSession session(*plugin, *output, options.trace);
    ScriptReader reader(*input, prompt);
    Command command;
    std::string error;
    for (;;) {
      ScriptReader::Status read = reader.Next(&command, &error);
      if (read == ScriptReader::Status::kEnd) break;
      if (read == ScriptReader::Status::kError) {
        std::fwrite(error.data(), 1, error.size(), err);
        std::fputc('\n', err);
        // A person at the prompt may try again; a script stops here.
        if (interactive) continue;
        status = kExitBadInput;
        break;
      }
      session.Run(command);
      // Nobody would see what the next commands do.
      if (output->WriteFailure()) break;
    }
    session.Finish();
  }
  if (interactive) std::fputc('\n', err);
  return CheckOutput(out, err, output->WriteFailure(), status);
}

}  // namespace pztools
