// pzqueue-service as systemd runs it: the test holds the notification
// socket (NOTIFY_SOCKET, a unix datagram socket in a temp folder), asks for
// a watchdog (WATCHDOG_USEC), runs the built program against a server of
// its own and reads what the program tells it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/refused_port.h"
#include "testing/service_program.h"
#include "testing/xmpp_server.h"
#include "testing/xmpp_test_client.h"

namespace {

constexpr char kService[] = "queue.pzqueue.test";
// The watchdog interval asked for: the service sends WATCHDOG=1 at least
// once a second.
constexpr char kWatchdogUsec[] = "WATCHDOG_USEC=2000000";

// The bound datagram socket that a service manager listens on.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      close(fd);
      return;
    }
    fd_ = fd;
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // The next message, waiting up to `timeout`.
  std::optional<std::string> Next(std::chrono::milliseconds timeout) {
    pollfd wait{fd_, POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(timeout.count())) != 1) {
      return std::nullopt;
    }
    char buffer[4096];
    ssize_t got = recv(fd_, buffer, sizeof(buffer), 0);
    if (got < 0) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(got));
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// The lines of one message ("READY=1\nSTATUS=...").
std::vector<std::string> Lines(const std::string& message) {
  std::vector<std::string> lines;
  std::istringstream in(message);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// True when a line of `message` begins with `start`.
bool Has(const std::string& message, const std::string& start) {
  for (const std::string& line : Lines(message)) {
    if (line.compare(0, start.size(), start) == 0) return true;
  }
  return false;
}

class ServiceNotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pztest::ServerAvailable()) {
      GTEST_SKIP() << pztest::ServerKind() << " is not installed";
    }
    std::string error;
    server_ = pztest::StartServer(pztest::ServerOptions(), &error);
    ASSERT_NE(server_, nullptr) << error;
    // A short path: a unix socket's path has room for about 100 bytes.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "pzsd-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    socket_ = std::make_unique<NotifySocket>(dir_ + "/notify");
    ASSERT_TRUE(socket_->ok()) << socket_->path();
  }

  void TearDown() override {
    if (service_.process().running()) service_.process().Kill();
    socket_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Starts the service at `port`, told of the socket and the watchdog,
  // with a WATCHDOG_PID of the test's own (if any) left out: unset, the
  // watchdog is for whichever process reads it.
  void StartService(uint16_t port) {
    std::ofstream(dir_ + "/component.secret")
        << server_->component_secret() << "\n";
    nlohmann::json config = {
        {"component",
         {{"jid", kService},
          {"host", "127.0.0.1"},
          {"port", port},
          {"secret_file", "component.secret"}}},
        {"database", "queue.sqlite3"},
        {"channels", {{"support", {{"agents", {"alice@pzqueue.test"}}}}}}};
    std::ofstream(dir_ + "/service.json") << config.dump(2) << "\n";
    std::string error;
    ASSERT_TRUE(service_.Start(
        {PZQUEUE_SERVICE_PROGRAM, "--config", dir_ + "/service.json"},
        {"NOTIFY_SOCKET=" + socket_->path(), kWatchdogUsec, "WATCHDOG_PID"},
        dir_ + "/service.log", &error))
        << error;
  }

  // Reads messages until one has a line that begins with `line`, for at
  // most `timeout`; each
  // message read is kept in messages_. For READY=1, the service's log at
  // that moment goes to *log_then.
  bool WaitFor(const std::string& line, std::chrono::milliseconds timeout,
               std::string* log_then = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (int i = 0; i < 1000; ++i) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      std::optional<std::string> message = socket_->Next(left);
      if (!message) return false;
      messages_.push_back(*message);
      if (log_then != nullptr && Has(*message, "READY=1")) {
        *log_then = service_.Log();
      }
      if (Has(*message, line)) return true;
    }
    return false;
  }

  // Waits for `count` more WATCHDOG=1 messages.
  bool WaitWatchdogs(int count) {
    for (int i = 0; i < count; ++i) {
      if (!WaitFor("WATCHDOG=1", std::chrono::seconds(10))) return false;
    }
    return true;
  }

  // The messages read so far that have a line beginning with `line`.
  int Count(const std::string& line) const {
    int count = 0;
    for (const std::string& message : messages_) count += Has(message, line);
    return count;
  }

  // SIGTERM: STOPPING=1 is sent before the service ends with status 0.
  void StopAndExpectStopping() {
    ASSERT_TRUE(service_.process().Signal(SIGTERM));
    std::optional<pztest::ChildExit> exit =
        service_.process().Wait(std::chrono::seconds(15));
    ASSERT_TRUE(exit.has_value()) << service_.Log();
    EXPECT_TRUE(exit->exited && exit->code == 0) << service_.Log();
    // Sent before the exit, it waits in the socket.
    EXPECT_TRUE(WaitFor("STOPPING=1", std::chrono::milliseconds(100)))
        << service_.Log();
  }

  std::unique_ptr<pztest::XmppServer> server_;
  std::string dir_;
  std::unique_ptr<NotifySocket> socket_;
  pztest::ServiceProgram service_;
  std::vector<std::string> messages_;
};

TEST_F(ServiceNotifyTest, ReadyAfterTheFirstConnectThenWatchdogAndStopping) {
  StartService(server_->component_port(kService));
  std::string log_then;
  ASSERT_TRUE(WaitFor("READY=1", pztest::kLiveWait, &log_then))
      << service_.Log();
  EXPECT_NE(log_then.find("connected as " + std::string(kService)),
            std::string::npos)
      << log_then;
  EXPECT_EQ(Count("STATUS=connected as " + std::string(kService)), 1);
  EXPECT_TRUE(WaitWatchdogs(3)) << service_.Log();

  // A reconnect is told in the status line only.
  server_->Kill();
  ASSERT_TRUE(WaitFor("STATUS=disconnected: ", pztest::kLiveWait))
      << service_.Log();
  std::string error;
  ASSERT_TRUE(server_->StartAgain(&error)) << error;
  EXPECT_TRUE(WaitFor("STATUS=connected as " + std::string(kService),
                      std::chrono::seconds(30)))
      << service_.Log();
  EXPECT_TRUE(WaitWatchdogs(2)) << service_.Log();
  StopAndExpectStopping();
  EXPECT_EQ(Count("READY=1"), 1) << service_.Log();
}

TEST_F(ServiceNotifyTest, NoReadyWhileItCannotConnectButTheWatchdogIsFed) {
  pztest::RefusedPort refused;
  ASSERT_TRUE(refused.ok());
  StartService(refused.port());
  EXPECT_TRUE(WaitWatchdogs(4)) << service_.Log();
  EXPECT_NE(service_.Log().find("cannot connect: connection refused by "
                                "127.0.0.1:" +
                                std::to_string(refused.port())),
            std::string::npos)
      << service_.Log();
  EXPECT_EQ(Count("STATUS=cannot connect: connection refused by 127.0.0.1:" +
                  std::to_string(refused.port()) + "; retrying"),
            1);
  StopAndExpectStopping();
  EXPECT_EQ(Count("READY=1"), 0) << service_.Log();
}

}  // namespace
