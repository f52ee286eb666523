/*
 * Keeps the queue state in one local SQLite file in WAL mode, written by one process at a time.
 * Open takes a file lock, opens the database, makes the schema and prepares the write statements;
 * the store then owns all of these until its destructor. Commit applies a batch as one transaction
 * and then checks that the database and its -wal are still the files at their paths. Load reads
 * the tables back, sharing the work with a second connection when the store holds the lock.
 * OpenReadOnly takes no lock and prepares no statements, and CommitAll refuses writes on that
 * sign.
 */
#include "service/database/sqlite_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <system_error>
#include <thread>
#include <type_traits>

#include "platform/program_io.h"

namespace pzservice {
namespace {

// Stored in the file as user_version. A new file reads 0 and passes Open's check; a file at 2
// would be refused. CREATE ... IF NOT EXISTS leaves an existing table as it is, so raising this
// number alone changes no columns.
constexpr int kSchemaVersion = 1;

// The schema. Every table is keyed so that each change of the queue logic
// is one point upsert or delete; waiting_order gives the queue order.
constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS waiting ("
    " client TEXT PRIMARY KEY NOT NULL,"
    " channel TEXT NOT NULL,"
    " name TEXT NOT NULL,"
    " joined INTEGER NOT NULL,"
    " seq INTEGER NOT NULL,"
    " leave_at INTEGER NOT NULL) WITHOUT ROWID",
    "CREATE UNIQUE INDEX IF NOT EXISTS waiting_order ON waiting(channel, seq)",
    "CREATE TABLE IF NOT EXISTS shown ("
    " resource TEXT NOT NULL,"
    " client TEXT NOT NULL,"
    " channel TEXT NOT NULL,"
    " seq INTEGER NOT NULL,"
    " dirty INTEGER NOT NULL,"
    " gone_at INTEGER NOT NULL,"
    " PRIMARY KEY (resource, client)) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS resources ("
    " jid TEXT PRIMARY KEY NOT NULL,"
    " nick TEXT NOT NULL) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS estimates ("
    " channel TEXT PRIMARY KEY NOT NULL,"
    " average_wait_ms REAL NOT NULL,"
    " acks INTEGER NOT NULL) WITHOUT ROWID",
};

// Binds text without copying; the text outlives the statement's step.
void BindText(sqlite3_stmt* statement, int index, const std::string& text) {
  // SQLITE_STATIC makes SQLite keep the pointer itself, so the string must not change until
  // StatementReset clears the binding. The explicit size also keeps bytes after an embedded NUL.
  sqlite3_bind_text(statement, index, text.data(),
                    static_cast<int>(text.size()), SQLITE_STATIC);
}

std::string ColumnText(sqlite3_stmt* statement, int column) {
  // The text is asked for before the size, because this call may convert the value and the size
  // must be that of the converted text. The pointer is only good until the next step or reset,
  // hence the copy.
  const auto* text =
      reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  int size = sqlite3_column_bytes(statement, column);
  // A NULL column gives a null pointer, which std::string must not be built from; it reads as
  // empty text.
  return text == nullptr ? std::string()
                         : std::string(text, static_cast<size_t>(size));
}

// Resets a statement when it goes out of scope, so that it holds no read
// lock and no borrowed text.
class StatementReset {
 public:
  // Borrows the statement: the SqliteStore destructor finalizes it.
  explicit StatementReset(sqlite3_stmt* statement) : statement_(statement) {}
  ~StatementReset() {
    sqlite3_reset(statement_);
    // A reset alone keeps the bindings, which would leave pointers to strings of a Change that may
    // be gone by the next use.
    sqlite3_clear_bindings(statement_);
  }
  StatementReset(const StatementReset&) = delete;
  StatementReset& operator=(const StatementReset&) = delete;

