// The store: what is committed survives a restart and a SIGKILL; it starts
// from a missing or an empty file; every statement uses an index.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "service/database/sqlite_store.h"

extern char** environ;

namespace pzservice {
namespace {

class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "pzservice_store_XXXXXX")
            .string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string File(const std::string& name) const {
    return (std::filesystem::path(path_) / name).string();
  }

 private:
  std::string path_;
};

std::vector<WaitingRow> Queues(const std::string& path) {
  std::string error;
  auto store = SqliteStore::OpenReadOnly(path, &error);
  EXPECT_NE(store, nullptr) << error;
  std::vector<WaitingRow> rows;
  if (store != nullptr) {
    EXPECT_TRUE(store->ReadQueues(
        [&](const WaitingRow& row) { rows.push_back(row); }, &error))
        << error;
  }
  return rows;
}

std::vector<std::string> Clients(const std::vector<WaitingRow>& rows) {
  std::vector<std::string> clients;
  clients.reserve(rows.size());
  for (const WaitingRow& row : rows) clients.push_back(row.client);
  return clients;
}

TEST(StoreTest, StartsFromAMissingOrAnEmptyFile) {
  TempDir dir;
  for (bool empty_file : {false, true}) {
    std::string path = dir.File(empty_file ? "empty.sqlite3" : "new.sqlite3");
    if (empty_file) std::ofstream(path).close();
    std::string error;
    auto store = SqliteStore::Open(path, &error);
    ASSERT_NE(store, nullptr) << error;
    PersistedState state;
    ASSERT_TRUE(store->Load(&state, &error)) << error;
    EXPECT_TRUE(state.waiting.empty());
    EXPECT_TRUE(state.shown.empty());
    std::string check;
    EXPECT_TRUE(store->CheckIntegrity(&check)) << check;
    ASSERT_EQ(store->Commit({WaitingRow{"carol@example.com", "support", "Carol",
                                        1, 1, 0}},
                            &error),
              StoreStatus::kOk)
        << error;
  }
}

TEST(StoreTest, RefusesWhatIsNoDatabase) {
  TempDir dir;
  std::string garbage = dir.File("garbage.sqlite3");
  std::ofstream(garbage) << std::string(4096, 'x');
  std::string error;
  EXPECT_EQ(SqliteStore::Open(garbage, &error), nullptr);
  EXPECT_NE(error.find("garbage.sqlite3"), std::string::npos) << error;
  error.clear();
  EXPECT_EQ(SqliteStore::Open(dir.File("no/such/folder/db"), &error), nullptr);
  EXPECT_FALSE(error.empty());
  error.clear();
  EXPECT_EQ(SqliteStore::OpenReadOnly(dir.File("missing.sqlite3"), &error),
            nullptr);
  EXPECT_FALSE(error.empty());
}

