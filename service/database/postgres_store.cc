/*
 * Keeps the queue's state in PostgreSQL and lets one session at a time write it. Two things guard
 * that: a session-level advisory lock, which vanishes with its session, and the lease row, whose
 * epoch rises with each taking and whose expiry runs on the database's clock. TryTakeLease needs
 * both, RenewLease moves the expiry, and Commit has the server check the row inside its own
 * transaction. epoch_ is this object's view of the lease, 0 for none. Errors pass through Failure,
 * which tells a refused statement from a lost session and reconnects after the latter.
 */
#include "service/database/postgres_store.h"

#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

namespace pzservice {
namespace {

// ReadSchemaVersion accepts this number alone, and there is no migration: a change of kSchema that
// raises it makes existing databases unreadable to this program.
constexpr int kSchemaVersion = 1;
// The oldest server with pipeline mode and pg_terminate_backend's wait.
constexpr int kOldestServer = 140000;

// The advisory lock keys: "pzqueue" in ASCII, and one past it for the
// schema's making.
constexpr int64_t kLeaseLockKey = 0x707A7175657565;
// A different key from the lease's, so that a starting standby can check the schema while the
// active instance holds its lease lock.
constexpr int64_t kSchemaLockKey = kLeaseLockKey + 1;
// What pzqueue_fence raises when this session no longer holds the lease.
constexpr char kNotHolderState[] = "PZ001";

// The schema, made in one transaction. Text columns sort as bytes ("C"),
// as SQLite's do; every data row carries the epoch of its commit.
constexpr char kSchema[] = R"(
CREATE TABLE waiting (
  client text COLLATE "C" PRIMARY KEY,
  channel text COLLATE "C" NOT NULL,
  name text COLLATE "C" NOT NULL,
  joined bigint NOT NULL,
  seq bigint NOT NULL,
  leave_at bigint NOT NULL,
  epoch bigint NOT NULL);
CREATE UNIQUE INDEX waiting_order ON waiting (channel, seq);
CREATE TABLE shown (
  resource text COLLATE "C" NOT NULL,
  client text COLLATE "C" NOT NULL,
  channel text COLLATE "C" NOT NULL,
  seq bigint NOT NULL,
  dirty boolean NOT NULL,
  gone_at bigint NOT NULL,
  epoch bigint NOT NULL,
  PRIMARY KEY (resource, client));
CREATE TABLE resources (
  jid text COLLATE "C" PRIMARY KEY,
  nick text COLLATE "C" NOT NULL,
  epoch bigint NOT NULL);
CREATE TABLE estimates (
  channel text COLLATE "C" PRIMARY KEY,
  average_wait_ms double precision NOT NULL,
  acks bigint NOT NULL,
  epoch bigint NOT NULL);
CREATE TABLE meta (
  key text PRIMARY KEY,
  value text NOT NULL);
CREATE TABLE lease (
  id integer PRIMARY KEY CHECK (id = 1),
  holder text NOT NULL,
  epoch bigint NOT NULL,
  expires_at timestamptz NOT NULL,
  backend_pid integer NOT NULL);
INSERT INTO lease VALUES (1, '', 0, '-infinity', 0);
CREATE TABLE epochs (
  epoch bigint PRIMARY KEY,
  holder text NOT NULL,
  began_at timestamptz NOT NULL DEFAULT clock_timestamp());
CREATE FUNCTION pzqueue_fence(mine bigint) RETURNS void
LANGUAGE plpgsql AS $$
BEGIN
  PERFORM 1 FROM lease
    WHERE id = 1 AND epoch = mine AND backend_pid = pg_backend_pid()
      AND expires_at > clock_timestamp()
    FOR SHARE;
  IF NOT FOUND THEN
    RAISE EXCEPTION 'this instance no longer holds the lease (epoch %)', mine
      USING ERRCODE = 'PZ001';
  END IF;
END $$;
)";

// Commit's statements, prepared once per session.
struct Statement {
  // The name Commit sends; it must match the one set in Commit's branch for the row type.
  const char* name;
  const char* sql;
};
// Parameter types are left to the server, which infers them from the columns. The order of $1, $2
// and so on is the order in which Commit fills its values.
constexpr Statement kStatements[] = {
    {"fence", "SELECT pzqueue_fence($1)"},
    {"put_waiting",
     "INSERT INTO waiting (client, channel, name, joined, seq, leave_at, epoch)"
     " VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (client) DO UPDATE SET"
     " channel = excluded.channel, name = excluded.name,"
     " joined = excluded.joined, seq = excluded.seq,"
     " leave_at = excluded.leave_at, epoch = excluded.epoch"},
    {"delete_waiting", "DELETE FROM waiting WHERE client = $1"},
    {"put_shown",
     "INSERT INTO shown (resource, client, channel, seq, dirty, gone_at, epoch)"
     " VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (resource, client)"
     " DO UPDATE SET channel = excluded.channel, seq = excluded.seq,"
     " dirty = excluded.dirty, gone_at = excluded.gone_at,"
     " epoch = excluded.epoch"},
    {"delete_shown", "DELETE FROM shown WHERE resource = $1 AND client = $2"},
    {"put_resource",
     "INSERT INTO resources (jid, nick, epoch) VALUES ($1, $2, $3)"
     " ON CONFLICT (jid) DO UPDATE SET nick = excluded.nick,"
     " epoch = excluded.epoch"},
    {"delete_resource", "DELETE FROM resources WHERE jid = $1"},
    {"put_estimate",
     "INSERT INTO estimates (channel, average_wait_ms, acks, epoch)"
     " VALUES ($1, $2, $3, $4) ON CONFLICT (channel) DO UPDATE SET"
     " average_wait_ms = excluded.average_wait_ms, acks = excluded.acks,"
     " epoch = excluded.epoch"},
};

// Owns a PGresult.
class Result {
 public:
  // A null result is accepted: libpq reports it as a fatal error and PQclear ignores it, so a call
  // that got no answer simply has ok() false.
  explicit Result(PGresult* result) : result_(result) {}
  ~Result() { PQclear(result_); }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;

