// The built pzqueue-service on its files, with no network: --print-queues
// on a read-only folder, and what the running process lets others see of
// itself. When the tests run as root they run the program as "nobody", so
// that file modes and process ownership mean what they mean for a user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/database/sqlite_store.h"

namespace pzservice {
namespace {

constexpr uid_t kNobody = 65534;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A folder of its own under TMPDIR, searchable by everyone (so that
// "nobody" reaches it), removed with everything in it.
class Folder {
 public:
  Folder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "pzservice_program_XXXXXX")
            .string();
    path_ = mkdtemp(pattern.data());
    chmod(path_.c_str(), 0777);
  }
  ~Folder() {
    chmod(path_.c_str(), 0777);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The program, its output in one file, run as "nobody" when the test is
// root. Killed by pid when it outlives the test.
class Program {
 public:
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  void Start(const std::vector<std::string>& args, const std::string& log) {
    std::vector<std::string> argv_text = {PZQUEUE_SERVICE_PROGRAM};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(argv_text.size() + 1);
    for (std::string& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0);
    bool as_nobody = geteuid() == 0;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out, 1);
      dup2(out, 2);
      if (as_nobody && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
        _exit(126);
      }
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out);
    ASSERT_GT(pid_, 0);
  }

  // The exit status, or -1 when it did not end within `timeout` (it is
  // then killed) or was killed by a signal.
  int Wait(std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A configuration in `folder` whose database is `database` and whose
// server is 127.0.0.1:`port`; everyone may read both files.
std::string WriteConfig(const Folder& folder, const std::string& database,
                        int port = 1) {
  std::ofstream(folder.File("component.secret")) << "s3cret-value\n";
  std::string config = folder.File("service.json");
  std::ofstream(config) << R"({"component": {"jid": "queue.example.com",)"
                        << R"( "port": )" << port
                        << R"(, "secret_file": "component.secret"},)"
                        << R"( "database": ")" << database
                        << R"(", "channels": {"support": {}}})";
  chmod(folder.File("component.secret").c_str(), 0644);
  chmod(config.c_str(), 0644);
  return config;
}

void Commit(const std::string& path, const std::vector<Change>& changes) {
  std::string error;
  auto store = SqliteStore::Open(path, &error);
  ASSERT_NE(store, nullptr) << error;
  ASSERT_EQ(store->Commit(changes, &error), StoreStatus::kOk) << error;
}

const std::vector<Change> kRows = {
    WaitingRow{"carol@example.com", "support", "Carol", 1714566896000, 1, 0},
    WaitingRow{"dave@example.com", "support", "Dave", 1714566897000, 2, 0},
};
const char kPrinted[] =
    R"({"channel":"support","client":"carol@example.com","name":"Carol","joined":"2024-05-01T12:34:56Z"}
{"channel":"support","client":"dave@example.com","name":"Dave","joined":"2024-05-01T12:34:57Z"}
)";

TEST(ServiceProgramTest, PrintQueuesReadsAReadOnlyFolder) {
  struct Case {
    const char* name;
    // Makes `database` (or not), with the folder still writable.
    std::function<void(const std::string& database)> make;
    int status;
    std::string out;  // what is printed; "" nothing
    const char* err;  // part of the output when it fails
  };
  const Case cases[] = {
      {"rows after a clean shutdown",
       [](const std::string& db) { Commit(db, kRows); }, 0, kPrinted, ""},
      {"rows in the -wal of a killed writer",
       [](const std::string& db) {
         pid_t pid = fork();
         if (pid == 0) {
           std::string error;
           auto store = SqliteStore::Open(db, &error);
           if (store == nullptr ||
               store->Commit(kRows, &error) != StoreStatus::kOk)
             _exit(1);
           raise(SIGKILL);
         }
         int status = 0;
         waitpid(pid, &status, 0);
         ASSERT_TRUE(WIFSIGNALED(status));
         ASSERT_TRUE(std::filesystem::exists(db + "-wal"));
       },
       0, kPrinted, ""},
      {"an empty file",
       [](const std::string& db) { std::ofstream(db).close(); }, 0, "", ""},
      {"no file", [](const std::string&) {}, 1, "", "no database"},
  };
  for (const Case& c : cases) {
    Folder folder;
    std::string config = WriteConfig(folder, "data/queue.sqlite3");
    std::string data = folder.File("data");
    std::string database = data + "/queue.sqlite3";
    std::filesystem::create_directory(data);
    c.make(database);
    for (const auto& entry : std::filesystem::directory_iterator(data)) {
      chmod(entry.path().c_str(), 0444);
    }
    chmod(data.c_str(), 0555);
    Program print;
    print.Start({"--config", config, "--print-queues"}, folder.File("out"));
    int status = print.Wait(std::chrono::seconds(20));
    std::string output = ReadFile(folder.File("out"));
    EXPECT_EQ(status, c.status) << c.name << "\n" << output;
    if (c.status == 0) {
      EXPECT_EQ(output, c.out) << c.name;
    } else {
      EXPECT_NE(output.find(c.err), std::string::npos) << c.name << output;
      EXPECT_NE(output.find(database), std::string::npos) << c.name << output;
    }
    // Nothing was written there.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(data)) {
      names.push_back(entry.path().filename().string());
    }
    chmod(data.c_str(), 0755);
    for (const std::string& name : names) {
      std::string file = data + "/";
      file += name;
      struct stat info {};
      ASSERT_EQ(stat(file.c_str(), &info), 0) << file;
      EXPECT_EQ(info.st_mode & 0777, 0444u) << c.name << ": " << name;
    }
  }
}