 private:
  sqlite3_stmt* statement_;
};

// Must run before the handle is closed. sqlite3_open_v2 leaves a null handle only when it could
// not allocate one; after other failures the handle holds the message and still needs closing.
std::string OpenError(sqlite3* db, const std::string& path) {
  std::string message = db == nullptr ? "out of memory" : sqlite3_errmsg(db);
  return "cannot open database \"" + path + "\": " + message;
}

// Takes the writer's lock of the database at `path`: an exclusive flock on
// PATH.lock, made 0600 when missing. Returns its descriptor, or -1 with
// *error when the file cannot be opened or another holds the lock.
int LockDatabase(const std::string& path, std::string* error) {
  std::string lock_path = path + ".lock";
  // O_CLOEXEC matters for the lock: a flock belongs to the open file, so a child program that
  // inherited the descriptor would keep the database locked after this process had gone.
  // O_NOFOLLOW refuses a symbolic link at the lock's path.
  int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                S_IRUSR | S_IWUSR);
  if (fd < 0) {
    int open_error = errno;
    *error = "cannot open the lock file \"" + lock_path +
             "\": " + pzplatform::ErrorText(open_error);
    return -1;
  }
  // LOCK_NB fails at once with EWOULDBLOCK instead of waiting. The kernel drops the lock when the
  // descriptor closes, also after a crash, so a leftover .lock file by itself blocks nobody.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since close may overwrite errno.
    int lock_error = errno;
    close(fd);
    *error = "database \"" + path + "\": " +
             (lock_error == EWOULDBLOCK
                  ? "another instance holds it (it has locked \"" + lock_path +
                        "\"); one service at a time may use a database"
                  : "cannot lock \"" + lock_path +
                        "\": " + pzplatform::ErrorText(lock_error));
    return -1;
  }
  // Whatever the umask: the file is the owner's alone.
  fchmod(fd, S_IRUSR | S_IWUSR);
  return fd;
}

// Makes the database file, mode 0600 whatever the umask, when it is
// missing; SQLite gives its -wal and -shm the mode of the database file.
// An existing file is left as it is.
void CreateDatabaseFile(const std::string& path) {
  // O_EXCL makes the open fail on an existing file, so the fchmod below only touches a file made
  // by this call.
  int fd =
      open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
           S_IRUSR | S_IWUSR);
  if (fd < 0) return;  // there already, or SQLite's open says why not
  fchmod(fd, S_IRUSR | S_IWUSR);
  close(fd);
}

// `path` for a file: URI, every byte but [A-Za-z0-9/._~-] percent-encoded.
std::string UriPath(const std::string& path) {
  // Without the encoding a '?' in the path would start the URI's parameters and a '%' would start
  // an escape. For example "a b?" becomes "a%20b%3F": the space is 0x20, so its digits are kHex[2]
  // and kHex[0].
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : path) {
    // A char may be negative; as unsigned it is a valid argument for isalnum, and its two halves
    // index kHex within 0 to 15.
    auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || std::strchr("/._~-", c) != nullptr) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

// True when the file SQLite has open for `file` is no longer the one at its
// path (deleted, or another put there).
bool HasMoved(sqlite3_file* file) {
  // A file that is not open, or a file system layer that does not answer this request, counts as
  // not moved.
  int moved = 0;
  if (file == nullptr || file->pMethods == nullptr) return false;
  return file->pMethods->xFileControl(file, SQLITE_FCNTL_HAS_MOVED, &moved) ==
             SQLITE_OK &&
         moved != 0;
}

}  // namespace

// Takes ownership of db and lock_fd; a lock_fd of -1 marks a store without the writer's lock.
// wal_path_ is built from path_, as the parameter has been moved from by then, so path_ must be
// declared before it.
SqliteStore::SqliteStore(sqlite3* db, std::string path, int lock_fd)
    : db_(db),
      path_(std::move(path)),
      wal_path_(path_ + "-wal"),
      lock_fd_(lock_fd) {}

SqliteStore::~SqliteStore() {
  // Order matters: sqlite3_close refuses to close a connection that still has statements. The lock
  // goes last, so that no other instance gets in while SQLite is still finishing with the files.
  for (sqlite3_stmt* statement : statements_) sqlite3_finalize(statement);
  sqlite3_close(db_);
  if (lock_fd_ >= 0) close(lock_fd_);
}

