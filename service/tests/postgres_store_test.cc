// The PostgreSQL store through a real PostgreSQL 15 of the test's own: its
// schema and version, commits and loads equal to the SQLite store's for
// the same changes, the lease (held, freed by a session's end, expired,
// fenced), a killed server, and the built pzqueue-service's --check and
// --print-queues on such a database. Skipped when PostgreSQL is not
// installed.
#include "service/database/postgres_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "service/database/sqlite_store.h"
#include "service/database/store.h"
#include "testing/child_process.h"
#include "testing/postgres_server.h"
#include "testing/xmpp_server.h"

namespace pzservice {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Long enough that only a session's end, never the expiry, explains a
// taking within the waits below.
constexpr Millis kLongLease = 120000;
// Used where a test waits for the expiry itself. The holder has to take the lease and make its
// first commit within this second, so nothing slow belongs between those two calls.
constexpr Millis kShortLease = 1000;
// The longest wait for a lease to change hands; far below kLongLease.
constexpr milliseconds kTakeWait{20000};

// One server for the whole program; each test takes databases of its own.
class PostgresStoreTest : public ::testing::Test {
 protected:
  // Runs once, before the first test. Without PostgreSQL it leaves both pointers null, which is
  // why SetUp asks Available() again before it looks at either. After a failed start only
  // start_error_ is set.
  static void SetUpTestSuite() {
    if (!pztest::PostgresServer::Available()) return;
    std::string error;
    // The suite owns the server through a raw static pointer from here on; TearDownTestSuite
    // deletes it. Deleting null is harmless there, so it needs no check for a skipped or failed
    // start.
    server_ = pztest::PostgresServer::Start({}, &error).release();
    if (server_ == nullptr) start_error_ = new std::string(error);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete start_error_;
    start_error_ = nullptr;
  }
  // A skip in SetUp keeps the test body from running, so no test has to check for the server
  // itself. The message of the assertion is built only when server_ is null, and in that case
  // SetUpTestSuite has set start_error_.
  void SetUp() override {
    if (!pztest::PostgresServer::Available()) {
      GTEST_SKIP() << "PostgreSQL 15 is not installed";
    }
    ASSERT_NE(server_, nullptr) << *start_error_;
  }

  // A fresh, empty database; its URI.
  static std::string NewDatabase() {
    // Names run t1, t2 and so on across all tests of the program, since they share one server and
    // no test drops its databases.
    static int count = 0;
    std::string name = "t" + std::to_string(++count);
    std::string error;
    // Sent over the "postgres" database, because the new one cannot be connected to before it
    // exists.
    EXPECT_TRUE(
        server_->Sql("CREATE DATABASE " + name, nullptr, &error, "postgres"))
        << error;
    // The bare name: Options() passes it through server_->uri(), while Value() and Sql() take it
    // as it is.
    return name;
  }
  // The password travels beside the URI, not through a test's own text, and the tests search
  // errors and output for it. The default holder "test" is the name the --check output is expected
  // to show.
  static StoreOptions Options(const std::string& database,
                              Millis lease_ms = kLongLease,
                              const std::string& holder = "test") {
    StoreOptions options;
    options.database = server_->uri(database);
    options.password = server_->password();
    options.holder = holder;
    options.lease_ms = lease_ms;
    return options;
  }
  // Opens a store without taking the lease, so a caller that wants to commit must call
  // TryTakeLease first. A failure is recorded but does not end the test, as a function that
  // returns a value cannot use ASSERT; callers check for null themselves.
  static std::unique_ptr<Store> Open(const std::string& database,
                                     Millis lease_ms = kLongLease,
                                     const std::string& holder = "test") {
    std::string error;
    std::unique_ptr<Store> store =
        OpenStore(Options(database, lease_ms, holder), &error);
    EXPECT_NE(store, nullptr) << error;
    return store;
  }
  // Asks the server directly, past the store under test, so a wrong belief of the store about its
  // own rows shows up. The value comes back as text: a true boolean is "t" and a count of one is
  // "1".
  static std::string Value(const std::string& sql,
                           const std::string& database) {
    std::string error;
    std::string value = server_->SqlValue(sql, &error, database);
    EXPECT_EQ(error, "") << sql;
    return value;
  }