  PGresult* get() const { return result_; }
  // Both kinds of success count: statements without rows, such as BEGIN, and those that return
  // rows, even none.
  bool ok() const {
    ExecStatusType status = PQresultStatus(result_);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  }
  int rows() const { return PQntuples(result_); }
  // Needs a row and column within the result. A null field would read as empty text, and as 0
  // through integer(); the table columns read here are NOT NULL.
  std::string text(int row, int column) const {
    return std::string(PQgetvalue(result_, row, column),
                       static_cast<size_t>(PQgetlength(result_, row, column)));
  }
  int64_t integer(int row, int column) const {
    return std::strtoll(PQgetvalue(result_, row, column), nullptr, 10);
  }
  double real(int row, int column) const {
    return std::strtod(PQgetvalue(result_, row, column), nullptr);
  }
  // Results are asked for in text format, where a boolean is "t" or "f".
  bool boolean(int row, int column) const {
    return PQgetvalue(result_, row, column)[0] == 't';
  }

 private:
  PGresult* result_;
};

// libpq's text on one line, for the log: its lines joined by "; ".
std::string Trimmed(const char* text) {
  // Takes null as empty text and leaves out a final newline: "refused\nretry\n" becomes "refused;
  // retry".
  std::string out;
  for (const char* c = text == nullptr ? "" : text; *c != '\0'; ++c) {
    if (*c != '\n') {
      out += *c;
    } else if (c[1] != '\0') {
      out += "; ";
    }
  }
  return out;
}

// Notices (a warning of pg_advisory_unlock, say) are dropped: libpq would
// print them on standard error, outside the service's log.
void DropNotice(void*, const PGresult*) {}

std::string DefaultHolder() {
  // One byte is kept back from gethostname, so the name ends in a zero even when it is cut short.
  char host[256] = {};
  if (gethostname(host, sizeof(host) - 1) != 0) host[0] = '\0';
  return std::string(host) + " pid " + std::to_string(getpid());
}

std::string RealText(double value) {
  char buffer[40];
  // 17 significant digits bring a double back unchanged: 0.1 goes out as 0.10000000000000001. The
  // longest such text, about 24 characters, fits the buffer.
  std::snprintf(buffer, sizeof(buffer), "%.17g", value);
  return buffer;
}

}  // namespace

PostgresStore::PostgresStore(const StoreOptions& options, bool read_only)
    : options_(options), read_only_(read_only) {}

PostgresStore::~PostgresStore() {
  // The session's end frees the advisory lock: a standby takes the lease
  // at once, without waiting for its expiry.
  PQfinish(connection_);
}

std::unique_ptr<PostgresStore> PostgresStore::Open(const StoreOptions& options,
                                                   std::string* error) {
  std::unique_ptr<PostgresStore> store(new PostgresStore(options, false));
  // The order matters: the prepared statements name tables and a function that MakeSchema may have
  // to create first. On failure the destructor closes the session.
  if (!store->Connect(error) || !store->MakeSchema(error) ||
      !store->Prepare(error)) {
    return nullptr;
  }
  return store;
}

std::unique_ptr<PostgresStore> PostgresStore::OpenReadOnly(
    const StoreOptions& options, std::string* error) {
  std::unique_ptr<PostgresStore> store(new PostgresStore(options, true));
  // Makes neither schema nor prepared statements. A database without the meta table gives version
  // 0, and the reading methods then answer as for an empty store.
  int version = 0;
  if (!store->Connect(error) || !store->ReadSchemaVersion(&version, error)) {
    return nullptr;
  }
  store->no_schema_ = version == 0;
  return store;
}