// The database file is checked through SQLite, the -wal by comparing device and inode with those
// Open recorded. A -wal that was deleted and made again has the right name but another inode,
// since the old inode stays in use while SQLite has it open. A failed stat counts as gone.
bool SqliteStore::StillAtPath(std::string* error) {
  sqlite3_file* main = nullptr;
  sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &main);
  struct stat wal {};
  bool wal_there = stat(wal_path_.c_str(), &wal) == 0 &&
                   wal.st_dev == wal_device_ && wal.st_ino == wal_inode_;
  if (!HasMoved(main) && wal_there) return true;
  *error = "database \"" + path_ +
           "\" was deleted or replaced while in use; nothing more can be "
           "kept";
  return false;
}

// sqlite3_errmsg tells of the latest call on the connection, so this must be called before
// anything else uses db_, a rollback included.
std::string SqliteStore::Error(const char* what) const {
  return std::string(what) + ": " + sqlite3_errmsg(db_);
}

bool SqliteStore::Exec(const char* sql, std::string* error) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    *error = std::string("database: ") +
             (message != nullptr ? message : sqlite3_errmsg(db_));
    // SQLite allocated the message, so it is freed here, after the copy; freeing null does
    // nothing.
    sqlite3_free(message);
    return false;
  }
  return true;
}

// For statements that return no rows: SQLITE_ROW counts as a failure too. The error text is copied
// before the reset runs at the end of the scope.
bool SqliteStore::Run(sqlite3_stmt* statement, std::string* error) {
  StatementReset reset(statement);
  if (sqlite3_step(statement) != SQLITE_DONE) {
    *error = Error("database");
    return false;
  }
  return true;
}

std::unique_ptr<SqliteStore> SqliteStore::Open(const std::string& path,
                                               std::string* error) {
  return Open(path, Durability::kProcess, error);
}

std::unique_ptr<SqliteStore> SqliteStore::Open(const std::string& path,
                                               Durability durability,
                                               std::string* error) {
  // The lock comes before the database file is made or opened, so an instance that loses the race
  // leaves the database untouched.
  int lock_fd = LockDatabase(path, error);
  if (lock_fd < 0) return nullptr;
  CreateDatabaseFile(path);
  sqlite3* db = nullptr;
  // SQLITE_OPEN_NOMUTEX leaves the connection without a lock of its own: two threads must not use
  // it at the same time. Load opens a second connection for its thread for this reason.
  int rc = sqlite3_open_v2(
      path.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
      nullptr);
  if (rc != SQLITE_OK) {
    *error = OpenError(db, path);
    // No store owns the handle and the descriptor yet, so both are released by hand.
    sqlite3_close(db);
    close(lock_fd);
    return nullptr;
  }
  // From here the store owns the handle and the lock, and each early return below releases them
  // through its destructor.
  std::unique_ptr<SqliteStore> store(new SqliteStore(db, path, lock_fd));
  // Waits up to 5000 ms for SQLite's own locks. The flock only keeps out other instances that take
  // it; a reader or another SQLite tool can still hold the database for a moment.
  sqlite3_busy_timeout(db, 5000);
  // journal_mode answers with the mode it is in; anything but "wal" means
  // the file could not be switched.
  {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &statement,
                           nullptr) != SQLITE_OK) {
      *error = "database \"" + path + "\": " + sqlite3_errmsg(db);
      return nullptr;
    }
    // Stays empty when the step gives no row, and the error then carries SQLite's message; an
    // answer such as "delete" is shown as it is.
    std::string mode;
    if (sqlite3_step(statement) == SQLITE_ROW) mode = ColumnText(statement, 0);
    sqlite3_finalize(statement);
    if (mode != "wal") {
      *error = "database \"" + path + "\": cannot use WAL mode: " +
               (mode.empty() ? std::string(sqlite3_errmsg(db)) : mode);
      return nullptr;
    }
  }
  // In WAL mode NORMAL does not sync at each commit: commits survive a crash of the process, but
  // the last ones may be lost with the power. FULL syncs the -wal at each commit. This must run
  // outside a transaction, so it comes before BEGIN.
  if (!store->Exec(durability == Durability::kPower
                       ? "PRAGMA synchronous=FULL"
                       : "PRAGMA synchronous=NORMAL",
                   error)) {
    return nullptr;
  }
  int version = 0;
  {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement,
                           nullptr) != SQLITE_OK) {
      *error = "database \"" + path + "\": " + sqlite3_errmsg(db);
      return nullptr;
    }
    if (sqlite3_step(statement) == SQLITE_ROW) {
      version = sqlite3_column_int(statement, 0);
    }
    sqlite3_finalize(statement);
  }
  if (version > kSchemaVersion) {
    *error = "database \"" + path + "\" has schema version " +
             std::to_string(version) + ", newer than this program's " +
             std::to_string(kSchemaVersion);
    return nullptr;
  }
  // IMMEDIATE takes the write lock now, so a busy database fails here and not halfway through the
  // schema.
  if (!store->Exec("BEGIN IMMEDIATE", error)) return nullptr;
  for (const char* sql : kSchema) {
    if (!store->Exec(sql, error)) {
      store->Exec("ROLLBACK", error);
      return nullptr;
    }
  }
  std::string set_version =
      "PRAGMA user_version=" + std::to_string(kSchemaVersion);
  if (!store->Exec(set_version.c_str(), error) ||
      !store->Exec("COMMIT", error)) {
    // The rollback's own error goes here, so that *error keeps the first failure.
    std::string ignored;
    store->Exec("ROLLBACK", &ignored);
    return nullptr;
  }
  // SQLite does not watch the -wal's path (HAS_MOVED is for the database
  // file alone): its identity is taken here, once the first transaction
  // has made it. While this connection lives SQLite keeps that file.
  struct stat wal {};
  if (stat((path + "-wal").c_str(), &wal) != 0) {
    int stat_error = errno;
    *error = "database \"" + path +
             "\": no -wal after the first transaction: " +
             pzplatform::ErrorText(stat_error);
    return nullptr;
  }
  store->wal_device_ = wal.st_dev;
  store->wal_inode_ = wal.st_ino;
  // Comes after the schema's commit, because a statement can only be prepared when its tables
  // exist.
  if (!store->Prepare(error)) return nullptr;
  return store;
}

