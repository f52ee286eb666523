// The command line of pzqueue-service and its modes that do not connect.
//
//   pzqueue-service --config FILE                 run the service
//   pzqueue-service --config FILE --check         validate FILE, exit 0
//   pzqueue-service --config FILE --print-queues  the persisted queues
//     [--database COPY]                           ... of COPY, a backup or
//                                                 another PostgreSQL database
//   pzqueue-service --help | --version            the usage, the version line
//
// Exit statuses: 0 done, 1 a runtime failure (e.g. the database), 2 a bad
// command line or configuration; with 2 nothing was started.
#ifndef PZQUEUE_SERVICE_DAEMON_CLI_H_
#define PZQUEUE_SERVICE_DAEMON_CLI_H_

#include <ostream>
#include <string>

#include "service/config/config.h"

namespace pzservice {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

enum class Mode { kRun, kCheck, kPrintQueues, kHelp, kVersion };

struct CommandLine {
  Mode mode = Mode::kRun;
  std::string config_path;
  // --database: the SQLite file (a backup copy) or the postgresql:// URI
  // (without a password) that --print-queues reads instead of the
  // configured database; empty when not given.
  std::string database;
};

// Parses argv. Returns false with *error (one line) on a bad command line.
bool ParseCommandLine(int argc, const char* const* argv, CommandLine* command,
                      std::string* error);

// The usage text.
std::string Usage();

// --check: the configuration has been loaded; says so on `out`. On
// PostgreSQL it also connects and checks the schema version (as the
// service does at its start), and says it on `out`, or why not on `err`
// (kExitFailure). An SQLite file is not opened: the service makes it.
// Neither says the password.
int RunCheck(const ServiceConfig& config, std::ostream& out, std::ostream& err);

// --print-queues: one JSON object per line per waiting customer, by
// channel and then queue order:
//   {"channel":"support","client":"carol@example.com","name":"Carol",
//    "joined":"2024-05-01T12:34:56Z"}
// The database is opened read-only (OpenStoreReadOnly), so the service may
// be running, and an SQLite file's folder may be read-only (see
// SqliteStore::OpenReadOnly). An empty file, or a PostgreSQL database
// without the schema yet, prints nothing; a missing file is an error
// (kExitFailure).
int PrintQueues(const ServiceConfig& config, std::ostream& out,
                std::ostream& err);

// Makes the process non-dumpable (no core file, and no other process of
// the same user may read its memory or attach to it through ptrace or
// /proc) for every mode: main calls it first, before the secret is read.
// False with *error when the kernel refuses.
bool HideProcessMemory(std::string* error);

// Parses the command line and loads the configuration: the common start of
// every mode. Returns kExitOk with *command and *config filled, or the exit
// status after writing the error (or the usage) to `err` / `out`. For
// Mode::kHelp and Mode::kVersion it has printed the text and loads no
// configuration. When it returns kExitOk for Mode::kRun, the caller runs
// the service.
int Prepare(int argc, const char* const* argv, CommandLine* command,
            ServiceConfig* config, std::ostream& out, std::ostream& err);

}  // namespace pzservice

#endif  // PZQUEUE_SERVICE_DAEMON_CLI_H_