bool PostgresStore::Connect(std::string* error) {
  // Closing the old session also loses its advisory lock and its prepared statements, so a caller
  // that goes on to commit must run Prepare again.
  PQfinish(connection_);
  connection_ = nullptr;
  // The URI's own settings come after the defaults and win; the password
  // comes last, from the password file, and never from the URI.
  std::vector<const char*> keys = {"application_name",    "connect_timeout",
                                   "keepalives",          "keepalives_idle",
                                   "keepalives_interval", "keepalives_count",
                                   "tcp_user_timeout"};
  // Matched to keys by position. An idle connection to a dead peer is given up after about 2 + 3 *
  // 1 = 5 seconds; tcp_user_timeout, in milliseconds, sets the same 5 seconds for data sent and
  // not acknowledged.
  std::vector<const char*> values = {
      "pzqueue-service", "5", "1", "2", "1", "3", "5000"};
  keys.push_back("dbname");
  values.push_back(options_.database.c_str());
  if (!options_.password.empty()) {
    keys.push_back("password");
    values.push_back(options_.password.c_str());
  }
  // libpq finds the end of both lists by this null.
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // The last argument makes libpq expand dbname as a connection URI; for a repeated keyword the
  // later entry wins.
  connection_ = PQconnectdbParams(keys.data(), values.data(), 1);
  if (connection_ == nullptr) {
    *error = "database: out of memory";
    return false;
  }
  // A failed attempt still leaves a connection object. It is kept, so that PQstatus shows it as
  // bad and PQerrorMessage can be read.
  if (PQstatus(connection_) != CONNECTION_OK) {
    *error = "cannot connect to the PostgreSQL database " + options_.database +
             ": " + Trimmed(PQerrorMessage(connection_));
    return false;
  }
  PQsetNoticeReceiver(connection_, DropNotice, nullptr);
  // Set here, after the URI's own settings, which cannot undo it.
  if (read_only_) {
    // The server itself then refuses writes, whatever statement is sent on this session.
    Result set(PQexec(connection_,
                      "SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY"));
    if (!set.ok()) {
      *error = SessionError("cannot make the session read-only");
      return false;
    }
  }
  // The version is one number: 13.12 gives 130012 and is refused, 14.0 gives 140000 and passes.
  if (PQserverVersion(connection_) < kOldestServer) {
    *error = "database " + options_.database +
             ": the PostgreSQL server is older than 14, which this service "
             "needs";
    return false;
  }
  return true;
}

// Reads the connection's latest message, so it must be called before another command on the
// connection replaces it.
std::string PostgresStore::SessionError(const char* what) const {
  return std::string("database: ") + what + ": " +
         Trimmed(PQerrorMessage(connection_));
}

// Values travel as text, apart from the SQL, so they need no quoting. They are passed as C strings
// and end at the first zero byte. The caller owns the result and must clear it.
PGresult* PostgresStore::Run(const char* statement,
                             const std::vector<std::string>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const std::string& param : params) values.push_back(param.c_str());
  return PQexecParams(connection_, statement, static_cast<int>(values.size()),
                      nullptr, values.data(), nullptr, nullptr, 0);
}

bool PostgresStore::ReadSchemaVersion(int* version, std::string* error) {
  *version = 0;
  // to_regclass gives null for a missing table where a plain SELECT would fail, and a failure
  // would abort the transaction MakeSchema has open.
  Result has_meta(Run("SELECT to_regclass('meta') IS NOT NULL", {}));
  if (!has_meta.ok() || has_meta.rows() != 1) {
    *error = SessionError("cannot read the schema");
    return false;
  }
  // Success with version 0 means that there is no schema yet; it is not an error.
  if (!has_meta.boolean(0, 0)) return true;
  Result value(Run("SELECT value FROM meta WHERE key = 'schema_version'", {}));
  if (!value.ok()) {
    *error = SessionError("cannot read the schema version");
    return false;
  }
  // A meta table without the row gives empty text and is refused below, so a foreign table named
  // meta is not taken for a new database.
  std::string text = value.rows() == 1 ? value.text(0, 0) : "";
  char* end = nullptr;
  long number = std::strtol(text.c_str(), &end, 10);
  // The whole text must be the number: "1" passes, while "1x" stops at the x and "2" is another
  // version.
  if (text.empty() || *end != '\0' || number != kSchemaVersion) {
    *error = "database " + options_.database + " has schema version \"" + text +
             "\"; this program knows version " +
             std::to_string(kSchemaVersion) +
             " only: it is no store of this service, or of another version";
    return false;
  }
  *version = static_cast<int>(number);
  return true;
}