std::unique_ptr<SqliteStore> SqliteStore::OpenReadOnly(const std::string& path,
                                                       std::string* error) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    int stat_error = errno;
    *error =
        "no database at \"" + path + "\": " + pzplatform::ErrorText(stat_error);
    return nullptr;
  }
  // A WAL database is read through its -shm, which SQLite makes when it
  // is missing. Where it cannot (a read-only folder) and there is no -wal
  // either, no writer has the database open and the main file holds every
  // commit: it is then read as immutable, without -shm and locks.
  bool immutable = false;
  // At most two passes: a plain read-only open, then one with immutable=1. Every other way through
  // the body returns.
  for (;;) {
    std::string uri = "file:" + UriPath(path) + "?mode=ro";
    if (immutable) uri += "&immutable=1";
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(
        uri.c_str(), &db,
        SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      *error = OpenError(db, path);
      sqlite3_close(db);
      return nullptr;
    }
    sqlite3_busy_timeout(db, 5000);
    // No lock descriptor, and Prepare is never called on this store.
    std::unique_ptr<SqliteStore> store(new SqliteStore(db, path, -1));
    int tables = 0;
    // sqlite3_open_v2 may succeed without reading the file, so this first query is where a missing
    // or unusable -shm shows itself.
    rc = store->CountTables(&tables);
    if (rc == SQLITE_OK) {
      store->no_schema_ = tables == 0;
      return store;
    }
    std::error_code code;
    // The error_code form does not throw. If the check itself fails, code is set and no_wal is
    // false: immutable is used only when the -wal is known to be absent, as it would hide commits
    // still in there.
    bool no_wal = !std::filesystem::exists(path + "-wal", code) && !code;
    // The low byte of an extended code is its primary code: SQLITE_READONLY_CANTINIT is 1288, and
    // 1288 & 0xff is 8, SQLITE_READONLY.
    if (immutable || !no_wal ||
        ((rc & 0xff) != SQLITE_CANTOPEN && (rc & 0xff) != SQLITE_READONLY)) {
      *error = "database \"" + path + "\": " + sqlite3_errmsg(db);
      return nullptr;
    }
    immutable = true;
  }
}

