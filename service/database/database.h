// What run.cc opened before the Store interface: an SQLite file, with a
// Commit that answers true or false. It goes once run.cc opens its store
// through OpenStore (store.h); nothing new uses it.
//
// Thread safety: as SqliteStore.
#ifndef PZQUEUE_SERVICE_DATABASE_DATABASE_H_
#define PZQUEUE_SERVICE_DATABASE_DATABASE_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "service/database/sqlite_store.h"
#include "service/database/store.h"

namespace pzservice {

class Database {
 public:
  // SqliteStore::Open; a postgresql:// value is refused, since this run
  // mode writes without a lease.
  static std::unique_ptr<Database> Open(const std::string& path,
                                        Durability durability,
                                        std::string* error) {
    if (IsPostgresUri(path)) {
      *error =
          "database: a PostgreSQL database needs the run mode with the "
          "lease, not in this build";
      return nullptr;
    }
    std::unique_ptr<SqliteStore> store =
        SqliteStore::Open(path, durability, error);
    if (!store) return nullptr;
    return std::unique_ptr<Database>(new Database(std::move(store)));
  }

  bool Load(PersistedState* state, std::string* error) {
    return store_->Load(state, error);
  }
  bool Commit(const std::vector<Change>& changes, std::string* error) {
    return store_->Commit(changes, error) == StoreStatus::kOk;
  }

 private:
  explicit Database(std::unique_ptr<SqliteStore> store)
      : store_(std::move(store)) {}

  std::unique_ptr<SqliteStore> store_;
};

}  // namespace pzservice

#endif  // PZQUEUE_SERVICE_DATABASE_DATABASE_H_
