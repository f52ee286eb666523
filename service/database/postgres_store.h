// The service's queues in a PostgreSQL database (server 14 or later;
// Debian 12 has 15), which any
// number of instances may share; the Store that store.h describes, over
// one libpq session.
//
// The schema (tables waiting, shown, resources, estimates, meta, lease,
// epochs, and the function pzqueue_fence) is made by the first Open, in
// one transaction behind a transaction-level advisory lock, so that two
// instances that start together make it once. A database whose meta table
// holds another schema_version, or which has some of these tables without
// it, is refused. Every data row carries the epoch of the commit that
// wrote it; epochs has one row per taking of the lease, with its time on
// the database's clock.
//
// The lease. Its row (lease, id 1) holds the holder, the epoch, the
// expiry and the holder's backend pid; the holder also holds a session
// advisory lock, so that the lease is free the moment its session ends.
//   TryTakeLease: takes the advisory lock; if another session has it and
//     the lease has expired on the database's clock, ends that session
//     (pg_terminate_backend) and tries once more. Taking bumps the epoch
//     and adds its epochs row in one statement.
//   RenewLease: extends the expiry while this session still holds the
//     epoch and it has not expired.
//   Commit: one round trip (libpq's pipeline mode): BEGIN, the fence
//     (pzqueue_fence: the lease row, locked FOR SHARE, must hold this
//     epoch and this session's pid and must not have expired, or it raises
//     SQLSTATE PZ001), the upserts and deletes, COMMIT. The row lock makes
//     a taker wait until a fenced commit has ended, so that no row of an
//     old epoch is written after the new epoch's row exists. A failed
//     fence is kNotHolder; nothing is applied.
//   A grant's lasts_ms is lease_ms: the database sets the expiry after it
//   got the call, so a caller that counts lease_ms from when it sent the
//   call stops before the database's expiry.
// Losing the lease (kNotHolder from RenewLease or Commit) also gives up
// the advisory lock, so that a standby need not end this session.
//
// A call that finds the session broken (the server gone, or ended by a
// taker) opens a new one at once: when the lease row then names another
// epoch the answer is kNotHolder, else kSessionLost. Either way this Store
// holds no lease until TryTakeLease. A break after COMMIT was sent leaves
// unknown whether that commit landed; the next holder's Load tells.
//
// The session: application_name pzqueue-service, a connect timeout, and
// TCP keepalives and a user timeout of a few seconds, so that a dead
// server or network is noticed. The password is given to libpq as the
// "password" keyword only, never put into a URI or any text; errors are
// libpq's, which never hold it.
//
// Every statement is constant text with parameters; no outside text
// becomes SQL. Text columns use the "C" collation: byte order, as SQLite.
//
// Thread safety: a PostgresStore is used by one thread at a time.
#ifndef PZQUEUE_SERVICE_DATABASE_POSTGRES_STORE_H_
#define PZQUEUE_SERVICE_DATABASE_POSTGRES_STORE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/database/store.h"
#include "service/logic/queue_logic.h"

struct pg_conn;
struct pg_result;

namespace pzservice {

class PostgresStore : public Store {
 public:
  // Connects to options.database (a postgresql:// URI) and makes the
  // schema when it is missing. Takes no lease. Null with *error when the
  // server cannot be reached, refuses the login, or the database holds a
  // schema this build does not know.
  static std::unique_ptr<PostgresStore> Open(const StoreOptions& options,
                                             std::string* error);
  // Connects for reading only (every transaction read-only): Load,
  // ReadQueues, CheckIntegrity. A database without the schema reads as
  // no rows.
  static std::unique_ptr<PostgresStore> OpenReadOnly(
      const StoreOptions& options, std::string* error);

  ~PostgresStore() override;
  PostgresStore(const PostgresStore&) = delete;
  PostgresStore& operator=(const PostgresStore&) = delete;

  bool shared() const override { return true; }
  bool Load(PersistedState* state, std::string* error) override;
  // No changes: kOk at once, with no round trip and no fence (nothing is
  // written, so the lease has nothing to guard).
  StoreStatus Commit(const std::vector<Change>& changes,
                     std::string* error) override;
  bool ReadQueues(const std::function<void(const WaitingRow&)>& fn,
                  std::string* error) override;
  // The schema version and the lease's holder; false when the schema is
  // missing its parts.
  bool CheckIntegrity(std::string* result) override;
  StoreStatus TryTakeLease(LeaseGrant* grant, std::string* error) override;
  StoreStatus RenewLease(LeaseGrant* grant, std::string* error) override;
  void ReleaseLease() override;

  // For tests: this session's backend pid, 0 without a session.
  int TEST_BackendPid() const;

 private:
  PostgresStore(const StoreOptions& options, bool read_only);

  // Opens the session (a new one when there is one); false with *error.
  bool Connect(std::string* error);
  // Makes the schema when missing and checks its version.
  bool MakeSchema(std::string* error);
  // Reads the schema version into *version (0: no schema).
  bool ReadSchemaVersion(int* version, std::string* error);
  bool Prepare(std::string* error);
  // After a call failed: kSessionLost or kNotHolder when the session broke
  // (see the top of this file), else kFailed. Drops the lease either way.
  StoreStatus Failure(std::string* error);
  // Gives up the advisory lock, once this Store knows the lease is lost.
  void DropLease();
  // Runs a prepared or constant statement with text parameters; the result
  // is the caller's to PQclear.
  pg_result* Run(const char* statement, const std::vector<std::string>& params);
  std::string SessionError(const char* what) const;
  bool ReadTables(PersistedState* state, std::string* error);

  const StoreOptions options_;
  const bool read_only_;
  pg_conn* connection_ = nullptr;
  bool no_schema_ = false;  // a reader of a database without the schema
  // The epoch this Store took; 0 while it holds none.
  int64_t epoch_ = 0;
  // Reused by Commit: its statements' parameters, as text.
  std::vector<std::vector<std::string>> params_;
};

}  // namespace pzservice

#endif  // PZQUEUE_SERVICE_DATABASE_POSTGRES_STORE_H_