// Returns SQLite's code and not a bool, because OpenReadOnly chooses its retry by it. The count
// takes in indexes as well as tables; the caller only asks whether it is zero.
int SqliteStore::CountTables(int* tables) {
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(db_, "SELECT count(*) FROM sqlite_schema", -1,
                              &statement, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
      *tables = sqlite3_column_int(statement, 0);
      rc = SQLITE_OK;
    }
  }
  sqlite3_finalize(statement);
  return rc == SQLITE_OK ? SQLITE_OK : sqlite3_extended_errcode(db_);
}

bool SqliteStore::Prepare(std::string* error) {
  struct Entry {
    sqlite3_stmt** statement;
    const char* sql;
  };
  // Each upsert names only the primary key as its conflict. A waiting row whose (channel, seq)
  // belongs to another client still breaks the waiting_order index and fails.
  const Entry entries[] = {
      {&put_waiting_,
       "INSERT INTO waiting(client, channel, name, joined, seq, leave_at)"
       " VALUES(?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(client) DO UPDATE SET"
       " channel = excluded.channel, name = excluded.name,"
       " joined = excluded.joined, seq = excluded.seq,"
       " leave_at = excluded.leave_at"},
      {&delete_waiting_, "DELETE FROM waiting WHERE client = ?1"},
      {&put_shown_,
       "INSERT INTO shown(resource, client, channel, seq, dirty, gone_at)"
       " VALUES(?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(resource, client)"
       " DO UPDATE SET channel = excluded.channel, seq = excluded.seq,"
       " dirty = excluded.dirty, gone_at = excluded.gone_at"},
      {&delete_shown_, "DELETE FROM shown WHERE resource = ?1 AND client = ?2"},
      {&put_resource_,
       "INSERT INTO resources(jid, nick) VALUES(?1, ?2)"
       " ON CONFLICT(jid) DO UPDATE SET nick = excluded.nick"},
      {&delete_resource_, "DELETE FROM resources WHERE jid = ?1"},
      {&put_estimate_,
       "INSERT INTO estimates(channel, average_wait_ms, acks)"
       " VALUES(?1, ?2, ?3) ON CONFLICT(channel) DO UPDATE SET"
       " average_wait_ms = excluded.average_wait_ms, acks = excluded.acks"},
      {&begin_, "BEGIN IMMEDIATE"},
      {&commit_, "COMMIT"},
      {&rollback_, "ROLLBACK"},
  };
  for (const Entry& entry : entries) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(db_, entry.sql, -1, SQLITE_PREPARE_PERSISTENT,
                           &statement, nullptr) != SQLITE_OK) {
      *error = Error("database: cannot prepare a statement");
      return false;
    }
    // Recorded as soon as it is prepared, so that if a later one fails the destructor still
    // finalizes those made so far.
    statements_.push_back(statement);
    *entry.statement = statement;
  }
  return true;
}

// Picks the prepared statement by the change's type, binds the row to it and steps it once. It
// neither begins nor ends a transaction; CommitAll does that around it.
bool SqliteStore::Apply(const Change& change, std::string* error) {
  sqlite3_stmt* statement = nullptr;
  // A new type of Change needs a branch here, since without one no statement is chosen. The bound
  // numbers must follow the ?1, ?2 order in Prepare.
  std::visit(
      [&](const auto& row) {
        using T = std::decay_t<decltype(row)>;
        if constexpr (std::is_same_v<T, WaitingRow>) {
          statement = put_waiting_;
          BindText(statement, 1, row.client);
          BindText(statement, 2, row.channel);
          BindText(statement, 3, row.name);
          sqlite3_bind_int64(statement, 4, row.joined);
          sqlite3_bind_int64(statement, 5, row.seq);
          sqlite3_bind_int64(statement, 6, row.leave_at);
        } else if constexpr (std::is_same_v<T, WaitingDelete>) {
          statement = delete_waiting_;
          BindText(statement, 1, row.client);
        } else if constexpr (std::is_same_v<T, ShownRow>) {
          statement = put_shown_;
          BindText(statement, 1, row.resource);
          BindText(statement, 2, row.client);
          BindText(statement, 3, row.channel);
          sqlite3_bind_int64(statement, 4, row.seq);
          sqlite3_bind_int(statement, 5, row.dirty ? 1 : 0);
          sqlite3_bind_int64(statement, 6, row.gone_at);
        } else if constexpr (std::is_same_v<T, ShownDelete>) {
          statement = delete_shown_;
          BindText(statement, 1, row.resource);
          BindText(statement, 2, row.client);
        } else if constexpr (std::is_same_v<T, ResourceRow>) {
          statement = put_resource_;
          BindText(statement, 1, row.jid);
          BindText(statement, 2, row.nick);
        } else if constexpr (std::is_same_v<T, ResourceDelete>) {
          statement = delete_resource_;
          BindText(statement, 1, row.jid);
        } else if constexpr (std::is_same_v<T, EstimateRow>) {
          statement = put_estimate_;
          BindText(statement, 1, row.channel);
          sqlite3_bind_double(statement, 2, row.average_wait_ms);
          sqlite3_bind_int64(statement, 3, row.acks);
        }
      },
      change);
  // Made only now, as the visit above chose the statement.
  StatementReset reset(statement);
  // Deleting a row that is not there also ends in SQLITE_DONE, so it counts as success.
  if (sqlite3_step(statement) != SQLITE_DONE) {
    *error = Error("database: write failed");
    return false;
  }
  return true;
}

