// A real ejabberd for tests (see XmppServer): an Erlang node of its own,
// started in the foreground as `erl ... -s ejabberd` with a generated
// ejabberd.yml, inetrc and cookie, its Mnesia spool, ejabberd.log and
// console.log in its folder.
//
//   auto ejabberd = pztest::EjabberdServer::Start(options, &error);
//
// The node is pz<random>@127.0.0.1, its distribution on 127.0.0.1. It
// registers with an epmd of its own (ERL_EPMD_PORT, never the system's),
// through which the one `erl` call that registers accounts finds it; the
// folder's cookie lets that call in.
// Each component has an ejabberd_service listener of its own, since one
// listener routes all of its hosts to whichever component logs in on it.
//
// Thread safety: one thread uses an EjabberdServer; start it from a thread
// that outlives it (see ChildProcess).
#ifndef PZQUEUE_TESTING_EJABBERD_FIXTURE_H_
#define PZQUEUE_TESTING_EJABBERD_FIXTURE_H_

#include <memory>
#include <string>
#include <vector>

#include "testing/xmpp_server.h"

namespace pztest {

class EjabberdServer : public XmppServer {
 public:
  // erl, epmd, ejabberd's Erlang applications and openssl are installed.
  static bool Available();

  // Sets everything up and starts ejabberd, returning once it serves on
  // every port and the accounts are registered. Null with *error (and
  // nothing left behind) on failure.
  static std::unique_ptr<EjabberdServer> Start(const ServerOptions& options,
                                               std::string* error);

  // Kills the node and its epmd: the folder goes with them, so nothing is
  // worth a graceful stop.
  ~EjabberdServer() override;

  const char* name() const override { return "ejabberd"; }
  // All of them in one `erl` call.
  bool RegisterAll(const std::vector<ServerAccount>& accounts,
                   std::string* error) override;

  std::string config_path() const { return folder_ + "/ejabberd.yml"; }
  const std::string& node() const { return node_; }

 private:
  explicit EjabberdServer(const ServerOptions& options);

  bool PickPorts(std::string* error) override;
  bool WriteConfig(std::string* error) override;
  bool Launch(std::string* error, bool* port_taken) override;

  // The environment of every erl this fixture runs.
  std::vector<std::string> Environment() const;
  // The arguments that make an erl a node of this folder's cluster.
  std::vector<std::string> NodeArguments(const std::string& node) const;

  // Starts the epmd unless it runs; false with *error.
  bool StartEpmd(std::string* error, bool* port_taken);

  std::string node_;
  uint16_t epmd_port_ = 0;
  // Outlives the node's restarts; stopped by pid in the destructor.
  ChildProcess epmd_;
};

}  // namespace pztest

#endif  // PZQUEUE_TESTING_EJABBERD_FIXTURE_H_