// The port of a socket that was bound on 127.0.0.1 and closed: nobody
// listens there. 0 on failure.
int ClosedLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

TEST(ServiceProgramTest, TheRunningServiceCannotBeDumped) {
  Folder folder;
  int port = ClosedLoopbackPort();
  ASSERT_NE(port, 0);
  std::string config = WriteConfig(folder, "queue.sqlite3", port);
  Program service;
  service.Start({"--config", config}, folder.File("log"));
  // It has read its secret and started once it says it is connecting (it
  // retries the closed port meanwhile).
  bool started = false;
  for (int i = 0; i < 500 && !started; ++i) {
    started =
        ReadFile(folder.File("log")).find("connecting to") != std::string::npos;
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(started) << ReadFile(folder.File("log"));
  std::string proc = "/proc/" + std::to_string(service.pid());

  // No core file: soft and hard limit 0.
  std::istringstream limits(ReadFile(proc + "/limits"));
  std::string line;
  bool seen = false;
  while (std::getline(limits, line)) {
    if (line.rfind("Max core file size", 0) != 0) continue;
    std::istringstream fields(line.substr(18));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, "0") << line;
    EXPECT_EQ(hard, "0") << line;
    seen = true;
  }
  EXPECT_TRUE(seen);
  // Not dumpable: the kernel gives its /proc files to root, though it runs
  // as a user (no one else may read its memory or attach to it).
  std::istringstream status(ReadFile(proc + "/status"));
  uid_t real_uid = 0;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) == 0) real_uid = std::stoul(line.substr(4));
  }
  EXPECT_NE(real_uid, 0u);
  struct stat info {};
  ASSERT_EQ(stat((proc + "/status").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u)
      << "dumpable: /proc files owned by " << info.st_uid;

  kill(service.pid(), SIGTERM);
  EXPECT_EQ(service.Wait(std::chrono::seconds(20)), 0)
      << ReadFile(folder.File("log"));
  EXPECT_EQ(ReadFile(folder.File("log")).find("s3cret"), std::string::npos);
}

// Under systemd, with standard error on the journal, each line carries the
// journal's priority prefix instead of the time; a JOURNAL_STREAM that
// names another file (inherited from a parent) changes nothing.
TEST(ServiceProgramTest, LinesTakeTheJournalsPrefixOnlyOnItsStream) {
  struct Case {
    const char* name;
    bool same_file;
    const char* line_start;
  };
  for (const Case& c : {Case{"journal", true, "<6>info: connecting to"},
                        Case{"inherited", false, "20"}}) {
    Folder folder;
    int port = ClosedLoopbackPort();
    ASSERT_NE(port, 0);
    std::string config = WriteConfig(folder, "queue.sqlite3", port);
    std::string log = folder.File("log");
    std::ofstream(log).flush();
    struct stat info {};
    ASSERT_EQ(stat((c.same_file ? log : config).c_str(), &info), 0);
    std::string stream =
        std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
    // The child inherits the variable; this test runs no other thread.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    setenv("JOURNAL_STREAM", stream.c_str(), 1);
    Program service;
    service.Start({"--config", config}, log);
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    unsetenv("JOURNAL_STREAM");
    bool started = false;
    for (int i = 0; i < 500 && !started; ++i) {
      started = ReadFile(log).find("connecting to") != std::string::npos;
      if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(started) << c.name << ": " << ReadFile(log);
    kill(service.pid(), SIGTERM);
    EXPECT_EQ(service.Wait(std::chrono::seconds(20)), 0) << ReadFile(log);
    std::istringstream lines(ReadFile(log));
    std::string first;
    std::getline(lines, first);
    EXPECT_EQ(first.rfind(c.line_start, 0), 0u) << c.name << ": " << first;
  }
}

}  // namespace
}  // namespace pzservice
