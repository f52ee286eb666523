/*
 * Builds a throwaway PostgreSQL cluster and runs it as a child process. Start makes the folder,
 * role, password and cluster once, then calls Launch with a fresh port until a start succeeds, a
 * failure has another cause or the tries run out. Launch judges readiness by logging in through
 * Sql, the same path that queries take. The folder, role and port stay fixed after Start, which
 * lets Restart call Launch again after Kill. uid_ and gid_ must be settled before MakeCluster,
 * since initdb and postgres both go through AsServerUser.
 */
#include "testing/postgres_server.h"

#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/xmpp_server.h"

namespace pztest {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const char kBin[] = "/usr/lib/postgresql/15/bin/";
constexpr int kPortTries = 5;

std::string Bin(const char* program) { return std::string(kBin) + program; }

bool Executable(const std::string& path) {
  return access(path.c_str(), X_OK) == 0;
}

// Gives `path` to uid:gid (when uid >= 0) with `mode`.
bool Own(const std::string& path, int uid, int gid, mode_t mode) {
  if (uid >= 0 && chown(path.c_str(), static_cast<uid_t>(uid),
                        static_cast<gid_t>(gid)) != 0) {
    return false;
  }
  return chmod(path.c_str(), mode) == 0;
}

}  // namespace

bool PostgresServer::Available() {
  for (const char* program : {"initdb", "postgres", "pg_isready"}) {
    if (!Executable(Bin(program))) return false;
  }
  return geteuid() != 0 || !FindProgram("setpriv").empty();
}

PostgresServer::PostgresServer(const PostgresOptions& options)
    : options_(options) {}

// The folder goes last, once the server has stopped using it. A server left frozen acts on neither
// SIGINT nor SIGQUIT, so it would use up both waits, 20 seconds in all, before Kill.
PostgresServer::~PostgresServer() {
  if (child_.running()) {
    child_.Signal(SIGINT);  // fast shutdown: sessions end, no checkpoint wait
    if (!child_.Wait(milliseconds(15000))) {
      child_.Signal(SIGQUIT);
      if (!child_.Wait(milliseconds(5000))) child_.Kill();
    }
  }
  RemoveFolder(folder_);
}