bool PostgresStore::MakeSchema(std::string* error) {
  // Behind the schema lock, so that of two instances starting together the
  // second sees the first's schema.
  auto rollback = [&] { PQclear(PQexec(connection_, "ROLLBACK")); };
  Result begin(PQexec(connection_, "BEGIN"));
  // This lock belongs to the transaction, so COMMIT or ROLLBACK frees it and no path has to unlock
  // it.
  Result lock(Run("SELECT pg_advisory_xact_lock($1)",
                  {std::to_string(kSchemaLockKey)}));
  if (!begin.ok() || !lock.ok()) {
    *error = SessionError("cannot lock the schema");
    rollback();
    return false;
  }
  int version = 0;
  if (!ReadSchemaVersion(&version, error)) {
    rollback();
    return false;
  }
  if (version == 0) {
    // The tables and the version row share one transaction: a crash in between leaves neither, and
    // the next start finds version 0 again.
    Result made(PQexec(connection_, kSchema));
    Result versioned(Run("INSERT INTO meta VALUES ('schema_version', $1)",
                         {std::to_string(kSchemaVersion)}));
    if (!made.ok() || !versioned.ok()) {
      *error = SessionError(
          "cannot make the schema (a database with tables of these names "
          "that is no store of this service?)");
      rollback();
      return false;
    }
  }
  Result commit(PQexec(connection_, "COMMIT"));
  if (!commit.ok()) {
    *error = SessionError("cannot make the schema");
    return false;
  }
  return true;
}

bool PostgresStore::Prepare(std::string* error) {
  // Prepared statements live in the session, so this runs once after each Connect that is to be
  // followed by commits.
  for (const Statement& statement : kStatements) {
    Result prepared(
        PQprepare(connection_, statement.name, statement.sql, 0, nullptr));
    if (!prepared.ok()) {
      *error = SessionError("cannot prepare a statement");
      return false;
    }
  }
  return true;
}

// Gives 0 when there is no live connection.
int PostgresStore::TEST_BackendPid() const {
  return PQstatus(connection_) == CONNECTION_OK ? PQbackendPID(connection_) : 0;
}

void PostgresStore::DropLease() {
  // Forgotten first, so that the lease is gone from this object even when the session is dead and
  // has nothing to unlock.
  epoch_ = 0;
  if (PQstatus(connection_) != CONNECTION_OK) return;
  PQclear(
      Run("SELECT pg_advisory_unlock($1)", {std::to_string(kLeaseLockKey)}));
}

// The caller writes *error first; this adds to it. With a live session it rolls back any open
// block and answers kFailed. With a lost one it reconnects, so that the store can be used again,
// but the lease is not carried over.
StoreStatus PostgresStore::Failure(std::string* error) {
  if (PQstatus(connection_) == CONNECTION_OK) {
    if (PQtransactionStatus(connection_) != PQTRANS_IDLE) {
      PQclear(PQexec(connection_, "ROLLBACK"));
    }
    return StoreStatus::kFailed;
  }
  // Saved before the reset, to tell below whether someone else has taken the lease since.
  const int64_t held = epoch_;
  epoch_ = 0;
  std::string reconnect_error;
  if (read_only_ || !Connect(&reconnect_error) || !Prepare(&reconnect_error)) {
    if (!reconnect_error.empty()) *error += "; " + reconnect_error;
    return StoreStatus::kSessionLost;
  }
  // A row still at the held epoch means that just the session went. Having held 7 and finding 8
  // means that another taking followed, which is reported as kNotHolder.
  if (held != 0) {
    Result lease(Run("SELECT epoch, holder FROM lease WHERE id = 1", {}));
    if (lease.ok() && lease.rows() == 1 && lease.integer(0, 0) != held) {
      *error += "; another instance took the lease (epoch " + lease.text(0, 0) +
                ", " + lease.text(0, 1) + ")";
      return StoreStatus::kNotHolder;
    }
  }
  return StoreStatus::kSessionLost;
}