TEST(StoreTest, CommitsRoundTripThroughAReopen) {
  TempDir dir;
  std::string path = dir.File("q.sqlite3");
  // Text that would change a statement if it were pasted into SQL.
  const std::string hostile = "x'); DROP TABLE waiting; --";
  {
    std::string error;
    auto store = SqliteStore::Open(path, &error);
    ASSERT_NE(store, nullptr) << error;
    ASSERT_EQ(
        store->Commit(
            {
                WaitingRow{"carol@example.com", "support", hostile, 10, 2, 0},
                WaitingRow{"dave@example.com", "support", "Dave", 11, 1, 0},
                WaitingRow{"erin@example.com", "billing", "Erin", 12, 3, 99},
                WaitingRow{"gone@example.com", "billing", "Gone", 12, 4, 0},
                WaitingDelete{"gone@example.com"},
                WaitingDelete{"never@example.com"},
                ShownRow{"alice@example.com/desk", "carol@example.com",
                         "support", 2, true, 0},
                ShownRow{"alice@example.com/desk", "carol@example.com",
                         "support", 2, false, 5},
                ShownRow{"alice@example.com/desk", "dave@example.com",
                         "support", 1, false, 0},
                ShownDelete{"alice@example.com/desk", "dave@example.com"},
                ResourceRow{"carol@example.com/pc", hostile},
                ResourceRow{"dave@example.com/pc", ""},
                ResourceDelete{"dave@example.com/pc"},
                EstimateRow{"support", 1234.5, 3},
                EstimateRow{"support", 2000, 4},
            },
            &error),
        StoreStatus::kOk)
        << error;
  }
  std::string error;
  auto store = SqliteStore::Open(path, &error);
  ASSERT_NE(store, nullptr) << error;
  PersistedState state;
  ASSERT_TRUE(store->Load(&state, &error)) << error;
  ASSERT_EQ(state.waiting.size(), 3u);
  std::map<std::string, WaitingRow> waiting;
  for (const WaitingRow& row : state.waiting) waiting[row.client] = row;
  EXPECT_EQ(waiting["carol@example.com"].name, hostile);
  EXPECT_EQ(waiting["erin@example.com"].leave_at, 99);
  ASSERT_EQ(state.shown.size(), 1u);
  EXPECT_EQ(state.shown[0].client, "carol@example.com");
  EXPECT_FALSE(state.shown[0].dirty);
  EXPECT_EQ(state.shown[0].gone_at, 5);
  ASSERT_EQ(state.resources.size(), 1u);
  EXPECT_EQ(state.resources[0].nick, hostile);
  ASSERT_EQ(state.estimates.size(), 1u);
  EXPECT_EQ(state.estimates[0].acks, 4);
  EXPECT_EQ(state.estimates[0].average_wait_ms, 2000);
  // By channel, then queue order.
  EXPECT_EQ(Clients(Queues(path)),
            (std::vector<std::string>{"erin@example.com", "dave@example.com",
                                      "carol@example.com"}));
}

TEST(StoreTest, AFailedCommitAppliesNothing) {
  TempDir dir;
  std::string path = dir.File("q.sqlite3");
  std::string error;
  auto store = SqliteStore::Open(path, &error);
  ASSERT_NE(store, nullptr) << error;
  ASSERT_EQ(
      store->Commit({WaitingRow{"carol@example.com", "support", "C", 1, 1, 0}},
                    &error),
      StoreStatus::kOk);
  // The second row takes a place that is taken: the whole commit fails.
  EXPECT_EQ(
      store->Commit({WaitingRow{"dave@example.com", "support", "D", 2, 2, 0},
                     WaitingRow{"erin@example.com", "support", "E", 3, 1, 0}},
                    &error),
      StoreStatus::kFailed);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(Clients(Queues(path)),
            std::vector<std::string>{"carol@example.com"});
  // And the store works on.
  EXPECT_EQ(
      store->Commit({WaitingRow{"dave@example.com", "support", "D", 2, 2, 0}},
                    &error),
      StoreStatus::kOk)
      << error;
}

TEST(StoreTest, OneWriterAtATime) {
  TempDir dir;
  std::string path = dir.File("q.sqlite3");
  std::string error;
  auto first = SqliteStore::Open(path, &error);
  ASSERT_NE(first, nullptr) << error;
  ASSERT_EQ(
      first->Commit({WaitingRow{"carol@example.com", "support", "C", 1, 1, 0}},
                    &error),
      StoreStatus::kOk);
  EXPECT_EQ(SqliteStore::Open(path, &error), nullptr);
  EXPECT_NE(error.find(path), std::string::npos) << error;
  EXPECT_NE(error.find("another instance"), std::string::npos) << error;
  // The first goes on, and readers read beside it.
  EXPECT_EQ(
      first->Commit({WaitingRow{"dave@example.com", "support", "D", 2, 2, 0}},
                    &error),
      StoreStatus::kOk)
      << error;
  EXPECT_EQ(
      Clients(Queues(path)),
      (std::vector<std::string>{"carol@example.com", "dave@example.com"}));
  first.reset();
  auto second = SqliteStore::Open(path, &error);
  EXPECT_NE(second, nullptr) << error;
}

