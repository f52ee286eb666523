// Prosody for a test, on 127.0.0.1: generated config, certificates and data
// in a folder of the test's, the server a child process in the foreground.
//
// The domain is "localhost", the queue component "queue.localhost"; a
// second domain, "other.localhost", is served with the same certificate,
// which does not name it. Two CAs are made: the one that signed the server's
// certificate (ca_file) and one that did not (wrong_ca_file).
//
// Thread safety: one thread, the test's.
#ifndef PZQUEUE_LIVE_TESTING_PROSODY_SERVER_H_
#define PZQUEUE_LIVE_TESTING_PROSODY_SERVER_H_

#include <memory>
#include <string>

#include "live/testing/child_process.h"

namespace pzlivetest {

class ProsodyServer {
 public:
  static constexpr char kDomain[] = "localhost";
  static constexpr char kComponent[] = "queue.localhost";
  static constexpr char kOtherDomain[] = "other.localhost";

  // Generates everything in `folder` (which must exist) and starts Prosody.
  // Null, with *error, when something cannot be made or Prosody does not
  // listen in time.
  static std::unique_ptr<ProsodyServer> Start(const std::string& folder,
                                              std::string* error);

  // Stops Prosody.
  ~ProsodyServer();

  // Makes the account `user`@`domain` with `password`.
  bool Register(const std::string& user, const std::string& password,
                std::string* error, const std::string& domain = kDomain);

  // SIGKILL, and reaped.
  void Kill();
  // SIGTERM, and reaped.
  void Stop();
  // Starts it again on the same ports, with the same data.
  bool Restart(std::string* error);

  int client_port() const { return client_port_; }
  int component_port() const { return component_port_; }
  const std::string& ca_file() const { return ca_file_; }
  const std::string& wrong_ca_file() const { return wrong_ca_file_; }
  // A file that holds the component's shared secret.
  const std::string& component_secret_file() const { return secret_file_; }
  const std::string& log_file() const { return log_file_; }

 private:
  ProsodyServer() = default;
  bool Launch(std::string* error);

  std::string folder_;
  std::string config_file_;
  std::string ca_file_;
  std::string wrong_ca_file_;
  std::string secret_file_;
  std::string log_file_;
  int client_port_ = 0;
  int component_port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// Runs a program to its end (bounded); true when it exited 0. Its standard
// error goes to *output.
bool RunProgram(const std::vector<std::string>& argv, std::string* output,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// Writes `text` to `path`; false on failure.
bool WriteFile(const std::string& path, const std::string& text);
std::string ReadFile(const std::string& path);

}  // namespace pzlivetest

#endif  // PZQUEUE_LIVE_TESTING_PROSODY_SERVER_H_
