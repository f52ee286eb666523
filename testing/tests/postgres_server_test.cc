// The PostgreSQL fixture itself: a server that is no root's, logins by its
// password only, data that outlives a kill, and nothing left behind.
#include "testing/postgres_server.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "testing/xmpp_server.h"

namespace {

// Whether `password` logs `server`'s role in, over TCP.
bool LogsIn(const pztest::PostgresServer& server, const std::string& password) {
  const std::string port = std::to_string(server.port());
  const char* keys[] = {"host", "port", "user", "dbname", "password", nullptr};
  const char* values[] = {"127.0.0.1", port.c_str(),     server.role().c_str(),
                          "pzqueue",   password.c_str(), nullptr};
  PGconn* connection = PQconnectdbParams(keys, values, 0);
  bool ok = PQstatus(connection) == CONNECTION_OK;
  PQfinish(connection);
  return ok;
}

TEST(PostgresServerTest, RunsUnprivilegedWithItsPasswordAndCleansUp) {
  if (!pztest::PostgresServer::Available()) {
    GTEST_SKIP() << "PostgreSQL 15 is not installed";
  }
  std::string error;
  std::unique_ptr<pztest::PostgresServer> server =
      pztest::PostgresServer::Start({}, &error);
  ASSERT_NE(server, nullptr) << error;
  const std::string folder = server->folder();
  // The server's files are not root's, and the password file is the
  // test's alone.
  struct stat data {};
  ASSERT_EQ(stat((folder + "/data").c_str(), &data), 0);
  if (geteuid() == 0) {
    EXPECT_NE(data.st_uid, 0u);
  }
  struct stat password {};
  ASSERT_EQ(stat(server->password_file().c_str(), &password), 0);
  EXPECT_EQ(password.st_mode & 0777, 0600u);
  EXPECT_EQ(pztest::ReadFileFrom(server->password_file()),
            server->password() + "\n");
  EXPECT_TRUE(LogsIn(*server, server->password()));
  EXPECT_FALSE(LogsIn(*server, ""));
  EXPECT_FALSE(LogsIn(*server, server->password() + "x"));
  EXPECT_EQ(server->uri(), "postgresql://" + server->role() + "@127.0.0.1:" +
                               std::to_string(server->port()) + "/pzqueue");

  // A table outlives a kill; the port and the role stay.
  ASSERT_TRUE(
      server->Sql("CREATE TABLE kept (n int); INSERT INTO kept "
                  "VALUES (7)",
                  nullptr, &error))
      << error;
  server->Kill();
  EXPECT_FALSE(LogsIn(*server, server->password()));
  ASSERT_TRUE(server->Restart(&error)) << error;
  EXPECT_EQ(server->SqlValue("SELECT n FROM kept", &error), "7") << error;

  // The destructor stops the server, its processes with it, and removes
  // the folder.
  const std::string checkpointer = server->SqlValue(
      "SELECT pid FROM pg_stat_activity WHERE backend_type "
      "= 'checkpointer'",
      &error);
  ASSERT_FALSE(checkpointer.empty()) << error;
  server.reset();
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_NE(kill(static_cast<pid_t>(std::stol(checkpointer)), 0), 0);
}

}  // namespace