StoreStatus PostgresStore::TryTakeLease(LeaseGrant* grant, std::string* error) {
  if (read_only_) {
    *error = "database: opened read-only";
    return StoreStatus::kFailed;
  }
  // A session may take the same advisory lock repeatedly and must then unlock it as often. Going
  // to RenewLease keeps it at one lock for one unlock, and keeps the epoch from rising.
  if (epoch_ != 0) return RenewLease(grant, error);
  if (PQstatus(connection_) != CONNECTION_OK &&
      (!Connect(error) || !Prepare(error))) {
    return StoreStatus::kSessionLost;
  }
  const std::string key = std::to_string(kLeaseLockKey);
  // Returns whether the query worked; *got says whether the lock was free. A busy lock is
  // therefore no error.
  auto try_lock = [&](bool* got) {
    Result locked(Run("SELECT pg_try_advisory_lock($1)", {key}));
    *got = locked.ok() && locked.rows() == 1 && locked.boolean(0, 0);
    if (!locked.ok()) *error = SessionError("cannot take the lease");
    return locked.ok();
  };
  bool got = false;
  if (!try_lock(&got)) return Failure(error);
  // pg_locks shows a 64-bit key in halves, the upper in classid and the lower in objid, with
  // objsubid 1. The key 0x707A7175657565 is looked for as 0x707A71 and 0x75657565. Advisory locks
  // are separate for each database, hence the filter on the current one.
  if (!got) {
    // The holder's session lives. Once the lease has expired on the
    // database's clock, that session is stale: it is ended (waiting up to
    // a second for it to go) and the lock tried once more.
    Result ended(
        Run("SELECT pg_terminate_backend(l.pid, 1000) FROM pg_locks l, lease"
            " WHERE lease.id = 1 AND lease.expires_at < clock_timestamp()"
            " AND l.locktype = 'advisory' AND l.granted"
            " AND l.database = (SELECT oid FROM pg_database"
            "                   WHERE datname = current_database())"
            " AND l.classid = $1::oid AND l.objid = $2::oid AND l.objsubid = 1"
            " AND l.pid <> pg_backend_pid()",
            {std::to_string(static_cast<uint32_t>(kLeaseLockKey >> 32)),
             std::to_string(static_cast<uint32_t>(kLeaseLockKey))}));
    if (!ended.ok()) {
      *error = SessionError("cannot end the stale holder's session");
      return Failure(error);
    }
    // Without a session ended there is nothing new to try: the holder's lease is still in force,
    // or the lock went in the meantime and the next call can get it.
    if (ended.rows() > 0 && !try_lock(&got)) return Failure(error);
    if (!got) {
      // This query serves the message alone; if it fails, the answer is still kNotHolder.
      Result lease(Run("SELECT holder, epoch FROM lease WHERE id = 1", {}));
      *error = "database: the lease is held by another instance";
      if (lease.ok() && lease.rows() == 1) {
        *error += " (" + lease.text(0, 0) + ", epoch " + lease.text(0, 1) + ")";
      }
      return StoreStatus::kNotHolder;
    }
  }
  // One statement raises the epoch and records it, so neither happens without the other. From
  // epoch 4 the row goes to 5, epochs gets a row 5, and 5 comes back. As the primary key of
  // epochs, a number cannot be recorded twice.
  Result taken(
      Run("WITH taken AS (UPDATE lease SET epoch = epoch + 1, holder = $1,"
          " backend_pid = pg_backend_pid(),"
          " expires_at = clock_timestamp() + $2::double precision"
          " * interval '1 millisecond'"
          " WHERE id = 1 RETURNING epoch, holder)"
          " INSERT INTO epochs (epoch, holder) SELECT epoch, holder FROM taken"
          " RETURNING epoch",
          {options_.holder.empty() ? DefaultHolder() : options_.holder,
           std::to_string(options_.lease_ms)}));
  if (!taken.ok() || taken.rows() != 1) {
    *error = SessionError("cannot take the lease");
    // Failure first, since it may have to end an open block or reconnect. DropLease then gives
    // back the advisory lock taken above; in a new session that unlock merely raises a warning,
    // which DropNotice discards.
    StoreStatus status = Failure(error);
    DropLease();
    return status;
  }
  epoch_ = taken.integer(0, 0);
  *grant = LeaseGrant{epoch_, options_.lease_ms};
  return StoreStatus::kOk;
}

StoreStatus PostgresStore::RenewLease(LeaseGrant* grant, std::string* error) {
  if (epoch_ == 0) {
    *error = "database: this instance holds no lease";
    return StoreStatus::kNotHolder;
  }
  // An expired lease is not revived, even if nobody has taken it: the holder has to take it anew
  // under a higher epoch. The backend_pid condition ties the renewal to the session that took it.
  Result renewed(
      Run("UPDATE lease SET expires_at = clock_timestamp()"
          " + $2::double precision * interval '1 millisecond'"
          " WHERE id = 1 AND epoch = $1 AND backend_pid = pg_backend_pid()"
          " AND expires_at > clock_timestamp()",
          {std::to_string(epoch_), std::to_string(options_.lease_ms)}));
  if (!renewed.ok()) {
    *error = SessionError("cannot renew the lease");
    return Failure(error);
  }
  // An UPDATE that matches no row still succeeds, so the count tells whether the lease was ours:
  // "1" for renewed, "0" for lost.
  if (std::strcmp(PQcmdTuples(renewed.get()), "1") != 0) {
    *error = "database: the lease of epoch " + std::to_string(epoch_) +
             " has expired or was taken";
    DropLease();
    return StoreStatus::kNotHolder;
  }
  *grant = LeaseGrant{epoch_, options_.lease_ms};
  return StoreStatus::kOk;
}

