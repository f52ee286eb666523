/*
 * Picks the back end by the form of options.database alone: a PostgreSQL URI goes to
 * PostgresStore, any other string to SqliteStore as a file path, and the result and *error pass
 * through unchanged.
 */
#include "service/database/store.h"

#include "service/database/postgres_store.h"
#include "service/database/sqlite_store.h"

namespace pzservice {
namespace {

bool StartsWith(const std::string& text, const char* prefix) {
  // compare clips the count to the text's length, so a text shorter than the prefix is simply
  // unequal.
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

}  // namespace

bool IsPostgresUri(const std::string& database) {
  // Case and slashes count: "postgres:db" is taken as a file path.
  return StartsWith(database, "postgresql://") ||
         StartsWith(database, "postgres://");
}

std::unique_ptr<Store> OpenStore(const StoreOptions& options,
                                 std::string* error) {
  if (IsPostgresUri(options.database)) {
    return PostgresStore::Open(options, error);
  }
  return SqliteStore::Open(options.database, options.durability, error);
}

std::unique_ptr<Store> OpenStoreReadOnly(const StoreOptions& options,
                                         std::string* error) {
  if (IsPostgresUri(options.database)) {
    return PostgresStore::OpenReadOnly(options, error);
  }
  return SqliteStore::OpenReadOnly(options.database, error);
}

}  // namespace pzservice
