// The service's store, with two back ends behind one interface:
//   - an SQLite file (sqlite_store.h), for one machine: one instance holds
//     it, by a lock file, and its lease never ends;
//   - a PostgreSQL database (postgres_store.h), which any number of
//     instances may share: only the holder of the lease writes, and only it
//     connects its component.
//
// The lease. A row in the database holds the holder, an epoch that grows by
// one at each taking, and an expiry on the database's clock; a session
// advisory lock is held with it, so that a holder whose session ends
// (its process died) frees the lease at once. Every Commit checks, in the
// same round trip as its changes, that this Store still holds the epoch it
// took and that the lease has not expired; a failed check applies nothing.
//
// Thread safety: a Store is used by one thread at a time (the service's
// store thread, or a command such as --check).
#ifndef PZQUEUE_SERVICE_DATABASE_STORE_H_
#define PZQUEUE_SERVICE_DATABASE_STORE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/logic/queue_logic.h"

namespace pzservice {

// What a commit survives on SQLite (see sqlite_store.h). PostgreSQL's
// durability is the server's (synchronous_commit).
enum class Durability { kProcess, kPower };

// How a call that may touch the lease ended.
enum class StoreStatus {
  kOk,
  // Another instance holds the lease (TryTakeLease), or this Store no longer
  // does (RenewLease, Commit): nothing was applied. The caller steps down.
  kNotHolder,
  // The database session is gone (the server, or the network to it): the
  // lease is lost with it. The caller steps down; the next TryTakeLease
  // opens a new session. A Commit whose session broke after its COMMIT
  // was sent may have landed: the next holder's Load tells.
  kSessionLost,
  // Any other failure, said in *error; nothing was applied.
  kFailed,
};

// The lease as this Store last took or renewed it.
struct LeaseGrant {
  int64_t epoch = 0;
  // How long the lease lasts from the moment the call that took or renewed
  // it was sent; 0 for a lease that never ends (SQLite). The database
  // starts its expiry when it gets the call, so a caller that keeps its
  // deadline as (its own clock when it sent the call) + lasts_ms stops
  // writing before the database's expiry, whatever the clocks say.
  Millis lasts_ms = 0;
};

struct StoreOptions {
  // A file path (SQLite) or a postgresql:// URI without a password.
  std::string database;
  Durability durability = Durability::kProcess;  // SQLite only
  // PostgreSQL only: the password, read from database_password_file; empty
  // leaves it to libpq (its password file, or none). Never logged.
  std::string password;
  // Who takes the lease: shown in the lease row ("host pid N").
  std::string holder;
  Millis lease_ms = 3000;  // PostgreSQL only
};

class Store {
 public:
  virtual ~Store() = default;

  // True for a back end that instances share (PostgreSQL): its lease
  // expires unless renewed.
  virtual bool shared() const = 0;

  // Reads everything committed into *state.
  virtual bool Load(PersistedState* state, std::string* error) = 0;

  // Applies `changes` in order in one transaction, fenced by the lease on a
  // shared store (see the top of this file). On any status but kOk nothing
  // of them is applied (but see kSessionLost). No changes on a shared
  // store: kOk at once, without a round trip.
  virtual StoreStatus Commit(const std::vector<Change>& changes,
                             std::string* error) = 0;

  // Calls fn for every waiting customer, by channel and then queue order.
  virtual bool ReadQueues(const std::function<void(const WaitingRow&)>& fn,
                          std::string* error) = 0;

  // The back end's own check of the database; *result holds its answer.
  virtual bool CheckIntegrity(std::string* result) = 0;

  // Takes the lease when it is free: its holder's session is gone, or it
  // has expired (then that stale session is ended). kNotHolder while
  // another holds it. SQLite: always kOk, epoch 1, lasting for good.
  virtual StoreStatus TryTakeLease(LeaseGrant* grant, std::string* error) = 0;
  // Extends the lease this Store holds by lease_ms from now.
  virtual StoreStatus RenewLease(LeaseGrant* grant, std::string* error) = 0;
  // Gives the lease up at once (expiry now, advisory lock released), so
  // that a standby takes it without waiting for the expiry.
  virtual void ReleaseLease() = 0;
};

// Opens the store that options.database names, creating the schema when
// it is missing; null with *error when it cannot, or when the database is
// no store of this service or has a schema version this build does not
// know.
std::unique_ptr<Store> OpenStore(const StoreOptions& options,
                                 std::string* error);
// Opens an existing store for reading only: Load, ReadQueues and
// CheckIntegrity (on SQLite see sqlite_store.h for a file in use).
std::unique_ptr<Store> OpenStoreReadOnly(const StoreOptions& options,
                                         std::string* error);

// True when `database` is a postgresql:// (or postgres://) URI.
bool IsPostgresUri(const std::string& database);

}  // namespace pzservice

#endif  // PZQUEUE_SERVICE_DATABASE_STORE_H_
