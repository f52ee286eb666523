// A real Prosody for tests (see XmppServer): prosody.cfg.lua, data/,
// prosody.log and console.log in its folder; one component port for all
// components.
//
//   auto prosody = pztest::ProsodyServer::Start(options, &error);
//
// Thread safety: one thread uses a ProsodyServer; start it from a thread
// that outlives it (see ChildProcess).
#ifndef PZQUEUE_TESTING_PROSODY_FIXTURE_H_
#define PZQUEUE_TESTING_PROSODY_FIXTURE_H_

#include <memory>
#include <string>
#include <vector>

#include "testing/xmpp_server.h"

namespace pztest {

// The names from before the shared interface, for tests that still use
// them.
using ProsodyAccount = ServerAccount;
using ProsodyOptions = ServerOptions;

class ProsodyServer : public XmppServer {
 public:
  // Prosody, prosodyctl and openssl are installed.
  static bool Available();

  // Sets everything up and starts Prosody, returning once both ports
  // accept. Null with *error (and nothing left behind) on failure.
  static std::unique_ptr<ProsodyServer> Start(const ServerOptions& options,
                                              std::string* error);

  const char* name() const override { return "prosody"; }
  // One prosodyctl call per account.
  bool RegisterAll(const std::vector<ServerAccount>& accounts,
                   std::string* error) override;

  std::string config_path() const { return folder_ + "/prosody.cfg.lua"; }

 private:
  explicit ProsodyServer(const ServerOptions& options);

  bool PickPorts(std::string* error) override;
  bool WriteConfig(std::string* error) override;
  bool Launch(std::string* error, bool* port_taken) override;

  uint16_t shared_component_port_ = 0;
};

}  // namespace pztest

#endif  // PZQUEUE_TESTING_PROSODY_FIXTURE_H_