std::unique_ptr<PostgresServer> PostgresServer::Start(
    const PostgresOptions& options, std::string* error) {
  if (!Available()) {
    *error = "PostgreSQL 15 is not installed (" + Bin("postgres") + ")";
    return nullptr;
  }
  std::unique_ptr<PostgresServer> server(new PostgresServer(options));
  server->folder_ = MakeTempFolder("pzqueue_pg_");
  if (server->folder_.empty()) {
    *error = "cannot make a temp folder";
    return nullptr;
  }
  std::string role = "pz_" + RandomToken(10);
  // Unquoted names in SQL fold to lower case, so a role in lower case can be written there without
  // quotes.
  std::transform(role.begin(), role.end(), role.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  server->role_ = role;
  server->password_ = RandomToken(32);
  if (geteuid() == 0) {
    passwd entry{};
    passwd* user = nullptr;
    std::vector<char> buffer(16384);
    for (const char* name : {"postgres", "nobody"}) {
      if (user == nullptr) {
        getpwnam_r(name, &entry, buffer.data(), buffer.size(), &user);
      }
    }
    if (user == nullptr) {
      *error = "running as root, and there is no user postgres or nobody";
      return nullptr;
    }
    server->uid_ = static_cast<int>(user->pw_uid);
    server->gid_ = static_cast<int>(user->pw_gid);
  }
  // The folder must belong to the server's user, which creates data/ in it. The password file
  // keeps its owner, as uid -1 skips the chown. When the test is root, the server's user therefore
  // can't read it, and MakeCluster writes a second copy for initdb.
  if (!Own(server->folder_, server->uid_, server->gid_, 0700) ||
      !WriteTextFile(server->password_file(), server->password_ + "\n") ||
      !Own(server->password_file(), -1, -1, 0600)) {
    *error = "cannot prepare " + server->folder_;
    return nullptr;
  }
  if (!server->MakeCluster(error)) return nullptr;
  // Starts true so that the first try runs. Launch clears it and sets it again only when the port
  // was taken, so another kind of failure ends the loop at once with Launch's *error. The tries
  // share one cluster, because the port is given on the command line and not stored in data/.
  bool port_taken = true;
  for (int tries = 0; port_taken && tries < kPortTries; ++tries) {
    server->port_ = FreeLoopbackPort();
    if (server->port_ == 0) {
      *error = "no free loopback port";
      return nullptr;
    }
    if (server->Launch(error, &port_taken)) {
      // pzqueue doesn't exist yet, so this connects to the postgres database that initdb makes.
      if (!server->Sql("CREATE DATABASE pzqueue", nullptr, error, "postgres")) {
        return nullptr;
      }
      return server;
    }
  }
  return nullptr;
}

std::vector<std::string> PostgresServer::AsServerUser(
    std::vector<std::string> argv) const {
  if (uid_ < 0) return argv;
  // With uid 105 and gid 110, the command becomes setpriv --reuid=105 --regid=110 and so on, then
  // -- to end setpriv's own options, then argv. setpriv replaces itself with the program, so the
  // pid in child_ is the postmaster's and signals reach it directly.
  std::vector<std::string> wrapped = {
      FindProgram("setpriv"), "--reuid=" + std::to_string(uid_),
      "--regid=" + std::to_string(gid_), "--init-groups",
      // The credentials' change drops ChildProcess's own death signal.
      "--pdeathsig=SIGKILL", "--"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

bool PostgresServer::MakeCluster(std::string* error) {
  // initdb reads the password from a file of the server user's, removed
  // at once.
  const std::string initdb_password = folder_ + "/initdb.password";
  const std::string socket = folder_ + "/socket";
  std::error_code code;
  std::filesystem::create_directory(socket, code);
  if (code || !WriteTextFile(initdb_password, password_ + "\n") ||
      !Own(initdb_password, uid_, gid_, 0600) ||
      !Own(socket, uid_, gid_, 0700)) {
    *error = "cannot prepare " + folder_;
    return false;
  }
  int status = RunProgram(
      AsServerUser({Bin("initdb"), "--pgdata=" + folder_ + "/data",
                    "--username=" + role_, "--pwfile=" + initdb_password,
                    "--auth=scram-sha-256", "--encoding=UTF8", "--locale=C",
                    "--no-sync", "--no-instructions"}),
      folder_ + "/initdb.log", options_.start_timeout);
  // Done before the status check, so that the copy goes on failure too.
  std::filesystem::remove(initdb_password, code);
  if (status != 0) {
    *error =
        "initdb failed; its output:\n" + ReadFileFrom(folder_ + "/initdb.log");
    return false;
  }
  return true;
}

bool PostgresServer::Launch(std::string* error, bool* port_taken) {
  *port_taken = false;
  const std::string log_path = folder_ + "/postgres.log";
  std::error_code no_size;
  // Starts on this folder share one log. Its size now marks where this start's text begins, so a
  // bind failure from an earlier try isn't taken for a new one. On the first start there is no
  // log, file_size fails and the mark becomes 0.
  uintmax_t log_start = std::filesystem::file_size(log_path, no_size);
  if (no_size) log_start = 0;
  ChildOptions child_options;
  child_options.stdout_path = log_path;
  if (!child_.Start(
          AsServerUser({Bin("postgres"), "-D", folder_ + "/data", "-c",
                        "listen_addresses=127.0.0.1", "-c",
                        "port=" + std::to_string(port_), "-c",
                        "unix_socket_directories=" + folder_ + "/socket", "-c",
                        "track_commit_timestamp=on", "-c",
                        "logging_collector=off"}),
          child_options, error)) {
    return false;
  }
  // Ready once the role logs in: a server of someone else's on the port
  // would not know it.
  Clock::time_point deadline = Clock::now() + options_.start_timeout;
  std::string login_error;
  // The loop also ends when postgres exits, so a taken port is found out without waiting for the
  // deadline. login_error keeps the last login's failure for the message.
  while (Clock::now() < deadline && child_.running()) {
    if (Sql("SELECT 1", nullptr, &login_error, "postgres")) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  *port_taken = ReadFileFrom(log_path, log_start).find("could not bind") !=
                std::string::npos;
  child_.Kill();
  *error = "postgres did not start (" + login_error +
           "); its log ends with:\n" + LogTail();
  return false;
}

void PostgresServer::Kill() { child_.Kill(); }

namespace {

// The processes whose parent is `parent`, from /proc. PostgreSQL's
// backends each make a session of their own, so the postmaster's process
// group does not reach them.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...; comm may hold spaces and parentheses.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    // For "4121 (postgres) S 4100 ..." this leaves " S 4100 ...", so state reads S and ppid reads
    // 4100.
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    long ppid = 0;
    if (rest >> state >> ppid && ppid == parent) {
      children.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return children;
}

}  // namespace

bool PostgresServer::Freeze() {
  // The postmaster first, so that it starts no backend meanwhile.
  if (!child_.Signal(SIGSTOP)) return false;
  for (pid_t backend : ChildrenOf(child_.pid())) kill(backend, SIGSTOP);
  return true;
}

bool PostgresServer::Thaw() {
  for (pid_t backend : ChildrenOf(child_.pid())) kill(backend, SIGCONT);
  return child_.Signal(SIGCONT);
}

bool PostgresServer::Restart(std::string* error) {
  if (child_.running()) {
    *error = "postgres is still running";
    return false;
  }
  bool port_taken = false;
  // One try on the same port, since clients may already hold it in their uri; a taken port is a
  // plain failure here. After a Kill postgres first replays its write-ahead log, and Launch's
  // login loop waits for that, up to start_timeout.
  return Launch(error, &port_taken);
}

std::string PostgresServer::uri(const std::string& database) const {
  return "postgresql://" + role_ + "@127.0.0.1:" + std::to_string(port_) + "/" +
         database;
}

std::string PostgresServer::log() const {
  return ReadFileFrom(folder_ + "/postgres.log");
}

std::string PostgresServer::LogTail() const {
  std::string text = log();
  return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

bool PostgresServer::Sql(const std::string& sql,
                         std::vector<std::vector<std::string>>* rows,
                         std::string* error,
                         const std::string& database) const {
  const std::string port = std::to_string(port_);
  // keys and values pair up by index and both end with null. The final 0 in the call makes libpq
  // take database as a plain name, not as a connection string.
  const char* keys[] = {
      "host", "port", "user", "password", "dbname", "connect_timeout", nullptr};
  const char* values[] = {
      "127.0.0.1",      port.c_str(), role_.c_str(), password_.c_str(),
      database.c_str(), "10",         nullptr};
  PGconn* connection = PQconnectdbParams(keys, values, 0);
  if (PQstatus(connection) != CONNECTION_OK) {
    *error = PQerrorMessage(connection);
    PQfinish(connection);
    return false;
  }
  // Several statements in one text run as a single transaction unless the text has its own BEGIN
  // and COMMIT, so CREATE DATABASE has to be sent alone.
  PGresult* result = PQexec(connection, sql.c_str());
  ExecStatusType status = PQresultStatus(result);
  bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  if (!ok) {
    *error = PQresultErrorMessage(result);
  } else if (rows != nullptr) {
    rows->clear();
    for (int row = 0; row < PQntuples(result); ++row) {
      std::vector<std::string> columns;
      columns.reserve(static_cast<size_t>(PQnfields(result)));
      for (int column = 0; column < PQnfields(result); ++column) {
        columns.emplace_back(PQgetvalue(result, row, column));
      }
      rows->push_back(std::move(columns));
    }
  }
  PQclear(result);
  PQfinish(connection);
  return ok;
}

// A NULL or empty value also comes back as "". *error is written only on failure, so a caller that
// clears it first can tell the two apart.
std::string PostgresServer::SqlValue(const std::string& sql, std::string* error,
                                     const std::string& database) const {
  std::vector<std::vector<std::string>> rows;
  if (!Sql(sql, &rows, error, database)) return std::string();
  if (rows.empty() || rows[0].empty()) {
    *error = "no rows";
    return std::string();
  }
  return rows[0][0];
}

}  // namespace pztest