// Applies all the changes or none. The one exception to reading false as "nothing written" is the
// path check at the end: it can fail after SQLite accepted the commit, into files that are no
// longer at their paths.
bool SqliteStore::CommitAll(const std::vector<Change>& changes,
                            std::string* error) {
  if (put_waiting_ == nullptr) {
    *error = "database: opened read-only";
    return false;
  }
  // An empty batch writes nothing but still notices that the files were taken away.
  if (changes.empty()) return StillAtPath(error);
  if (!Run(begin_, error)) return false;
  // Order counts: the unique (channel, seq) index is checked at each statement, not at COMMIT. If
  // client A holds seq 5 and B is to get it, A's delete or move must come earlier in the batch.
  for (const Change& change : changes) {
    if (!Apply(change, error)) {
      std::string ignored;
      Run(rollback_, &ignored);
      return false;
    }
  }
  // A failed COMMIT can leave the transaction open, and the next BEGIN would then fail; hence the
  // rollback.
  if (!Run(commit_, error)) {
    std::string ignored;
    Run(rollback_, &ignored);
    return false;
  }
  // Checked after the commit, so that a file taken away before it is seen.
  return StillAtPath(error);
}

StoreStatus SqliteStore::Commit(const std::vector<Change>& changes,
                                std::string* error) {
  return CommitAll(changes, error) ? StoreStatus::kOk : StoreStatus::kFailed;
}

// Touches no database: the lock taken by Open already keeps other instances out, so each call
// gives the same grant.
StoreStatus SqliteStore::TryTakeLease(LeaseGrant* grant, std::string*) {
  *grant = LeaseGrant{1, 0};
  return StoreStatus::kOk;
}

StoreStatus SqliteStore::RenewLease(LeaseGrant* grant, std::string*) {
  *grant = LeaseGrant{1, 0};
  return StoreStatus::kOk;
}

// Nothing to give up here; the file lock stays until the store is destroyed.
void SqliteStore::ReleaseLease() {}

namespace {

// One table as SqliteStore::Load reads it: its row count, then its rows.
struct TableRead {
  const char* count;
  const char* sql;
  // Called once with the row count, before any row. Both functions refer to Load's state, so a
  // TableRead must not outlive that call.
  std::function<void(size_t)> reserve;
  std::function<void(sqlite3_stmt*)> row;
};

// Runs `sql` on `db`, calling `row` for each row; false when it fails.
bool RunQuery(sqlite3* db, const char* sql,
              const std::function<void(sqlite3_stmt*)>& row) {
  // Prepare leaves this null when it fails, so the early return has nothing to finalize. The error
  // text stays on db for the caller to read.
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
    return false;
  }
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) row(statement);
  sqlite3_finalize(statement);
  return rc == SQLITE_DONE;
}

