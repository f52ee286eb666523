// The service's queues on disk: one SQLite database in WAL mode with
// synchronous=NORMAL.
//
// Commit applies one Output's changes in one transaction; when it returns
// true they are durable against a crash of the process (and, with WAL and
// synchronous=NORMAL, against power loss up to the last checkpoint-synced
// transaction). Load returns everything committed. Every statement binds
// its values as parameters; no outside text becomes SQL.
//
// Each change is a point upsert or delete by primary key, O(log n). The
// queue order is kept by the index (channel, seq), which ReadQueues walks.
//
// Thread safety: a Store is used by one thread at a time.
#ifndef PZQUEUE_SERVICE_STORE_STORE_H_
#define PZQUEUE_SERVICE_STORE_STORE_H_

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "service/logic/queue_logic.h"

struct sqlite3;
struct sqlite3_stmt;

namespace pzservice {

class Store {
 public:
  // Opens the database at `path` for reading and writing, creating the file
  // and the schema when they are missing (an empty file counts as
  // missing). Returns null and says why in *error when the file cannot be
  // opened or is no database of this service.
  static std::unique_ptr<Store> Open(const std::string& path,
                                     std::string* error);

  // Opens an existing database for reading only (it may be in use by a
  // running service). Returns null and says why in *error when it is
  // missing or unreadable.
  static std::unique_ptr<Store> OpenReadOnly(const std::string& path,
                                             std::string* error);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Reads everything committed into *state.
  bool Load(PersistedState* state, std::string* error);

  // Applies `changes` in order in one transaction. On failure nothing of
  // them is applied, and *error says why.
  bool Commit(const std::vector<Change>& changes, std::string* error);

  // Calls fn for every waiting customer, by channel and then queue order.
  bool ReadQueues(const std::function<void(const WaitingRow&)>& fn,
                  std::string* error);

  // Runs PRAGMA integrity_check; true when it answers "ok". *result holds
  // its answer.
  bool CheckIntegrity(std::string* result);

  // For tests: (statement, its EXPLAIN QUERY PLAN) for each statement that
  // a Commit runs.
  std::vector<std::pair<std::string, std::string>> TEST_QueryPlans();

 private:
  explicit Store(sqlite3* db);
  bool Prepare(std::string* error);
  bool Exec(const char* sql, std::string* error);
  bool Apply(const Change& change, std::string* error);
  std::string Error(const char* what) const;

  sqlite3* db_;
  // Owned prepared statements, finalised in the destructor.
  std::vector<sqlite3_stmt*> statements_;
  sqlite3_stmt* put_waiting_ = nullptr;
  sqlite3_stmt* delete_waiting_ = nullptr;
  sqlite3_stmt* put_shown_ = nullptr;
  sqlite3_stmt* delete_shown_ = nullptr;
  sqlite3_stmt* put_resource_ = nullptr;
  sqlite3_stmt* delete_resource_ = nullptr;
  sqlite3_stmt* put_estimate_ = nullptr;
};

}  // namespace pzservice

#endif  // PZQUEUE_SERVICE_STORE_STORE_H_