  static pztest::PostgresServer* server_;
  static std::string* start_error_;
};

pztest::PostgresServer* PostgresStoreTest::server_ = nullptr;
std::string* PostgresStoreTest::start_error_ = nullptr;

// A PersistedState as sorted lines, one per row, for comparison.
std::string Text(const PersistedState& state) {
  std::vector<std::string> lines;
  char real[40];
  for (const WaitingRow& r : state.waiting) {
    lines.push_back("waiting " + r.client + " | " + r.channel + " | " + r.name +
                    " | " + std::to_string(r.joined) + " " +
                    std::to_string(r.seq) + " " + std::to_string(r.leave_at));
  }
  for (const ShownRow& r : state.shown) {
    lines.push_back("shown " + r.resource + " | " + r.client + " | " +
                    r.channel + " | " + std::to_string(r.seq) + " " +
                    (r.dirty ? "dirty" : "clean") + " " +
                    std::to_string(r.gone_at));
  }
  for (const ResourceRow& r : state.resources) {
    lines.push_back("resource " + r.jid + " | " + r.nick);
  }
  for (const EstimateRow& r : state.estimates) {
    // Seventeen significant digits tell any two doubles apart, so equal text means an equal value:
    // 0.1 prints as 0.10000000000000001. The longest such number, with sign and exponent, takes 24
    // characters and fits the buffer.
    std::snprintf(real, sizeof(real), "%.17g", r.average_wait_ms);
    lines.push_back("estimate " + r.channel + " | " + real + " " +
                    std::to_string(r.acks));
  }
  // Load's row order is not under test, and Model yields its rows in key order, so sorting takes
  // order out of the comparison. Queues() below is the check on order.
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

std::string Loaded(Store* store) {
  PersistedState state;
  std::string error;
  EXPECT_TRUE(store->Load(&state, &error)) << error;
  return Text(state);
}

// The queues as ReadQueues walks them, in its order.
std::string Queues(Store* store) {
  // Deliberately unsorted: two stores give the same text only if they walk the channels and the
  // places within them in the same order.
  std::string text, error;
  EXPECT_TRUE(store->ReadQueues(
      [&](const WaitingRow& r) {
        text += r.channel + " " + std::to_string(r.seq) + " " + r.client + "\n";
      },
      &error))
      << error;
  return text;
}

// What a store holds after changes: upserts by key, deletes by key.
class Model {
 public:
  // Changes are applied in the order given, so the last one for a key wins, and a row followed by
  // its own delete leaves nothing. The visit picks the Put overload by type; a new kind of Change
  // without a Put does not compile.
  void Apply(const std::vector<Change>& changes) {
    for (const Change& change : changes) {
      std::visit([this](const auto& row) { Put(row); }, change);
    }
  }
  PersistedState State() const {
    PersistedState state;
    for (const auto& [key, row] : waiting_) state.waiting.push_back(row);
    for (const auto& [key, row] : shown_) state.shown.push_back(row);
    for (const auto& [key, row] : resources_) state.resources.push_back(row);
    for (const auto& [key, row] : estimates_) state.estimates.push_back(row);
    return state;
  }

 private:
  void Put(const WaitingRow& r) { waiting_[r.client] = r; }
  void Put(const WaitingDelete& r) { waiting_.erase(r.client); }
  // Keyed by resource and client without the channel: when carol moves to "sales", the row shown
  // to alice's desk is overwritten, and one ShownDelete removes it.
  void Put(const ShownRow& r) { shown_[{r.resource, r.client}] = r; }
  void Put(const ShownDelete& r) { shown_.erase({r.resource, r.client}); }
  void Put(const ResourceRow& r) { resources_[r.jid] = r; }
  void Put(const ResourceDelete& r) { resources_.erase(r.jid); }
  void Put(const EstimateRow& r) { estimates_[r.channel] = r; }

  std::map<std::string, WaitingRow> waiting_;
  std::map<std::pair<std::string, std::string>, ShownRow> shown_;
  std::map<std::string, ResourceRow> resources_;
  std::map<std::string, EstimateRow> estimates_;
};

// The changes of one Commit call. With `fails` set, both stores must answer kFailed and the model
// skips the whole batch, including the rows before the offending one.
struct Batch {
  std::vector<Change> changes;
  bool fails = false;  // refused by the schema: nothing of it applied
};

// The batches go to the same pair of databases one after another, so a later batch can update,
// delete or collide with what an earlier one left.
struct RoundTrip {
  const char* name;
  std::vector<Batch> batches;
};

std::vector<RoundTrip> RoundTrips() {
  const std::string hostile = "x'); DROP TABLE waiting; --";
  // More statements in one commit than the sockets' buffers hold, as a
  // restore after a long outage may commit: sent while the answers are
  // read.
  Batch large;
  // Makes 30000 rows and 10000 deletes, 40000 changes in all, and leaves 20000 rows. Each delete
  // directly follows the row it removes, so applying them out of order would leave a row too many.
  // The place is i, unique within the channel, so the schema has nothing to refuse.
  for (int i = 0; i < 30000; ++i) {
    std::string client = "c" + std::to_string(i) + "@example.com";
    large.changes.push_back(WaitingRow{client, "support", "C", i, i, 0});
    if (i % 3 == 0) large.changes.push_back(WaitingDelete{client});
  }
  return {
      {"one large commit", {large}},
      {"upserts, updates and deletes of every table",
       {{{WaitingRow{"carol@example.com", "support", "Carol", 10, 2, 0},
          WaitingRow{"dave@example.com", "support", "Dave", 11, 1, 0},
          ShownRow{"alice@example.com/desk", "carol@example.com", "support", 2,
                   true, 0},
          ResourceRow{"alice@example.com/desk", "Alice"},
          EstimateRow{"support", 1234.5, 3}}},
        {{WaitingRow{"carol@example.com", "sales", "Carol C", 12, 7, 99},
          ShownRow{"alice@example.com/desk", "carol@example.com", "sales", 7,
                   false, 5},
          ResourceRow{"alice@example.com/desk", "Alice A"},
          EstimateRow{"support", 2000, 4}, WaitingDelete{"dave@example.com"},
          ResourceDelete{"bob@example.com/desk"}}},
        {{ShownDelete{"alice@example.com/desk", "carol@example.com"},
          WaitingDelete{"nobody@example.com"}}}}},
      {"outside text stays text, bytes and extremes kept",
       {{{WaitingRow{"erin@example.com", hostile, hostile, INT64_MIN, INT64_MAX,
                     -1},
          WaitingRow{"zoe@example.com", "B", "Zo\xC3\xAB \xF0\x9F\x98\x80", 0,
                     1, 0},
          WaitingRow{"amy@example.com", "a", "", 0, 1, 0},
          ResourceRow{"r@example.com/" + hostile, "\"quoted\" \\ back"},
          EstimateRow{"B", 0.1, 0}, EstimateRow{"a", 1e300, INT64_MAX}}}}},
      {"a batch the schema refuses applies nothing of itself",
       {{{WaitingRow{"carol@example.com", "support", "Carol", 1, 1, 0}}},
        {{WaitingRow{"dave@example.com", "support", "Dave", 2, 2, 0},
          // The same place in the queue as carol's.
          WaitingRow{"erin@example.com", "support", "Erin", 3, 1, 0}},
         true},
        {{WaitingRow{"frank@example.com", "support", "Frank", 4, 3, 0}}}}},
  };
}

// Runs each case through both stores and an in-memory model. Comparing each store with the model,
// not just with the other, also catches a mistake that both share.
TEST_F(PostgresStoreTest, CommitsLoadAsOnSqlite) {
  for (const RoundTrip& c : RoundTrips()) {
    SCOPED_TRACE(c.name);
    std::string database = NewDatabase();
    std::unique_ptr<Store> postgres = Open(database);
    ASSERT_NE(postgres, nullptr);
    std::string folder = pztest::MakeTempFolder("pzservice_pg_sqlite_");
    std::string error;
    // The database string decides the kind of store: a file path gives SQLite here, while the
    // server's URI gives PostgreSQL. The other options keep their defaults.
    std::unique_ptr<Store> sqlite = OpenStore(
        [&] {
          StoreOptions options;
          options.database = folder + "/queue.sqlite3";
          return options;
        }(),
        &error);
    ASSERT_NE(sqlite, nullptr) << error;
    LeaseGrant grant;
    // Needed before the first commit: a PostgreSQL store without the lease answers kNotHolder. The
    // SQLite store is used without this step.
    ASSERT_EQ(postgres->TryTakeLease(&grant, &error), StoreStatus::kOk)
        << error;
    Model model;
    for (const Batch& batch : c.batches) {
      // In the refused batch dave is fine at place 2, but erin asks for place 1, which carol has.
      // Neither may appear afterwards. Frank's batch then has to succeed, which shows that both
      // stores go on after a refusal, and the end state is carol and frank.
      StoreStatus expected =
          batch.fails ? StoreStatus::kFailed : StoreStatus::kOk;
      EXPECT_EQ(sqlite->Commit(batch.changes, &error), expected) << error;
      EXPECT_EQ(postgres->Commit(batch.changes, &error), expected) << error;
      if (!batch.fails) model.Apply(batch.changes);
    }
    EXPECT_EQ(Loaded(postgres.get()), Text(model.State()));
    EXPECT_EQ(Loaded(sqlite.get()), Text(model.State()));
    // The order matters most for the channels "B" and "a": by bytes B comes first, while a
    // language's collation may put a first. Both stores must agree on it.
    EXPECT_EQ(Queues(postgres.get()), Queues(sqlite.get()));
    // A reader, as --print-queues opens it, sees the same.
    std::unique_ptr<Store> reader =
        OpenStoreReadOnly(Options(database), &error);
    ASSERT_NE(reader, nullptr) << error;
    EXPECT_EQ(Loaded(reader.get()), Text(model.State()));
    EXPECT_EQ(Queues(reader.get()), Queues(sqlite.get()));
    // A reader must refuse a write whatever the batch holds. Which status it gives is left open;
    // only success is wrong.
    EXPECT_NE(reader->Commit(c.batches[0].changes, &error), StoreStatus::kOk);
    // The cast is unchecked and holds because a PostgreSQL URI was opened. The reader must still
    // be open for the query below, which finds its session by process id and expects the service's
    // application name on it.
    auto* session = static_cast<PostgresStore*>(reader.get());
    EXPECT_EQ(Value("SELECT count(*) FROM pg_stat_activity WHERE pid = " +
                        std::to_string(session->TEST_BackendPid()) +
                        " AND application_name = 'pzqueue-service'",
                    database),
              "1");
    // Closed first, so that the database file is no longer open when its folder is removed.
    sqlite.reset();
    pztest::RemoveFolder(folder);
  }
}

TEST_F(PostgresStoreTest, MakesTheSchemaOnceAndRefusesAnother) {
  std::string database = NewDatabase();
  std::string error;
  // A reader of an empty database makes nothing and reads nothing.
  {
    std::unique_ptr<Store> reader =
        OpenStoreReadOnly(Options(database), &error);
    ASSERT_NE(reader, nullptr) << error;
    EXPECT_EQ(Loaded(reader.get()), "");
    std::string check;
    EXPECT_TRUE(reader->CheckIntegrity(&check));
    EXPECT_NE(check.find("no schema yet"), std::string::npos) << check;
    // to_regclass gives null for a table that does not exist instead of an error, so "t" shows
    // that the reader left the database without a meta table.
    EXPECT_EQ(Value("SELECT to_regclass('meta') IS NULL", database), "t");
  }
  // Two instances that start together make it once, both of them fine.
  std::unique_ptr<Store> first, second;
  std::string first_error, second_error;
  // Each thread writes only its own store and error string, and nothing of the other thread's is
  // read before the join. Sharing one error string here would be a data race.
  std::thread other(
      [&] { second = OpenStore(Options(database), &second_error); });
  first = OpenStore(Options(database), &first_error);
  other.join();
  ASSERT_NE(first, nullptr) << first_error;
  ASSERT_NE(second, nullptr) << second_error;
  EXPECT_EQ(
      Value("SELECT value FROM meta WHERE key = 'schema_version'", database),
      "1");
  // One row, not two: had both starters filled the lease table, a second row would be here.
  EXPECT_EQ(Value("SELECT count(*) FROM lease", database), "1");
  std::string check;
  EXPECT_TRUE(first->CheckIntegrity(&check)) << check;
  EXPECT_NE(check.find("schema version 1"), std::string::npos) << check;
  first.reset();
  second.reset();

  // Another version, or tables of these names that are not the service's.
  std::string foreign = NewDatabase();
  // This database has a table named waiting but no meta, so there is no version to compare, and
  // opening has to fail while making the schema.
  ASSERT_TRUE(
      server_->Sql("CREATE TABLE waiting (id int)", nullptr, &error, foreign))
      << error;
  ASSERT_TRUE(
      server_->Sql("UPDATE meta SET value = '2' WHERE key = 'schema_version'",
                   nullptr, &error, database))
      << error;
  const struct {
    std::string database;
    const char* says;
  } refused[] = {{database, "schema version \"2\""},
                 {foreign, "cannot make the schema"}};
  // Each refusal must name its cause, and the password given in the options must not turn up in
  // the message.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.database);
    error.clear();
    EXPECT_EQ(OpenStore(Options(c.database), &error), nullptr);
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_EQ(error.find(server_->password()), std::string::npos) << error;
  }
  // A reader accepts a database with no schema at all, as above, but not one whose schema has
  // another version.
  EXPECT_EQ(OpenStoreReadOnly(Options(database), &error), nullptr);
  EXPECT_NE(error.find("schema version \"2\""), std::string::npos) << error;
}

// Polls `store`'s TryTakeLease until it is granted, up to kTakeWait.
StoreStatus TakeWithin(Store* store, LeaseGrant* grant, std::string* error) {
  // Tries at least once and goes on after every status but kOk, a lost session included. When time
  // runs out, the last status and its error go back to the caller, so a failed assertion can print
  // why.
  StoreStatus status = StoreStatus::kFailed;
  Clock::time_point deadline = Clock::now() + kTakeWait;
  do {
    status = store->TryTakeLease(grant, error);
    if (status == StoreStatus::kOk) break;
    std::this_thread::sleep_for(milliseconds(50));
  } while (Clock::now() < deadline);
  return status;
}

// This and kDave have different clients and places, so both fit in one database. A row count of 1
// therefore shows that a refused kDave left nothing behind.
const std::vector<Change> kCarol = {
    WaitingRow{"carol@example.com", "support", "Carol", 1, 1, 0}};
const std::vector<Change> kDave = {
    WaitingRow{"dave@example.com", "support", "Dave", 2, 2, 0}};

// The second store is open and working but lacks the lease, so taking, committing and renewing all
// answer kNotHolder, and the refusal to take names the present holder. Renewing keeps the epoch at
// 1; only a new taking raises it.
TEST_F(PostgresStoreTest, OneHolderAtATime) {
  std::string database = NewDatabase();
  std::unique_ptr<Store> first = Open(database, kLongLease, "first");
  std::unique_ptr<Store> second = Open(database, kLongLease, "second");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(first->shared());
  std::string error;
  LeaseGrant grant;
  ASSERT_EQ(first->TryTakeLease(&grant, &error), StoreStatus::kOk) << error;
  EXPECT_EQ(grant.epoch, 1);
  EXPECT_EQ(grant.lasts_ms, kLongLease);
  LeaseGrant other;
  EXPECT_EQ(second->TryTakeLease(&other, &error), StoreStatus::kNotHolder);
  EXPECT_NE(error.find("first"), std::string::npos) << error;
  EXPECT_EQ(second->Commit(kDave, &error), StoreStatus::kNotHolder);
  EXPECT_EQ(second->RenewLease(&other, &error), StoreStatus::kNotHolder);
  EXPECT_EQ(first->Commit(kCarol, &error), StoreStatus::kOk) << error;
  EXPECT_EQ(first->RenewLease(&grant, &error), StoreStatus::kOk) << error;
  EXPECT_EQ(grant.epoch, 1);
  EXPECT_EQ(first->Commit({}, &error), StoreStatus::kOk);
  EXPECT_EQ(Value("SELECT holder || ' ' || epoch FROM lease", database),
            "first 1");
  // Each row carries the epoch under which it was written, which the later tests use to tell the
  // writers apart.
  EXPECT_EQ(Value("SELECT epoch FROM waiting", database), "1");
  EXPECT_EQ(Value("SELECT count(*) FROM waiting", database), "1");
}

// However the holder's session ends, the lease is free at once: the
// standby takes it with the next epoch long before it would expire.
TEST_F(PostgresStoreTest, AnEndedSessionFreesTheLeaseAtOnce) {
  struct Case {
    const char* name;
    // Takes a pointer to the owning pointer, so that a case can destroy the store as well as act
    // on it. The lambdas capture nothing, which is what lets them convert to a plain function
    // pointer.
    void (*end)(std::unique_ptr<Store>* holder, const std::string& database);
  };
  const Case cases[] = {
      {"the holder is closed", [](std::unique_ptr<Store>* holder,
                                  const std::string&) { holder->reset(); }},
      {"the holder releases it",
       [](std::unique_ptr<Store>* holder, const std::string&) {
         (*holder)->ReleaseLease();
       }},
      {"the holder's backend is ended",
       [](std::unique_ptr<Store>* holder, const std::string& database) {
         // The store object stays alive and is not told that its session has gone. The 5000 makes
         // the server wait up to five seconds for the backend to exit, so "t" means that it has
         // really ended.
         auto* store = static_cast<PostgresStore*>(holder->get());
         EXPECT_EQ(
             Value("SELECT pg_terminate_backend(" +
                       std::to_string(store->TEST_BackendPid()) + ", 5000)",
                   database),
             "t");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string database = NewDatabase();
    std::unique_ptr<Store> first = Open(database, kLongLease, "first");
    std::unique_ptr<Store> second = Open(database, kLongLease, "second");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    std::string error;
    LeaseGrant grant, taken;
    ASSERT_EQ(first->TryTakeLease(&grant, &error), StoreStatus::kOk) << error;
    ASSERT_EQ(first->Commit(kCarol, &error), StoreStatus::kOk) << error;
    c.end(&first, database);
    // Polled, because the server may notice a closed connection a little after the client has
    // closed it. The lease lasts 120 seconds and the wait 20, so success cannot come from an
    // expiry.
    ASSERT_EQ(TakeWithin(second.get(), &taken, &error), StoreStatus::kOk)
        << error;
    EXPECT_EQ(taken.epoch, grant.epoch + 1);
    EXPECT_EQ(second->Commit(kDave, &error), StoreStatus::kOk) << error;
    // Null only in the case that closed the store. In the other two the old object is still usable
    // and must learn that it is no longer the holder, even when its session was ended from
    // outside.
    if (first != nullptr) {
      LeaseGrant lost;
      EXPECT_EQ(first->Commit(kDave, &error), StoreStatus::kNotHolder);
      EXPECT_EQ(first->RenewLease(&lost, &error), StoreStatus::kNotHolder);
    }
    // Carol's row keeps epoch 1, as the takeover does not rewrite it. Dave's shows 2, so it is the
    // second store's, and the old holder's attempt at the same row changed nothing.
    EXPECT_EQ(Value("SELECT string_agg(client || ' ' || epoch, ', ' ORDER BY "
                    "client) FROM waiting",
                    database),
              "carol@example.com 1, dave@example.com 2");
  }
}

// A holder that stops renewing loses the lease at its expiry, whether it
// notices first (its fence fails) or a standby takes the lease first (and
// ends its session). Either way its commit applies nothing, and no row of
// its epoch is written after the next epoch began.
TEST_F(PostgresStoreTest, AnExpiredLeaseFencesTheOldHolder) {
  for (bool taken_first : {false, true}) {
    SCOPED_TRACE(taken_first ? "taken first" : "noticed first");
    std::string database = NewDatabase();
    std::unique_ptr<Store> first = Open(database, kShortLease, "first");
    std::unique_ptr<Store> second = Open(database, kShortLease, "second");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    std::string error;
    LeaseGrant grant, taken;
    ASSERT_EQ(first->TryTakeLease(&grant, &error), StoreStatus::kOk) << error;
    ASSERT_EQ(first->Commit(kCarol, &error), StoreStatus::kOk) << error;
    if (taken_first) {
      // The standby gets refusals until the one-second lease has run out, then takes it, all
      // before the old holder makes another call.
      ASSERT_EQ(TakeWithin(second.get(), &taken, &error), StoreStatus::kOk)
          << error;
    } else {
      // Until the database's clock passes the expiry.
      Clock::time_point deadline = Clock::now() + kTakeWait;
      // Expiry is judged by the database's clock, not this machine's steady clock.
      // clock_timestamp() gives the actual time, where now() would give the start of the
      // transaction. Should the deadline pass first, the assertions below report it.
      while (Value("SELECT expires_at < clock_timestamp() FROM lease",
                   database) != "t" &&
             Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(50));
      }
    }
    error.clear();
    EXPECT_EQ(first->Commit(kDave, &error), StoreStatus::kNotHolder) << error;
    EXPECT_NE(error.find(taken_first ? "another instance took the lease"
                                     : "no longer holds the lease"),
              std::string::npos)
        << error;
    LeaseGrant lost;
    // Renewing cannot revive a lost lease; the old holder would have to take it anew, under a new
    // epoch.
    EXPECT_EQ(first->RenewLease(&lost, &error), StoreStatus::kNotHolder);
    if (!taken_first) {
      // The fenced holder gave up its lock: no session is ended for this.
      ASSERT_EQ(second->TryTakeLease(&taken, &error), StoreStatus::kOk)
          << error;
    }
    EXPECT_EQ(taken.epoch, grant.epoch + 1);
    EXPECT_EQ(Value("SELECT count(*) FROM waiting", database), "1");
    ASSERT_EQ(second->Commit(kDave, &error), StoreStatus::kOk) << error;
    // Pairs each row with the epoch after its own and counts those committed at or after that
    // epoch's start. Carol's row of epoch 1 is compared with the start of epoch 2; dave's, of
    // epoch 2, has no epoch 3 to pair with and drops out. The query needs a server that tracks
    // commit timestamps, or it fails with an error, which Value() reports.
    EXPECT_EQ(Value("SELECT count(*) FROM waiting w JOIN epochs e"
                    " ON e.epoch = w.epoch + 1"
                    " WHERE pg_xact_commit_timestamp(w.xmin) >= e.began_at",
                    database),
              "0");
    EXPECT_EQ(Value("SELECT string_agg(epoch || ' ' || holder, ', ' ORDER BY "
                    "epoch) FROM epochs",
                    database),
              "1 first, 2 second");
  }
}

// pzqueue-service --check and --print-queues on a PostgreSQL database,
// with the password from its file; a wrong password says so without it.
TEST_F(PostgresStoreTest, TheProgramChecksAndPrintsAPostgresDatabase) {
  std::string database = NewDatabase();
  std::string folder = pztest::MakeTempFolder("pzservice_pg_program_");
  ASSERT_TRUE(
      pztest::WriteTextFile(folder + "/component.secret", "s3cret-value\n"));
  ASSERT_TRUE(
      pztest::WriteTextFile(folder + "/wrong.password", "not-the-password\n"));
  // Writes over the same service.json on each call, so only the latest configuration exists. The
  // wrong password's file is named without a folder, as it lies beside the configuration.
  auto write_config = [&](const std::string& password_file) {
    std::string path = folder + "/service.json";
    pztest::WriteTextFile(
        path, R"({"component": {"jid": "queue.example.com",)"
              R"( "secret_file": "component.secret"},)"
              R"( "database": ")" +
                  server_->uri(database) + R"(",)" +
                  R"( "database_password_file": ")" + password_file + R"(",)" +
                  R"( "lease_seconds": 2, "channels": {"support": {}}})");
    return path;
  };
  auto run = [&](const std::string& config, const char* mode,
                 std::string* output) {
    std::string log = folder + "/out";
    // Removed before each run, so that the output read back can only be this run's. Every run,
    // whatever its mode or exit status, is then searched for both passwords.
    std::remove(log.c_str());
    int status =
        pztest::RunProgram({PZQUEUE_SERVICE_PROGRAM, "--config", config, mode},
                           log, milliseconds(30000));
    *output = pztest::ReadFileFrom(log);
    EXPECT_EQ(output->find(server_->password()), std::string::npos);
    EXPECT_EQ(output->find("not-the-password"), std::string::npos);
    return status;
  };
  std::string config = write_config(server_->password_file());
  std::string output;
  // Run before any store has been opened for writing: a database without a schema is no error to
  // either mode, and --print-queues prints nothing at all.
  EXPECT_EQ(run(config, "--check", &output), 0) << output;
  EXPECT_NE(output.find("no schema yet"), std::string::npos) << output;
  EXPECT_EQ(run(config, "--print-queues", &output), 0) << output;
  EXPECT_EQ(output, "");
  {
    std::unique_ptr<Store> store = Open(database);
    ASSERT_NE(store, nullptr);
    std::string error;
    LeaseGrant grant;
    ASSERT_EQ(store->TryTakeLease(&grant, &error), StoreStatus::kOk) << error;
    // Dave is committed first but has place 2, so the expected output, carol before dave, shows
    // that the place decides and not the order of writing. The joined times are milliseconds since
    // 1970, one second apart, and print as 12:34:56 and 12:34:57 UTC.
    ASSERT_EQ(store->Commit({WaitingRow{"dave@example.com", "support", "Dave",
                                        1714566897000, 2, 0},
                             WaitingRow{"carol@example.com", "support", "Carol",
                                        1714566896000, 1, 0}},
                            &error),
              StoreStatus::kOk)
        << error;
    // The holder keeps its session meanwhile.
    EXPECT_EQ(run(config, "--check", &output), 0) << output;
    EXPECT_NE(output.find("schema version 1, lease epoch 1 of test, in force"),
              std::string::npos)
        << output;
    EXPECT_EQ(run(config, "--print-queues", &output), 0) << output;
    EXPECT_EQ(
        output,
        R"({"channel":"support","client":"carol@example.com","name":"Carol","joined":"2024-05-01T12:34:56Z"}
{"channel":"support","client":"dave@example.com","name":"Dave","joined":"2024-05-01T12:34:57Z"}
)");
  }
  config = write_config("wrong.password");
  // Both modes must exit with 1 and pass on the server's own reason; run() has already checked
  // that the wrong password is not in it.
  for (const char* mode : {"--check", "--print-queues"}) {
    EXPECT_EQ(run(config, mode, &output), 1) << mode << output;
    EXPECT_NE(output.find("password authentication failed"), std::string::npos)
        << mode << output;
  }
  pztest::RemoveFolder(folder);
}