// Reads `table` on `db`. Its vector is reserved at its size first: the
// count is a cheap scan beside the copies and fresh pages of growing by
// doubling, and the rows are not held twice while the vector grows.
bool ReadTable(sqlite3* db, const TableRead& table) {
  int64_t count = 0;
  if (!RunQuery(db, table.count,
                [&](sqlite3_stmt* s) { count = sqlite3_column_int64(s, 0); })) {
    return false;
  }
  table.reserve(static_cast<size_t>(std::max<int64_t>(0, count)));
  return RunQuery(db, table.sql, table.row);
}

}  // namespace

// Replaces *state, then fills it table by table. After a failure *state may hold some of the rows,
// so it must not be used.
bool SqliteStore::Load(PersistedState* state, std::string* error) {
  *state = PersistedState();
  // The column order of the SELECT must match the indexes given to the column calls and the order
  // of the row's fields. The same holds for the three tables below.
  const TableRead waiting = {
      "SELECT count(*) FROM waiting",
      "SELECT client, channel, name, joined, seq, leave_at FROM waiting",
      [&](size_t n) { state->waiting.reserve(n); },
      [&](sqlite3_stmt* s) {
        state->waiting.push_back(
            WaitingRow{ColumnText(s, 0), ColumnText(s, 1), ColumnText(s, 2),
                       sqlite3_column_int64(s, 3), sqlite3_column_int64(s, 4),
                       sqlite3_column_int64(s, 5)});
      }};
  const TableRead shown = {
      "SELECT count(*) FROM shown",
      "SELECT resource, client, channel, seq, dirty, gone_at FROM shown",
      [&](size_t n) { state->shown.reserve(n); },
      [&](sqlite3_stmt* s) {
        state->shown.push_back(
            ShownRow{ColumnText(s, 0), ColumnText(s, 1), ColumnText(s, 2),
                     sqlite3_column_int64(s, 3), sqlite3_column_int(s, 4) != 0,
                     sqlite3_column_int64(s, 5)});
      }};
  const TableRead resources = {"SELECT count(*) FROM resources",
                               "SELECT jid, nick FROM resources",
                               [&](size_t n) { state->resources.reserve(n); },
                               [&](sqlite3_stmt* s) {
                                 state->resources.push_back(ResourceRow{
                                     ColumnText(s, 0), ColumnText(s, 1)});
                               }};
  const TableRead estimates = {
      "SELECT count(*) FROM estimates",
      "SELECT channel, average_wait_ms, acks FROM estimates",
      [&](size_t n) { state->estimates.reserve(n); },
      [&](sqlite3_stmt* s) {
        state->estimates.push_back(EstimateRow{ColumnText(s, 0),
                                               sqlite3_column_double(s, 1),
                                               sqlite3_column_int64(s, 2)});
      }};
  // The shown rows, the most, are read on this connection while a second
  // one, on a thread of its own, reads the rest. Both read the same commits:
  // only the holder of the writer's lock writes, and that is this SqliteStore,
  // which does not write meanwhile. A reader (no lock) reads all here.
  sqlite3* second = nullptr;
  // A store without the lock stops at the first test and leaves second null. A failed open also
  // leads to null, and everything is then read on db_.
  if (lock_fd_ >= 0 &&
      sqlite3_open_v2(path_.c_str(), &second,
                      SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    sqlite3_close(second);
    second = nullptr;
  }
  if (second != nullptr) sqlite3_busy_timeout(second, 5000);
  bool rest_ok = true;
  std::thread rest_thread;
  if (second != nullptr) {
    try {
      // The two threads share *state without a mutex because they fill different vectors: this one
      // waiting, resources and estimates, the caller's only shown. rest_ok is read only after the
      // join.
      rest_thread = std::thread([&] {
        rest_ok = sqlite3_exec(second, "BEGIN", nullptr, nullptr, nullptr) ==
                      SQLITE_OK &&
                  ReadTable(second, waiting) && ReadTable(second, resources) &&
                  ReadTable(second, estimates) &&
                  sqlite3_exec(second, "COMMIT", nullptr, nullptr, nullptr) ==
                      SQLITE_OK;
      });
    } catch (const std::system_error&) {
      // The thread could not start. Setting second to null sends the reads below to db_ alone.
      sqlite3_close(second);
      second = nullptr;
    }
  }
  // One read transaction, so that the tables read here agree.
  bool ok = Exec("BEGIN", error);
  // Remembers whether there is a transaction to end, as ok may turn false later for other reasons.
  bool begun = ok;
  if (ok) {
    ok = ReadTable(db_, shown) &&
         (second != nullptr ||
          (ReadTable(db_, waiting) && ReadTable(db_, resources) &&
           ReadTable(db_, estimates)));
    if (!ok) *error = Error("database: cannot read");
  }
  // Joined before any return: destroying a running std::thread ends the program, and the thread
  // uses locals of this function.
  if (rest_thread.joinable()) rest_thread.join();
  if (second != nullptr) {
    // The thread's error is reported only when this connection had none, so the first message is
    // kept.
    if (!rest_ok && ok) {
      ok = false;
      *error = "database: cannot read: " + std::string(sqlite3_errmsg(second));
    }
    // Closing also ends the read transaction that a failed read left open on it.
    sqlite3_close(second);
  }
  if (!begun) return false;
  if (!ok) {
    std::string ignored;
    // Without this db_ would stay inside the transaction, and the next BEGIN on it would fail.
    Exec("ROLLBACK", &ignored);
    return false;
  }
  return Exec("COMMIT", error);
}

// Hands over rows one at a time in queue order, without holding them all. A failure can come after
// fn has already seen some rows, so a false return means the list may be incomplete.
bool SqliteStore::ReadQueues(const std::function<void(const WaitingRow&)>& fn,
                             std::string* error) {
  // Without tables the SELECT could not be prepared; an empty database reads as empty queues.
  if (no_schema_) return true;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_,
                         "SELECT client, channel, name, joined, seq, leave_at"
                         " FROM waiting ORDER BY channel, seq",
                         -1, &statement, nullptr) != SQLITE_OK) {
    *error = Error("database: cannot read the queues");
    return false;
  }
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    fn(WaitingRow{ColumnText(statement, 0), ColumnText(statement, 1),
                  ColumnText(statement, 2), sqlite3_column_int64(statement, 3),
                  sqlite3_column_int64(statement, 4),
                  sqlite3_column_int64(statement, 5)});
  }
  sqlite3_finalize(statement);
  if (rc != SQLITE_DONE) {
    *error = Error("database: cannot read the queues");
    return false;
  }
  return true;
}

