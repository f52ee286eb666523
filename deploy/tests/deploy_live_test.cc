// The shipped deploy/ files at work: the server's snippet (Prosody's
// conf.d file or ejabberd's listener file) included unchanged by a
// generated main config but for its port and secret, and pzqueue-service
// run with deploy/service.json, whose secret file, database and port alone
// are rewritten to the test's own. The service must log "connected as".
//
// PZQUEUE_SERVICE_PROGRAM and PZQUEUE_DEPLOY_DIR (environment) override the
// built program and the source tree's deploy/: the package test runs this
// with the service and the files unpacked from the .deb.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "testing/child_process.h"
#include "testing/xmpp_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// What the shipped files hold and the test replaces.
constexpr char kJid[] = "queue.example.com";
constexpr char kDomain[] = "example.com";
constexpr char kShippedPort[] = "5347";
constexpr char kShippedSecret[] =
    "CHANGE-ME-the-secret-of-etc-pzqueue-component.secret";
constexpr char kShippedSecretFile[] = "component.secret";
constexpr char kShippedDatabase[] = "/var/lib/pzqueue/queue.sqlite3";

std::string FromEnvironment(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

std::string ServiceProgram() {
  return FromEnvironment("PZQUEUE_SERVICE_PROGRAM", PZQUEUE_SERVICE_PROGRAM);
}
std::string DeployDir() {
  return FromEnvironment("PZQUEUE_DEPLOY_DIR", PZQUEUE_DEPLOY_DIR);
}

// Replaces the one occurrence of `from` in *text; false when there is not
// exactly one.
bool ReplaceOnce(std::string* text, const std::string& from,
                 const std::string& to) {
  const size_t at = text->find(from);
  if (at == std::string::npos ||
      text->find(from, at + 1) != std::string::npos) {
    return false;
  }
  text->replace(at, from.size(), to);
  return true;
}

// A name=value pair of the snippet that the test changes: the whole
// setting as shipped, and as the test writes it.
struct Substitution {
  std::string shipped;
  std::string written;
};

class DeployLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pztest::ServerAvailable()) {
      GTEST_SKIP() << pztest::ServerKind() << " is not installed";
    }
    folder_ = pztest::MakeTempFolder("pzqueue-deploy-");
    ASSERT_FALSE(folder_.empty());
  }
  void TearDown() override {
    if (service_.running()) service_.Kill();
    server_.reset();
    pztest::RemoveFolder(folder_);
  }

  // The server's snippet as shipped, with the port and the secret
  // substituted; asserts that nothing else differs.
  void WriteSnippet(uint16_t port, const std::string& secret,
                    std::string* path) {
    const bool prosody = pztest::ServerKind() == "prosody";
    const std::string shipped_path =
        DeployDir() +
        (prosody ? "/prosody/pzqueue.cfg.lua" : "/ejabberd/pzqueue.yml");
    const std::string shipped = pztest::ReadFileFrom(shipped_path);
    ASSERT_FALSE(shipped.empty()) << "cannot read " << shipped_path;
    std::vector<Substitution> substitutions;
    if (prosody) {
      substitutions = {
          {"component_ports = { " + std::string(kShippedPort) + " }",
           "component_ports = { " + std::to_string(port) + " }"},
          {"component_secret = \"" + std::string(kShippedSecret) + "\"",
           "component_secret = \"" + secret + "\""}};
    } else {
      substitutions = {{"port: " + std::string(kShippedPort),
                        "port: " + std::to_string(port)},
                       {"password: \"" + std::string(kShippedSecret) + "\"",
                        "password: \"" + secret + "\""}};
    }
    std::string text = shipped;
    for (const Substitution& s : substitutions) {
      ASSERT_TRUE(ReplaceOnce(&text, s.shipped, s.written))
          << shipped_path << " must hold `" << s.shipped << "` once";
    }
    // The rest as shipped: undoing the substitutions gives the file back.
    std::string undone = text;
    for (const Substitution& s : substitutions) {
      ASSERT_TRUE(ReplaceOnce(&undone, s.written, s.shipped));
    }
    ASSERT_EQ(undone, shipped);
    // The component it declares is the one service.json names.
    ASSERT_NE(shipped.find(std::string("\"") + kJid + "\""), std::string::npos)
        << shipped_path << " does not declare " << kJid;
    *path = folder_ + (prosody ? "/pzqueue.cfg.lua" : "/pzqueue.yml");
    ASSERT_TRUE(pztest::WriteTextFile(*path, text));
  }

  // deploy/service.json with the secret file, the database and the
  // component port rewritten; asserts that nothing else differs.
  void WriteServiceConfig(uint16_t port, std::string* path) {
    const std::string shipped_path = DeployDir() + "/service.json";
    const std::string text = pztest::ReadFileFrom(shipped_path);
    ASSERT_FALSE(text.empty()) << "cannot read " << shipped_path;
    const nlohmann::json shipped = nlohmann::json::parse(text);
    ASSERT_EQ(shipped["component"]["jid"], kJid);
    ASSERT_EQ(shipped["component"]["host"], "127.0.0.1");
    ASSERT_EQ(shipped["component"]["port"], std::stoi(kShippedPort));
    ASSERT_EQ(shipped["component"]["secret_file"], kShippedSecretFile);
    ASSERT_EQ(shipped["database"], kShippedDatabase);
    nlohmann::json config = shipped;
    config["component"]["secret_file"] = folder_ + "/component.secret";
    config["database"] = folder_ + "/state/queue.sqlite3";
    config["component"]["port"] = port;
    nlohmann::json undone = config;
    undone["component"]["secret_file"] = kShippedSecretFile;
    undone["database"] = kShippedDatabase;
    undone["component"]["port"] = std::stoi(kShippedPort);
    ASSERT_EQ(undone, shipped);
    *path = folder_ + "/service.json";
    ASSERT_TRUE(pztest::WriteTextFile(*path, config.dump(2) + "\n"));
  }

  // The secret file as an operator makes it: one line, root-only.
  void WriteSecret(const std::string& secret) {
    const std::string path = folder_ + "/component.secret";
    ASSERT_TRUE(pztest::WriteTextFile(path, secret + "\n"));
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    ASSERT_EQ(mkdir((folder_ + "/state").c_str(), 0700), 0);
  }

  bool WaitForServiceLog(const std::string& text,
                         std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      if (pztest::ReadFileFrom(service_log()).find(text) != std::string::npos) {
        return true;
      }
      if (!service_.running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pztest::ReadFileFrom(service_log()).find(text) != std::string::npos;
  }
  std::string service_log() const { return folder_ + "/service.log"; }

  std::string folder_;
  std::unique_ptr<pztest::XmppServer> server_;
  pztest::ChildProcess service_;
};