void PostgresStore::ReleaseLease() {
  if (epoch_ == 0) return;
  // The row is expired before the lock is freed. Its conditions keep a late release from cutting
  // short a lease that another session has taken; a failure here is ignored, as the expiry ends
  // the lease anyway.
  if (PQstatus(connection_) == CONNECTION_OK) {
    PQclear(
        Run("UPDATE lease SET expires_at = clock_timestamp()"
            " WHERE id = 1 AND epoch = $1"
            " AND backend_pid = pg_backend_pid()",
            {std::to_string(epoch_)}));
  }
  DropLease();
}

StoreStatus PostgresStore::Commit(const std::vector<Change>& changes,
                                  std::string* error) {
  // Comes before the lease check: an empty commit succeeds even without a lease.
  if (changes.empty()) return StoreStatus::kOk;
  if (read_only_) {
    *error = "database: opened read-only";
    return StoreStatus::kFailed;
  }
  if (epoch_ == 0) {
    *error = "database: this instance holds no lease";
    return StoreStatus::kNotHolder;
  }
  if (PQstatus(connection_) != CONNECTION_OK) {
    *error = "database: the session is gone";
    return Failure(error);
  }
  const std::string epoch = std::to_string(epoch_);
  // In pipeline mode the statements go out without waiting for each answer, so a large group does
  // not cost one round trip per row.
  if (PQenterPipelineMode(connection_) != 1) {
    *error = SessionError("cannot commit");
    return Failure(error);
  }
  // Sent without waiting: output that the socket does not take at once is
  // flushed below while the server's answers are read, so that neither
  // side waits for the other.
  PQsetnonblocking(connection_, 1);
  // From here sent stays false once a send has failed, and the remaining sends are skipped.
  bool sent = PQsendQueryParams(connection_, "BEGIN", 0, nullptr, nullptr,
                                nullptr, nullptr, 0) == 1;
  {
    // The fence comes before the rows, so a refusal means that none of them is applied. Its FOR
    // SHARE lock on the lease row lasts until the transaction ends, so another session's taking
    // waits for this commit.
    const char* values[] = {epoch.c_str()};
    sent = sent && PQsendQueryPrepared(connection_, "fence", 1, values, nullptr,
                                       nullptr, 0) == 1;
  }
  // Seven is the largest parameter count, that of put_waiting and put_shown; a wider statement
  // needs both arrays enlarged.
  std::string text[7];
  const char* values[7];
  for (size_t i = 0; sent && i < changes.size(); ++i) {
    const char* name = nullptr;
    int count = 0;
    // Gives the next value its place: the first call fills $1, the second $2. The calls in each
    // branch must follow the statement's order.
    auto set = [&](std::string value) {
      text[count] = std::move(value);
      ++count;
    };
    // Picks the statement by the row's type at compile time. A type added to Change needs a branch
    // here, or name stays null.
    std::visit(
        [&](const auto& row) {
          using T = std::decay_t<decltype(row)>;
          if constexpr (std::is_same_v<T, WaitingRow>) {
            name = "put_waiting";
            set(row.client);
            set(row.channel);
            set(row.name);
            set(std::to_string(row.joined));
            set(std::to_string(row.seq));
            set(std::to_string(row.leave_at));
            set(epoch);
          } else if constexpr (std::is_same_v<T, WaitingDelete>) {
            // Deletes pass just the key; the epoch would have no row left to stand in.
            name = "delete_waiting";
            set(row.client);
          } else if constexpr (std::is_same_v<T, ShownRow>) {
            name = "put_shown";
            set(row.resource);
            set(row.client);
            set(row.channel);
            set(std::to_string(row.seq));
            set(row.dirty ? "true" : "false");
            set(std::to_string(row.gone_at));
            set(epoch);
          } else if constexpr (std::is_same_v<T, ShownDelete>) {
            name = "delete_shown";
            set(row.resource);
            set(row.client);
          } else if constexpr (std::is_same_v<T, ResourceRow>) {
            name = "put_resource";
            set(row.jid);
            set(row.nick);
            set(epoch);
          } else if constexpr (std::is_same_v<T, ResourceDelete>) {
            name = "delete_resource";
            set(row.jid);
          } else if constexpr (std::is_same_v<T, EstimateRow>) {
            // The average goes through RealText, since std::to_string would keep six decimals and
            // a reloaded estimate would differ.
            name = "put_estimate";
            set(row.channel);
            set(RealText(row.average_wait_ms));
            set(std::to_string(row.acks));
            set(epoch);
          }
        },
        changes[i]);
    // Pointers are taken after the last set call, when the strings no longer change.
    for (int k = 0; k < count; ++k) values[k] = text[k].c_str();
    // libpq copies the values into its output buffer before it returns, so text and values can be
    // reused for the next row.
    sent = PQsendQueryPrepared(connection_, name, count, values, nullptr,
                               nullptr, 0) == 1;
  }
  // COMMIT is sent before any answer is known. If a statement fails, the server skips what follows
  // up to the sync, COMMIT included, so no part of the group is kept.
  sent = sent &&
         PQsendQueryParams(connection_, "COMMIT", 0, nullptr, nullptr, nullptr,
                           nullptr, 0) == 1 &&
         PQpipelineSync(connection_) == 1;
  // PQflush gives 0 when all is sent, 1 when some output is left and -1 on failure; the loop goes
  // on for 1.
  int flushed = sent ? PQflush(connection_) : -1;
  while (flushed == 1) {
    pollfd socket{PQsocket(connection_), POLLIN | POLLOUT, 0};
    if (poll(&socket, 1, -1) < 0 && errno != EINTR) break;
    // Taking in the answers makes room for the server to write more of them, and so to go on
    // reading.
    if ((socket.revents & POLLIN) != 0 && PQconsumeInput(connection_) != 1) {
      break;
    }
    flushed = PQflush(connection_);
  }
  PQsetnonblocking(connection_, 0);
  if (flushed != 0) {
    *error = SessionError("cannot commit");
    PQexitPipelineMode(connection_);
    return Failure(error);
  }
  // The answers: one result (then null) per statement, then the sync.
  std::string first_error;
  bool fenced_out = false;
  bool synced = false;
  // Each statement takes two reads, its result and a null, and BEGIN, the fence and COMMIT add
  // three statements. Two changes need 2 * 5 reads and one for the sync, 11 in all, within the
  // bound of 14.
  const size_t bound = 2 * (changes.size() + 3) + 4;
  for (size_t reads = 0; !synced && reads < bound; ++reads) {
    PGresult* result = PQgetResult(connection_);
    if (result == nullptr) {
      // A null normally ends one statement's results. On a dead connection nulls would come
      // without end, so the loop stops there.
      if (PQstatus(connection_) != CONNECTION_OK) break;
      continue;
    }
    ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_PIPELINE_SYNC) {
      synced = true;
    } else if (status == PGRES_FATAL_ERROR && first_error.empty()) {
      // The first fatal error is the cause; the statements after it come back as aborted by the
      // pipeline, a different status. The SQLSTATE, not the message text, tells the fence's
      // refusal from other errors.
      const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
      fenced_out = state != nullptr && std::strcmp(state, kNotHolderState) == 0;
      const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
      first_error =
          primary != nullptr ? primary : Trimmed(PQresultErrorMessage(result));
    }
    PQclear(result);
  }
  // Without the sync it is unknown whether COMMIT took effect: the session may have been lost
  // before or after it.
  if (!synced) {
    *error = "database: the commit's answer was cut off: " +
             (first_error.empty() ? Trimmed(PQerrorMessage(connection_))
                                  : first_error);
    PQexitPipelineMode(connection_);
    return Failure(error);
  }
  PQexitPipelineMode(connection_);
  // The sync arrived and no statement failed, COMMIT among them, so the group is stored.
  if (first_error.empty()) return StoreStatus::kOk;
  // BEGIN's block is left aborted by the failed statement.
  PQclear(PQexec(connection_, "ROLLBACK"));
  *error = "database: " + first_error;
  // The fence also refuses a lease that has merely expired, so this does not prove that another
  // instance holds it.
  if (fenced_out) {
    DropLease();
    return StoreStatus::kNotHolder;
  }
  return Failure(error);
}

