// A real PostgreSQL 15 for tests: initdb into a fresh temp folder, then
// postgres in the foreground as a child of the test, on a free port of
// 127.0.0.1, until the PostgresServer goes.
//
//   std::string error;
//   auto server = pztest::PostgresServer::Start({}, &error);
//   ASSERT_NE(server, nullptr) << error;
//   // the service: "database": server->uri(),
//   //              "database_password_file": server->password_file()
//   server->Sql("SELECT 1", &rows, &error);
//
// The folder holds data/ (the cluster), socket/ (the Unix socket, so that
// none goes to /var/run), postgres.log, and password: the generated
// role's generated password, mode 0600, one line. The role is the
// cluster's superuser and logs in by password (scram-sha-256) only, on TCP
// and the socket alike; the database `pzqueue` is made at the first start.
// fsync and synchronous_commit stay on; track_commit_timestamp is on.
//
// PostgreSQL refuses to run as root: when the test is root, the folder is
// given to the user `postgres` (Debian's package makes it; else `nobody`)
// and initdb and postgres run as that user through setpriv. Otherwise they
// run as the test's own user.
//
// The destructor stops the server by its pid (SIGINT, a fast shutdown;
// then SIGQUIT; then SIGKILL, each wait bounded) and removes the folder.
// Kill() and Restart() keep the folder, the port and the role.
//
// Thread safety: one thread uses a PostgresServer; start it from a thread
// that outlives it (see ChildProcess).
#ifndef PZQUEUE_TESTING_POSTGRES_SERVER_H_
#define PZQUEUE_TESTING_POSTGRES_SERVER_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testing/child_process.h"

namespace pztest {

struct PostgresOptions {
  // The longest wait for initdb, and for the server to accept after a
  // start: generous, for a machine busy with other suites.
  std::chrono::milliseconds start_timeout{60000};
};

class PostgresServer {
 public:
  // initdb, postgres and pg_isready of PostgreSQL 15 are installed, and
  // setpriv too when the test is root.
  static bool Available();

  // Makes the cluster and starts it, returning once it accepts the role's
  // logins. Null with *error (and nothing left behind) on failure.
  static std::unique_ptr<PostgresServer> Start(const PostgresOptions& options,
                                               std::string* error);
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // postgresql://ROLE@127.0.0.1:PORT/DATABASE, without the password.
  std::string uri(const std::string& database = "pzqueue") const;
  const std::string& role() const { return role_; }
  const std::string& password() const { return password_; }
  std::string password_file() const { return folder_ + "/password"; }
  const std::string& folder() const { return folder_; }
  uint16_t port() const { return port_; }
  std::string log() const;

  // Runs `sql` (the test's own text, any number of statements) on
  // `database` over a connection of its own, as the role; the rows of the
  // last statement, each column as text ("" for NULL), into *rows when
  // not null. False with *error (the server's message) when it fails.
  bool Sql(const std::string& sql, std::vector<std::vector<std::string>>* rows,
           std::string* error, const std::string& database = "pzqueue") const;
  // Sql's first column of its first row, or "" (with *error) on failure.
  std::string SqlValue(const std::string& sql, std::string* error,
                       const std::string& database = "pzqueue") const;

  // SIGKILL to the server and its backends: every session breaks at once.
  void Kill();
  // SIGSTOP and SIGCONT to the server and its backends (its children, each
  // a session of its own), as a machine that hangs and comes back would:
  // sessions stay open and answer nothing.
  // False when it is not running. Thaw before the PostgresServer goes.
  bool Freeze();
  bool Thaw();
  // Starts the server again on the same folder and port (after Kill).
  bool Restart(std::string* error);

 private:
  explicit PostgresServer(const PostgresOptions& options);

  // initdb into data/, as the unprivileged user.
  bool MakeCluster(std::string* error);
  // Starts postgres and waits until it accepts the role's logins.
  // *port_taken tells, on failure, whether another process had the port.
  bool Launch(std::string* error, bool* port_taken);
  // argv run as the unprivileged user when the test is root.
  std::vector<std::string> AsServerUser(std::vector<std::string> argv) const;
  std::string LogTail() const;

  const PostgresOptions options_;
  std::string folder_;
  std::string role_;
  std::string password_;
  uint16_t port_ = 0;
  // The user that initdb and postgres run as when the test is root; -1
  // for the test's own.
  int uid_ = -1;
  int gid_ = -1;
  ChildProcess child_;
};

}  // namespace pztest

#endif  // PZQUEUE_TESTING_POSTGRES_SERVER_H_
