// The service's queues on disk: one SQLite database in WAL mode, the Store
// of one machine (see store.h). Its lease is the lock file (see Open): it
// is held from Open on and never ends, so TryTakeLease and RenewLease
// always grant epoch 1 lasting for good, and ReleaseLease does nothing.
//
// Commit applies one Output's changes in one transaction. What it promises
// once it returns kOk depends on the Durability it was opened with:
//   kProcess (synchronous=NORMAL, the default): a crash of the process,
//     at any moment, loses nothing committed; the writes are in the
//     operating system's hands, not yet on the disk, so an operating-system
//     crash or a power loss may lose the last commits (never the
//     database's integrity: it comes back as it was some commits earlier).
//   kPower (synchronous=FULL): the -wal is synced to the disk before
//     Commit returns, so what is committed also survives an operating-
//     system crash or power loss (on a disk that honours fsync), at the
//     cost of an fsync per commit.
// database_test's crash test stops the writer at every write and sync of a
// burst, as a process crash and as a power loss, and checks these claims:
// integrity always, and every committed change kept except for kProcess
// after a power loss, which keeps the queues of some earlier moment.
// Load returns everything committed. Every statement binds its values as
// parameters; no outside text becomes SQL.
//
// Each change is a point upsert or delete by primary key, O(log n). The
// queue order is kept by the index (channel, seq), which ReadQueues walks.
//
// Thread safety: a SqliteStore is used by one thread at a time.
#ifndef PZQUEUE_SERVICE_DATABASE_SQLITE_STORE_H_
#define PZQUEUE_SERVICE_DATABASE_SQLITE_STORE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "service/database/store.h"
#include "service/logic/queue_logic.h"

struct sqlite3;
struct sqlite3_stmt;

namespace pzservice {

class SqliteStore : public Store {
 public:
  // Opens the database at `path` for reading and writing, creating the file
  // and the schema when they are missing (an empty file counts as
  // missing). Returns null and says why in *error when the file cannot be
  // opened or is no database of this service.
  //
  // One writer at a time: Open takes an exclusive advisory lock (flock) on
  // PATH.lock beside the database and holds it until the SqliteStore is
  // destroyed (the kernel drops it when the process dies). Another Open of
  // the same path, in any process, fails at once and says that another
  // instance holds the database. The lock file is kept, never removed.
  // Readers (OpenReadOnly) take no such lock.
  //
  // A database file that Open makes is mode 0600 whatever the umask (an
  // existing one keeps its mode), and SQLite gives the -wal and -shm the
  // database file's mode. The lock file is set to 0600 at every Open.
  static std::unique_ptr<SqliteStore> Open(const std::string& path,
                                           Durability durability,
                                           std::string* error);
  // Open with Durability::kProcess.
  static std::unique_ptr<SqliteStore> Open(const std::string& path,
                                           std::string* error);

  // Opens an existing database for reading only (it may be in use by a
  // running service). It writes nothing and needs no write access to the
  // folder: with no -wal beside it (no writer has it open) and no -shm to
  // be made, the file is read as SQLite's "immutable", a snapshot of
  // every commit, which stays right unless a writer starts meanwhile. An
  // empty file reads as no rows. Returns null and says why in *error when
  // the file is missing or unreadable.
  static std::unique_ptr<SqliteStore> OpenReadOnly(const std::string& path,
                                                   std::string* error);

  ~SqliteStore() override;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  bool shared() const override { return false; }

  // Reads everything committed into *state.
  bool Load(PersistedState* state, std::string* error) override;

  // Applies `changes` in order in one transaction. On failure (kFailed)
  // nothing of them is applied, and *error says why. It fails, and every
  // later Commit fails, once the database or its -wal at the path is no longer
  // the file this SqliteStore has open (deleted or replaced): what it committed
  // would be lost at the next start. That is checked on every call, also for no
  // changes, after the transaction's commit.
  StoreStatus Commit(const std::vector<Change>& changes,
                     std::string* error) override;

  // Calls fn for every waiting customer, by channel and then queue order.
  bool ReadQueues(const std::function<void(const WaitingRow&)>& fn,
                  std::string* error) override;

  // Runs PRAGMA integrity_check; true when it answers "ok". *result holds
  // its answer.
  bool CheckIntegrity(std::string* result) override;

  // The lock file is the lease: always kOk, epoch 1, lasts_ms 0.
  StoreStatus TryTakeLease(LeaseGrant* grant, std::string* error) override;
  StoreStatus RenewLease(LeaseGrant* grant, std::string* error) override;
  // Nothing: the lease ends with the SqliteStore.
  void ReleaseLease() override;

  // For tests: checkpoints the -wal into the database file whenever it
  // holds `pages` pages (SQLite's default is 1000), so that a short test
  // covers checkpoints too.
  void TEST_AutoCheckpoint(int pages);

  // For tests: (statement, its EXPLAIN QUERY PLAN) for each statement that
  // a Commit runs.
  std::vector<std::pair<std::string, std::string>> TEST_QueryPlans();

 private:
  SqliteStore(sqlite3* db, std::string path, int lock_fd);
  // Commit's work; false with *error when nothing was applied.
  bool CommitAll(const std::vector<Change>& changes, std::string* error);
  // True when the database and its -wal at path_ are the files open;
  // otherwise false with *error.
  bool StillAtPath(std::string* error);
  // The number of tables into *tables; an SQLite result code.
  int CountTables(int* tables);
  bool Prepare(std::string* error);
  bool Exec(const char* sql, std::string* error);
  // Steps a prepared statement that returns no rows, and resets it.
  bool Run(sqlite3_stmt* statement, std::string* error);
  bool Apply(const Change& change, std::string* error);
  std::string Error(const char* what) const;

  sqlite3* db_;
  const std::string path_;
  const std::string wal_path_;  // path_ + "-wal", built once
  const int lock_fd_;           // the writer's lock (Open); -1 for a reader
  bool no_schema_ = false;      // a reader of a file with no tables yet
  // The -wal that SQLite has open (Open).
  uint64_t wal_device_ = 0;
  uint64_t wal_inode_ = 0;
  // Owned prepared statements, finalised in the destructor.
  std::vector<sqlite3_stmt*> statements_;
  sqlite3_stmt* put_waiting_ = nullptr;
  sqlite3_stmt* delete_waiting_ = nullptr;
  sqlite3_stmt* put_shown_ = nullptr;
  sqlite3_stmt* delete_shown_ = nullptr;
  sqlite3_stmt* put_resource_ = nullptr;
  sqlite3_stmt* delete_resource_ = nullptr;
  sqlite3_stmt* put_estimate_ = nullptr;
  // A Commit's own transaction, prepared once so that none parses SQL.
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* rollback_ = nullptr;
};

}  // namespace pzservice

#endif  // PZQUEUE_SERVICE_DATABASE_SQLITE_STORE_H_