TEST(StoreTest, RefusesToCommitOnceTheFileIsDeletedOrReplaced) {
  struct Case {
    const char* name;
    std::vector<const char*> remove;  // suffixes of the files removed
    bool replace;                     // a copy put at the path afterwards
  };
  const Case cases[] = {
      {"database deleted", {""}, false},
      {"all three deleted", {"", "-wal", "-shm"}, false},
      {"wal deleted", {"-wal"}, false},
      {"database replaced by a copy", {}, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = dir.File("q.sqlite3");
    std::string error;
    auto store = SqliteStore::Open(path, &error);
    ASSERT_NE(store, nullptr) << error;
    ASSERT_EQ(
        store->Commit(
            {WaitingRow{"carol@example.com", "support", "C", 1, 1, 0}}, &error),
        StoreStatus::kOk);
    for (const char* suffix : c.remove) {
      ASSERT_EQ(std::remove((path + suffix).c_str()), 0) << c.name << suffix;
    }
    if (c.replace) {
      std::filesystem::copy_file(path, path + ".copy");
      std::filesystem::rename(path + ".copy", path);
    }
    for (int seq : {2, 3}) {
      error.clear();
      std::string client = "c" + std::to_string(seq) + "@example.com";
      EXPECT_EQ(store->Commit({WaitingRow{client, "support", "D", seq, seq, 0}},
                              &error),
                StoreStatus::kFailed)
          << c.name;
      EXPECT_NE(error.find(path), std::string::npos) << c.name << ": " << error;
      EXPECT_NE(error.find("deleted or replaced"), std::string::npos)
          << c.name << ": " << error;
    }
  }
}

TEST(StoreTest, FilesAreTheOwnersAloneWhateverTheUmask) {
  TempDir dir;
  std::string path = dir.File("q.sqlite3");
  mode_t old_mask = umask(0);
  {
    std::string error;
    auto store = SqliteStore::Open(path, &error);
    ASSERT_NE(store, nullptr) << error;
    ASSERT_EQ(
        store->Commit(
            {WaitingRow{"carol@example.com", "support", "C", 1, 1, 0}}, &error),
        StoreStatus::kOk);
    auto reader = SqliteStore::OpenReadOnly(path, &error);
    ASSERT_NE(reader, nullptr) << error;
    for (const char* suffix : {"", "-wal", "-shm", ".lock"}) {
      struct stat info {};
      ASSERT_EQ(stat((path + suffix).c_str(), &info), 0) << suffix;
      EXPECT_EQ(info.st_mode & 07777, 0600u) << suffix;
    }
  }
  umask(old_mask);
}

TEST(StoreTest, EveryStatementUsesAnIndex) {
  TempDir dir;
  std::string error;
  auto store = SqliteStore::Open(dir.File("q.sqlite3"), &error);
  ASSERT_NE(store, nullptr) << error;
  std::vector<std::pair<std::string, std::string>> plans =
      store->TEST_QueryPlans();
  ASSERT_FALSE(plans.empty());
  for (const auto& [sql, plan] : plans) {
    EXPECT_EQ(plan.find("SCAN"), std::string::npos) << sql << "\n" << plan;
  }
}

// ---- crash safety --------------------------------------------------------

struct DriverRun {
  std::vector<std::string> lines;  // everything it wrote
  int status = 0;
};

// Starts the driver on `database` with stdin from `input`; calls
// on_line(line) for each output line until it returns false, then kills the
// driver with SIGKILL and reads what it had written before it died.
DriverRun RunDriver(const std::string& database, const std::string& input,
                    std::vector<std::string> extra_args,
                    const std::function<bool(const std::string&)>& on_line) {
  DriverRun run;
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  std::vector<std::string> args = {PZSERVICE_DATABASE_DRIVER, database};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, PZSERVICE_DATABASE_DRIVER, &actions, nullptr,
                       argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  EXPECT_EQ(rc, 0);
  FILE* stream = fdopen(out[0], "r");
  char buffer[4096];
  bool killed = false;
  while (fgets(buffer, sizeof(buffer), stream) != nullptr) {
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    run.lines.push_back(line);
    if (!killed && !on_line(line)) {
      kill(pid, SIGKILL);
      killed = true;
    }
  }
  fclose(stream);
  waitpid(pid, &run.status, 0);
  return run;
}

// The ids answered with "result", in the order of the answers.
std::vector<std::string> Answered(const DriverRun& run) {
  std::vector<std::string> ids;
  for (const std::string& line : run.lines) {
    if (line.rfind("answer ", 0) == 0 && line.size() > 7 + 7 &&
        line.compare(line.size() - 7, 7, " result") == 0) {
      ids.push_back(line.substr(7, line.size() - 14));
    }
  }
  return ids;
}

void CheckIntegrity(const std::string& path) {
  std::string error;
  auto store = SqliteStore::Open(path, &error);
  ASSERT_NE(store, nullptr) << error;
  std::string check;
  EXPECT_TRUE(store->CheckIntegrity(&check)) << check;
}

// One request per line, from distinct customers, and now and then a cancel
// of an earlier one; ids are the line numbers.
struct Script {
  std::vector<std::string> lines;
  // The queue after each prefix of the script: queue_after[k] after k lines.
  std::vector<std::vector<std::string>> queue_after;
};

Script MakeScript(int count, uint32_t seed) {
  std::mt19937 random(seed);
  Script script;
  std::vector<std::string> queue;
  script.queue_after.push_back(queue);
  for (int i = 1; i <= count; ++i) {
    std::string id = std::to_string(i);
    if (!queue.empty() && random() % 4 == 0) {
      size_t at = random() % queue.size();
      std::string client = queue[at];
      queue.erase(queue.begin() + static_cast<long>(at));
      std::string line = "cancel ";
      line += client;
      line += "/x support ";
      line += id;
      script.lines.push_back(std::move(line));
    } else {
      std::string client = "c" + id + "@example.com";
      queue.push_back(client);
      std::string line = "request ";
      line += client;
      line += "/x support ";
      line += id;
      script.lines.push_back(std::move(line));
    }
    script.queue_after.push_back(queue);
  }
  return script;
}

std::string WriteScript(const TempDir& dir, const Script& script) {
  std::string path = dir.File("input.txt");
  std::ofstream file(path);
  for (const std::string& line : script.lines) file << line << "\n";
  return path;
}

TEST(StoreCrashTest, KilledBetweenACommitAndItsPushes) {
  TempDir dir;
  std::string database = dir.File("q.sqlite3");
  Script script = MakeScript(20, 1);
  std::string input = WriteScript(dir, script);
  // Commit 1 is the empty start-up (nothing to commit, so not counted):
  // the 12th input's commit is the last.
  DriverRun run = RunDriver(database, input, {"--die-after-commit", "12"},
                            [](const std::string&) { return true; });
  ASSERT_TRUE(WIFSIGNALED(run.status));
  EXPECT_EQ(WTERMSIG(run.status), SIGKILL);
  std::vector<std::string> answered = Answered(run);
  ASSERT_EQ(answered.size(), 11u);
  CheckIntegrity(database);
  // The 12th input was committed and never answered; its customer would
  // ask again, which keeps the place.
  EXPECT_EQ(Clients(Queues(database)), script.queue_after[12]);

  // A restart carries on from there.
  Script rest;
  rest.lines = {"request c12@example.com/x support 100",
                "request late@example.com/x support 101"};
  std::string more = dir.File("more.txt");
  {
    std::ofstream file(more);
    for (const std::string& line : rest.lines) file << line << "\n";
  }
  DriverRun second =
      RunDriver(database, more, {}, [](const std::string&) { return true; });
  ASSERT_TRUE(WIFEXITED(second.status));
  EXPECT_EQ(WEXITSTATUS(second.status), 0);
  EXPECT_EQ(Answered(second), (std::vector<std::string>{"100", "101"}));
  std::vector<std::string> expected = script.queue_after[12];
  if (std::find(expected.begin(), expected.end(), "c12@example.com") ==
      expected.end()) {
    expected.push_back("c12@example.com");
  }
  expected.push_back("late@example.com");
  EXPECT_EQ(Clients(Queues(database)), expected);
  CheckIntegrity(database);
}

TEST(StoreCrashTest, KilledDuringABurst) {
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
    TempDir dir;
    std::string database = dir.File("q.sqlite3");
    Script script = MakeScript(3000, seed);
    std::string input = WriteScript(dir, script);
    std::mt19937 random(seed);
    size_t kill_after = 50 + random() % 2000;
    size_t seen = 0;
    DriverRun run =
        RunDriver(database, input, {}, [&](const std::string& line) {
          if (line.rfind("answer ", 0) == 0) ++seen;
          return seen < kill_after;
        });
    ASSERT_TRUE(WIFSIGNALED(run.status)) << "seed " << seed;
    // Every answer it wrote before it died, read after the kill.
    size_t answered = Answered(run).size();
    ASSERT_GE(answered, kill_after);
    CheckIntegrity(database);
    std::vector<std::string> queue = Clients(Queues(database));
    // All that was answered is there; at most one more input was committed
    // without its answer going out.
    bool exact = queue == script.queue_after[answered];
    bool one_more = answered + 1 < script.queue_after.size() &&
                    queue == script.queue_after[answered + 1];
    EXPECT_TRUE(exact || one_more)
        << "seed " << seed << ": " << answered << " answered, " << queue.size()
        << " waiting";
  }
}