// Sets how many pages the -wal may reach before a commit checkpoints it; zero or less turns that
// off.
void SqliteStore::TEST_AutoCheckpoint(int pages) {
  sqlite3_wal_autocheckpoint(db_, pages);
}

std::vector<std::pair<std::string, std::string>>
SqliteStore::TEST_QueryPlans() {
  std::vector<std::pair<std::string, std::string>> plans;
  for (sqlite3_stmt* statement : statements_) {
    std::string sql = sqlite3_sql(statement);
    std::string explain = "EXPLAIN QUERY PLAN " + sql;
    sqlite3_stmt* query = nullptr;
    std::string plan;
    if (sqlite3_prepare_v2(db_, explain.c_str(), -1, &query, nullptr) ==
        SQLITE_OK) {
      while (sqlite3_step(query) == SQLITE_ROW) {
        // Column 3 of EXPLAIN QUERY PLAN is the readable description of a step.
        plan += ColumnText(query, 3) + "\n";
      }
    } else {
      // Begins with SCAN, as the plan of a full table scan does, so a test that looks for that
      // word also catches a statement that cannot be explained.
      plan = std::string("SCAN (cannot explain: ") + sqlite3_errmsg(db_) + ")";
    }
    sqlite3_finalize(query);
    plans.emplace_back(sql, plan);
  }
  return plans;
}

// SQLite answers with the single row "ok" or with a row for each problem; problems are joined by
// line breaks, so only a sound database compares equal to "ok".
bool SqliteStore::CheckIntegrity(std::string* result) {
  result->clear();
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, "PRAGMA integrity_check", -1, &statement,
                         nullptr) != SQLITE_OK) {
    *result = sqlite3_errmsg(db_);
    return false;
  }
  while (sqlite3_step(statement) == SQLITE_ROW) {
    if (!result->empty()) *result += "\n";
    *result += ColumnText(statement, 0);
  }
  sqlite3_finalize(statement);
  return *result == "ok";
}

}  // namespace pzservice