// Must run inside Load's transaction; on their own, the four SELECTs would each see a different
// moment.
bool PostgresStore::ReadTables(PersistedState* state, std::string* error) {
  Result waiting(Run(
      "SELECT client, channel, name, joined, seq, leave_at FROM waiting", {}));
  Result shown(Run(
      "SELECT resource, client, channel, seq, dirty, gone_at FROM shown", {}));
  Result resources(Run("SELECT jid, nick FROM resources", {}));
  Result estimates(
      Run("SELECT channel, average_wait_ms, acks FROM estimates", {}));
  if (!waiting.ok() || !shown.ok() || !resources.ok() || !estimates.ok()) {
    *error = SessionError("cannot read");
    return false;
  }
  state->waiting.reserve(static_cast<size_t>(waiting.rows()));
  for (int i = 0; i < waiting.rows(); ++i) {
    // Columns are read by position, so the SELECT list, the indexes and the fields of the row type
    // must change together.
    state->waiting.push_back(WaitingRow{
        waiting.text(i, 0), waiting.text(i, 1), waiting.text(i, 2),
        waiting.integer(i, 3), waiting.integer(i, 4), waiting.integer(i, 5)});
  }
  state->shown.reserve(static_cast<size_t>(shown.rows()));
  for (int i = 0; i < shown.rows(); ++i) {
    state->shown.push_back(ShownRow{shown.text(i, 0), shown.text(i, 1),
                                    shown.text(i, 2), shown.integer(i, 3),
                                    shown.boolean(i, 4), shown.integer(i, 5)});
  }
  state->resources.reserve(static_cast<size_t>(resources.rows()));
  for (int i = 0; i < resources.rows(); ++i) {
    state->resources.push_back(
        ResourceRow{resources.text(i, 0), resources.text(i, 1)});
  }
  state->estimates.reserve(static_cast<size_t>(estimates.rows()));
  for (int i = 0; i < estimates.rows(); ++i) {
    state->estimates.push_back(EstimateRow{
        estimates.text(i, 0), estimates.real(i, 1), estimates.integer(i, 2)});
  }
  return true;
}