// The way SQLite tests itself: the writer is stopped (SIGKILL) at each
// write, truncation and sync of a burst in turn, from the first to the last
// of a run to the end, checkpoints and the closing included; for a power
// loss, every file is first put back as it was at its last sync. Each time
// the database is intact. After a crash of the process it holds every
// change answered, plus at most the one in flight, with either
// durability; after a power loss too with "power", while "process" may
// lose the last commits and keeps the changes of some earlier moment.
TEST(StoreCrashTest, StoppedAtEveryWriteAndSync) {
  struct Case {
    const char* durability;
    bool power_loss;
    bool keeps_what_was_answered;
  };
  const Case cases[] = {
      {"process", false, true},
      {"power", false, true},
      {"power", true, true},
      {"process", true, false},
  };
  Script script = MakeScript(20, 7);
  for (const Case& c : cases) {
    std::string name = std::string(c.durability) +
                       (c.power_loss ? ", power loss" : ", process crash");
    TempDir dir;
    std::string input = WriteScript(dir, script);
    const std::vector<std::string> options = {
        "--durability",       c.durability,
        "--checkpoint-pages", "8",
        "--lose-unsynced",    c.power_loss ? "yes" : "no"};
    DriverRun full = RunDriver(dir.File("full.sqlite3"), input, options,
                               [](const std::string&) { return true; });
    ASSERT_TRUE(WIFEXITED(full.status) && WEXITSTATUS(full.status) == 0);
    ASSERT_EQ(Answered(full).size(), script.lines.size());
    ASSERT_FALSE(full.lines.empty());
    ASSERT_EQ(full.lines.back().rfind("writes ", 0), 0u);
    long writes = std::stol(full.lines.back().substr(7));
    ASSERT_GT(writes, static_cast<long>(script.lines.size())) << name;
    int lost_answered = 0;
    for (long n = 1; n <= writes; ++n) {
      std::string database = dir.File("q" + std::to_string(n) + ".sqlite3");
      std::vector<std::string> args = options;
      args.insert(args.end(), {"--die-at-write", std::to_string(n)});
      DriverRun run = RunDriver(database, input, args,
                                [](const std::string&) { return true; });
      ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL)
          << name << ": write " << n << " of " << writes;
      size_t answered = Answered(run).size();
      CheckIntegrity(database);
      std::vector<std::string> queue = Clients(Queues(database));
      // The queue after the first `kept` inputs, if it is one.
      size_t kept = script.queue_after.size();
      for (size_t k = 0; k < script.queue_after.size() && k <= answered + 1;
           ++k) {
        if (queue == script.queue_after[k]) kept = k;
      }
      EXPECT_LT(kept, script.queue_after.size())
          << name << ": stopped at write " << n << " of " << writes
          << ", the queue is no moment's (" << queue.size() << " waiting)";
      if (kept < answered) ++lost_answered;
      if (c.keeps_what_was_answered) {
        EXPECT_GE(kept, answered)
            << name << ": stopped at write " << n << " of " << writes << ", "
            << answered << " answered, " << kept << " kept";
      }
      for (const char* suffix : {"", "-wal", "-shm", ".lock"}) {
        std::remove((database + suffix).c_str());
      }
    }
    // The power loss is real: without syncs at each commit, some stop
    // loses a commit that was answered.
    if (!c.keeps_what_was_answered) {
      EXPECT_GT(lost_answered, 0) << name;
    }
  }
}

}  // namespace
}  // namespace pzservice
