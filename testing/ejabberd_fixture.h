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
// folder's cookie lets that call in. As a node of an EjabberdCluster it
// takes the cluster's epmd, cookie and tick instead (EjabberdNodeOptions).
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

#include "testing/erlang_node.h"
#include "testing/xmpp_server.h"

namespace pztest {

// How an EjabberdServer takes part in Erlang's distribution.
struct EjabberdNodeOptions {
  // The node is <name_prefix><random>@127.0.0.1; letters only.
  std::string name_prefix = "pz";
  // An epmd that the caller runs and outlives the node; 0: one of the
  // node's own.
  uint16_t epmd_port = 0;
  // Empty: a random one. Nodes with the same cookie may join each other.
  std::string cookie;
  // ejabberd's net_ticktime (and the VM's from its start); 0: ejabberd's
  // default.
  int net_ticktime_seconds = 0;
};

class EjabberdServer : public XmppServer {
 public:
  // erl, epmd, ejabberd's Erlang applications and openssl are installed.
  static bool Available();

  // Sets everything up and starts ejabberd, returning once it serves on
  // every port and the accounts are registered. Null with *error (and
  // nothing left behind) on failure.
  static std::unique_ptr<EjabberdServer> Start(const ServerOptions& options,
                                               std::string* error);
  // The same, as a node of the caller's distribution.
  static std::unique_ptr<EjabberdServer> StartNode(
      const ServerOptions& options, const EjabberdNodeOptions& node_options,
      std::string* error);

  // Kills the node and its own epmd (not the caller's): the folder goes
  // with them, so nothing is worth a graceful stop.
  ~EjabberdServer() override;

  const char* name() const override { return "ejabberd"; }
  // All of them in one `erl` call.
  bool RegisterAll(const std::vector<ServerAccount>& accounts,
                   std::string* error) override;

  std::string config_path() const { return folder_ + "/ejabberd.yml"; }
  const std::string& node() const { return node_; }

 private:
  EjabberdServer(const ServerOptions& options,
                 const EjabberdNodeOptions& node_options);

  bool PickPorts(std::string* error) override;
  bool WriteConfig(std::string* error) override;
  bool Launch(std::string* error, bool* port_taken) override;

  // The site's environment with ejabberd's own paths: every erl that
  // runs ejabberd.
  std::vector<std::string> Environment() const;
  bool own_epmd() const { return node_options_.epmd_port == 0; }

  const EjabberdNodeOptions node_options_;
  std::string node_;
  ErlangSite site_;
  // The node's own epmd (unused with the caller's): outlives the node's
  // restarts; stopped by pid in the destructor.
  Epmd epmd_;
};

}  // namespace pztest

#endif  // PZQUEUE_TESTING_EJABBERD_FIXTURE_H_