bool PostgresStore::Load(PersistedState* state, std::string* error) {
  *state = PersistedState();
  if (no_schema_) return true;
  // One snapshot, so that the tables read agree.
  Result begin(
      PQexec(connection_, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"));
  if (!begin.ok()) {
    *error = SessionError("cannot read");
    return false;
  }
  bool ok = ReadTables(state, error);
  Result end(PQexec(connection_, ok ? "COMMIT" : "ROLLBACK"));
  if (ok && !end.ok()) {
    *error = SessionError("cannot read");
    ok = false;
  }
  // Nothing half read is left: the caller gets the full state or an empty one.
  if (!ok) *state = PersistedState();
  return ok;
}

bool PostgresStore::ReadQueues(const std::function<void(const WaitingRow&)>& fn,
                               std::string* error) {
  if (no_schema_) return true;
  // A single SELECT has a snapshot of its own and needs no transaction. The whole result is in
  // memory before the first call of fn, so a failed query calls it for no row.
  Result rows(
      Run("SELECT client, channel, name, joined, seq, leave_at FROM waiting"
          " ORDER BY channel, seq",
          {}));
  if (!rows.ok()) {
    *error = SessionError("cannot read the queues");
    return false;
  }
  for (int i = 0; i < rows.rows(); ++i) {
    fn(WaitingRow{rows.text(i, 0), rows.text(i, 1), rows.text(i, 2),
                  rows.integer(i, 3), rows.integer(i, 4), rows.integer(i, 5)});
  }
  return true;
}

bool PostgresStore::CheckIntegrity(std::string* result) {
  if (no_schema_) {
    *result = "no schema yet: the service makes it at its first start";
    return true;
  }
  // Looks for the parts by name and reads no table rows; to_regclass and to_regprocedure give null
  // for what is missing, so one boolean covers them all.
  Result parts(
      Run("SELECT to_regclass('waiting') IS NOT NULL"
          " AND to_regclass('shown') IS NOT NULL"
          " AND to_regclass('resources') IS NOT NULL"
          " AND to_regclass('estimates') IS NOT NULL"
          " AND to_regclass('lease') IS NOT NULL"
          " AND to_regclass('epochs') IS NOT NULL"
          " AND to_regprocedure('pzqueue_fence(bigint)') IS NOT NULL",
          {}));
  if (!parts.ok() || parts.rows() != 1) {
    *result = Trimmed(PQerrorMessage(connection_));
    return false;
  }
  if (!parts.boolean(0, 0)) {
    *result = "schema version " + std::to_string(kSchemaVersion) +
              ", but some of its tables or its fence function are missing";
    return false;
  }
  Result lease(
      Run("SELECT epoch, holder, expires_at > clock_timestamp() FROM lease"
          " WHERE id = 1",
          {}));
  // The schema puts this row in and the lease statements update it without ever inserting it, so a
  // store without it could not grant a lease.
  if (!lease.ok() || lease.rows() != 1) {
    *result = "schema version " + std::to_string(kSchemaVersion) +
              ", but its lease row is missing";
    return false;
  }
  *result = "schema version " + std::to_string(kSchemaVersion) + ", ";
  // The row starts at epoch 0 and the first taking makes it 1, so 0 means never taken. An expired
  // lease is reported in the text but is no integrity error.
  if (lease.integer(0, 0) == 0) {
    *result += "lease never taken";
  } else {
    *result += "lease epoch " + lease.text(0, 0) + " of " + lease.text(0, 1) +
               (lease.boolean(0, 2) ? ", in force" : ", expired");
  }
  return true;
}

}  // namespace pzservice