TEST_F(DeployLiveTest, ShippedSnippetAndConfigConnectTheService) {
  const uint16_t port = pztest::FreeLoopbackPort();
  ASSERT_NE(port, 0);
  const std::string secret = pztest::RandomToken(32);
  std::string snippet;
  std::string config;
  ASSERT_NO_FATAL_FAILURE(WriteSnippet(port, secret, &snippet));
  ASSERT_NO_FATAL_FAILURE(WriteServiceConfig(port, &config));
  ASSERT_NO_FATAL_FAILURE(WriteSecret(secret));

  // --check takes the shipped config with a secret in place.
  const std::string check_log = folder_ + "/check.log";
  ASSERT_EQ(
      pztest::RunProgram({ServiceProgram(), "--config", config, "--check"},
                         check_log, std::chrono::seconds(20)),
      0)
      << pztest::ReadFileFrom(check_log);

  pztest::ServerOptions options;
  options.domain = kDomain;
  options.components = {kJid};
  options.component_secret = secret;
  options.include_file = snippet;
  options.included_component_ports = {{kJid, port}};
  std::string error;
  server_ = pztest::StartServer(options, &error);
  ASSERT_NE(server_, nullptr) << error;

  pztest::ChildOptions child;
  child.stdout_path = service_log();
  ASSERT_TRUE(
      service_.Start({ServiceProgram(), "--config", config}, child, &error))
      << error;
  EXPECT_TRUE(WaitForServiceLog(std::string("connected as ") + kJid,
                                std::chrono::seconds(30)))
      << pztest::ReadFileFrom(service_log()) << "\n"
      << server_->LogTail();
  const pztest::ChildExit exit = service_.Terminate(std::chrono::seconds(10));
  EXPECT_TRUE(exit.exited && exit.code == 0)
      << "pzqueue-service ended with " << exit.code << "/" << exit.signal
      << "\n"
      << pztest::ReadFileFrom(service_log());
  EXPECT_TRUE(server_->Stop());
}

}  // namespace