// A server that dies takes the session and the lease with it; once it is
// back, the next TryTakeLease opens a new session and takes the next
// epoch, and every commit made before is there.
TEST_F(PostgresStoreTest, AKilledServerLosesTheSession) {
  std::string error;
  // A server of its own, since killing the shared one would fail the other tests. Options() builds
  // on the shared server, so the options are filled in by hand below.
  std::unique_ptr<pztest::PostgresServer> own =
      pztest::PostgresServer::Start({}, &error);
  ASSERT_NE(own, nullptr) << error;
  StoreOptions options;
  options.database = own->uri();
  options.password = own->password();
  options.holder = "test";
  std::unique_ptr<Store> store = OpenStore(options, &error);
  ASSERT_NE(store, nullptr) << error;
  LeaseGrant grant;
  ASSERT_EQ(store->TryTakeLease(&grant, &error), StoreStatus::kOk) << error;
  ASSERT_EQ(store->Commit(kCarol, &error), StoreStatus::kOk) << error;
  own->Kill();
  // Unlike a lease lost to another instance, this is kSessionLost: the store cannot reach the
  // database, so it cannot know who holds the lease. Taking it gives the same status while the
  // server is down.
  EXPECT_EQ(store->Commit(kDave, &error), StoreStatus::kSessionLost) << error;
  EXPECT_EQ(store->TryTakeLease(&grant, &error), StoreStatus::kSessionLost)
      << error;
  ASSERT_TRUE(own->Restart(&error)) << error;
  // The same store object is used again, without reopening it, and one attempt must do: the old
  // session ended with the server, so nothing holds the lease any more. Epoch 2 shows that epoch 1
  // was kept through the kill.
  ASSERT_EQ(store->TryTakeLease(&grant, &error), StoreStatus::kOk) << error;
  EXPECT_EQ(grant.epoch, 2);
  EXPECT_EQ(store->Commit(kDave, &error), StoreStatus::kOk) << error;
  EXPECT_EQ(Loaded(store.get()),
            "waiting carol@example.com | support | Carol | 1 1 0\n"
            "waiting dave@example.com | support | Dave | 2 2 0\n");
}

}  // namespace
}  // namespace pzservice
