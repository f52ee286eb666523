/*
 * Turns argv into a mode and a loaded configuration, and carries out the modes that end without
 * running the service. Prepare comes first: it parses into a CommandLine, answers help and version
 * itself, and otherwise loads the configuration and lays a --database value over it. RunCheck and
 * PrintQueues then work from that configuration alone. Results go to `out`, errors to `err` behind
 * the program's name, and the returned int is an exit status.
 */
#include "service/daemon/cli.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "platform/program_io.h"
#include "service/database/store.h"
#include "version/version.h"

namespace pzservice {

std::string Usage() {
  return "usage: pzqueue-service --config FILE [--check | --print-queues "
         "[--database COPY]]\n"
         "       pzqueue-service --help | --version\n"
         "  --config FILE    the JSON configuration\n"
         "  --check          validate the configuration and exit\n"
         "  --print-queues   print the persisted queues as JSON lines and "
         "exit\n"
         "  --database COPY  with --print-queues: read COPY (an SQLite "
         "backup, or a postgresql:// URI) instead of the configured "
         "database\n"
         "  -h, --help       print this text and exit\n"
         "  --version        print the version line and exit\n";
}

bool ParseCommandLine(int argc, const char* const* argv, CommandLine* command,
                      std::string* error) {
  // Filled locally and moved to *command at the end, so a failed parse leaves the caller's value
  // untouched.
  CommandLine result;
  bool have_mode = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Has no value yet: each branch below sets it, continues or returns, and a new branch must do
    // the same.
    Mode mode;
    if (arg == "--config") {
      if (i + 1 >= argc) {
        *error = "--config needs a file";
        return false;
      }
      // An empty path means "not given yet", so an empty argument is refused below; otherwise a
      // second --config could follow it unnoticed.
      if (!result.config_path.empty()) {
        *error = "--config given twice";
        return false;
      }
      // The next argument is taken whatever it looks like: "--config --check" makes "--check" the
      // path and leaves the mode at kRun.
      result.config_path = argv[++i];
      if (result.config_path.empty()) {
        *error = "--config needs a file";
        return false;
      }
      continue;
    } else if (arg == "--database") {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        *error = "--database needs a file or a postgresql:// URI";
        return false;
      }
      if (!result.database.empty()) {
        *error = "--database given twice";
        return false;
      }
      result.database = argv[++i];
      continue;
    } else if (arg == "--check") {
      mode = Mode::kCheck;
    } else if (arg == "--print-queues") {
      mode = Mode::kPrintQueues;
    } else if (arg == "--help" || arg == "-h") {
      mode = Mode::kHelp;
    } else if (arg == "--version") {
      mode = Mode::kVersion;
    } else {
      *error = "unknown argument \"" + arg + "\"";
      return false;
    }
    // Repeating a flag counts too: "--check --check" fails here just as "--check --help" does.
    if (have_mode) {
      *error = "give at most one of --check, --print-queues, --help, --version";
      return false;
    }
    have_mode = true;
    result.mode = mode;
  }
  // Tested after the loop so that --database may stand before or after --print-queues.
  if (!result.database.empty() && result.mode != Mode::kPrintQueues) {
    *error = "--database goes with --print-queues only";
    return false;
  }
  // The message leaves out the URI, which would otherwise carry the password to `err`.
  if (IsPostgresUri(result.database) && UriHoldsPassword(result.database)) {
    *error =
        "--database: the URI holds a password; it belongs in the "
        "configuration's database_password_file";
    return false;
  }
  if (result.mode != Mode::kHelp && result.mode != Mode::kVersion &&
      result.config_path.empty()) {
    *error = "--config FILE is required";
    return false;
  }
  *command = std::move(result);
  return true;
}

int RunCheck(const ServiceConfig& config, std::ostream& out,
             std::ostream& err) {
  std::string schema;
  if (IsPostgresUri(config.database)) {
    // A PostgreSQL database is the service's only when it answers: its
    // schema version is checked as the service checks it at the start.
    std::string error;
    std::unique_ptr<Store> store =
        OpenStoreReadOnly(StoreOptionsOf(config), &error);
    if (store == nullptr) {
      err << "pzqueue-service: " << error << "\n";
      return kExitFailure;
    }
    // One string serves both outcomes: the reason on failure, the text for the parentheses on
    // success. For SQLite it stays empty and the line ends with the database.
    if (!store->CheckIntegrity(&schema)) {
      err << "pzqueue-service: database: " << schema << "\n";
      return kExitFailure;
    }
    schema = " (" + schema + ")";
  }
  out << "configuration is valid: component " << config.component_jid << ", "
      << config.logic.channels.size() << " channel"
      << (config.logic.channels.size() == 1 ? "" : "s") << ", database "
      << config.database << schema << "\n";
  return kExitOk;
}

int PrintQueues(const ServiceConfig& config, std::ostream& out,
                std::ostream& err) {
  std::string error;
  std::unique_ptr<Store> store =
      OpenStoreReadOnly(StoreOptionsOf(config), &error);
  if (store == nullptr) {
    err << "pzqueue-service: " << error << "\n";
    return kExitFailure;
  }
  // Rows are written as they are read, so a failure midway leaves the earlier lines in `out`; the
  // exit status tells.
  bool ok = store->ReadQueues(
      [&](const WaitingRow& row) {
        // The ordered type keeps the insertion order; plain json would sort "joined" before
        // "name".
        nlohmann::ordered_json line;
        line["channel"] = row.channel;
        line["client"] = row.client;
        line["name"] = row.name;
        line["joined"] = FormatUtc(row.joined);
        // Indent -1 keeps each object on one line. Invalid UTF-8 is replaced, where the default
        // handler would throw and end the listing.
        out << line.dump(-1, ' ', false,
                         nlohmann::json::error_handler_t::replace)
            << "\n";
      },
      &error);
  if (!ok) {
    err << "pzqueue-service: " << error << "\n";
    return kExitFailure;
  }
  out.flush();
  return kExitOk;
}

bool HideProcessMemory(std::string* error) {
  // The hard limit is zero as well, so an unprivileged process cannot raise it again.
  rlimit no_core{0, 0};
  if (setrlimit(RLIMIT_CORE, &no_core) != 0 ||
      prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    // Saved before the message is built, since building it may change errno.
    int hide_error = errno;
    *error = "cannot make the process non-dumpable: " +
             pzplatform::ErrorText(hide_error);
    return false;
  }
  return true;
}

int Prepare(int argc, const char* const* argv, CommandLine* command,
            ServiceConfig* config, std::ostream& out, std::ostream& err) {
  std::string error;
  if (!ParseCommandLine(argc, argv, command, &error)) {
    err << "pzqueue-service: " << error << "\n" << Usage();
    return kExitUsage;
  }
  if (command->mode == Mode::kHelp) {
    out << Usage();
    return kExitOk;
  }
  if (command->mode == Mode::kVersion) {
    out << pzversion::VersionLine("pzqueue-service") << "\n";
    return kExitOk;
  }
  if (!LoadConfig(command->config_path, config, &error)) {
    err << "pzqueue-service: " << error << "\n";
    return kExitUsage;
  }
  // Only the database is replaced: password, durability and lease remain the configured ones.
  if (!command->database.empty()) config->database = command->database;
  // Help and version return the same status, so the caller must look at command->mode before using
  // *config.
  return kExitOk;
}

}  // namespace pzservice
