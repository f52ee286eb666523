// Two ejabberd nodes in one Mnesia cluster, for tests of what a cluster
// does with components: each node an EjabberdServer of its own (folder,
// spool, log, ejabberd.yml, client port and one component port per
// component), all on 127.0.0.1 with the same hosts, component secret and
// cookie, registered with one epmd of the cluster's own.
//
//   pztest::ServerOptions options;
//   options.accounts = {{"alice", "alice-pw"}};
//   auto cluster = pztest::EjabberdCluster::Start(options, &error);
//   auto component = XmppTestClient::ForComponent(cluster->server(0));
//   auto alice = XmppTestClient::ForAccount(cluster->server(1), "alice", ...);
//   cluster->Kill(0);
//   cluster->WaitForRouteCount(1, "queue.pzqueue.test", 0, timeout);
//
// Node 1 joins node 0's cluster (ejabberd_admin:join_cluster); accounts are
// registered once, on node 0, and shared through Mnesia. net_ticktime is
// kNetTicktimeSeconds, so that a node that stops answering is dropped in
// seconds. What a node sees is asked from a short-lived hidden erl with
// the cookie, each answer bounded: a killed or stopped node reports that
// it did not answer.
//
// Thread safety: one thread uses an EjabberdCluster; start it from a
// thread that outlives it (see ChildProcess).
#ifndef PZQUEUE_TESTING_EJABBERD_CLUSTER_H_
#define PZQUEUE_TESTING_EJABBERD_CLUSTER_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/ejabberd_fixture.h"
#include "testing/erlang_node.h"

namespace pztest {

// The component routes one node holds for a domain.
struct NodeRoutes {
  // False when the node did not answer within the bound (killed, stopped,
  // not clustered); `owners` is then empty.
  bool answered = false;
  // The node of each route record's process, one per record ("none" for
  // a record without one).
  std::vector<std::string> owners;
};

class EjabberdCluster {
 public:
  static constexpr size_t kNodes = 2;
  static constexpr int kNetTicktimeSeconds = 6;
  // RouteCount of a node that did not answer.
  static constexpr int kNoAnswer = -1;

  // Whatever EjabberdServer needs is installed.
  static bool Available() { return EjabberdServer::Available(); }

  // Starts both nodes, joins them and returns once both serve on their
  // ports and each sees both running in Mnesia (bounded by
  // options.start_timeout for each step). The nodes share
  // options.component_secret (a random one when empty); include_file is
  // refused, since both nodes would take its ports. Null with *error,
  // nothing left behind, on failure.
  static std::unique_ptr<EjabberdCluster> Start(const ServerOptions& options,
                                                std::string* error);

  // Kills every node and the epmd by pid, stopped ones included, and
  // removes the folders.
  ~EjabberdCluster();

  EjabberdCluster(const EjabberdCluster&) = delete;
  EjabberdCluster& operator=(const EjabberdCluster&) = delete;

  // Node i (0 or 1), for XmppTestClient; owned by the cluster.
  EjabberdServer& server(size_t i) { return *servers_.at(i); }
  uint16_t client_port(size_t i) const { return servers_.at(i)->c2s_port(); }
  // Node i's listener for `component` (the first component's when empty).
  uint16_t component_port(size_t i, const std::string& component = "") const;
  const std::string& node(size_t i) const { return servers_.at(i)->node(); }
  // The node's beam process (erl execs into it).
  pid_t pid(size_t i) const { return servers_.at(i)->pid(); }

  // SIGKILL to node i; nothing restarts it.
  void Kill(size_t i) { servers_.at(i)->Kill(); }
  // SIGSTOP and SIGCONT to node i's beam process, as a machine that hangs
  // and comes back would. False when the node is not running.
  bool Stop(size_t i);
  bool Cont(size_t i);
  // Starts a killed node i again on its folder and ports; returns once it
  // serves and both nodes see each other in Mnesia. False with *error.
  bool Restart(size_t i, std::string* error);

  // The route records for `domain` that each node holds, in node order.
  // Every node is asked at once, so a call lasts one bound at most.
  std::vector<NodeRoutes> Routes(const std::string& domain);
  // Node i's alone: no wait for a node that does not answer.
  NodeRoutes Routes(size_t i, const std::string& domain);
  // Their numbers; kNoAnswer for a node that did not answer.
  std::vector<int> RouteCount(const std::string& domain);
  int RouteCount(size_t i, const std::string& domain);
  // Waits until node i holds `count` routes for `domain` (kNoAnswer: until
  // it stops answering), up to `timeout`.
  bool WaitForRouteCount(size_t i, const std::string& domain, int count,
                         std::chrono::milliseconds timeout);

  // The nodes each node sees running in Mnesia; nullopt for one that did
  // not answer.
  std::vector<std::optional<std::vector<std::string>>> RunningDbNodes();

  // Where the probe's and the join's output go.
  const std::string& folder() const { return folder_; }

 private:
  EjabberdCluster() = default;

  bool Join(std::string* error);
  // Until every running node serves on its ports and sees every running
  // node in Mnesia, up to `timeout`.
  bool WaitClustered(std::chrono::milliseconds timeout, std::string* error);
  bool Signal(size_t i, int signal);

  // Evaluates `module`:`function`(`args`) on each node of `nodes` (their
  // indexes) at once and turns each result into words with the Erlang fun
  // `show`. One entry per asked node, in order; nullopt for a node that
  // did not answer. False with *error when the probe itself failed.
  bool AskNodes(const std::vector<size_t>& nodes, const std::string& module,
                const std::string& function, const std::string& args,
                const std::string& show,
                std::vector<std::optional<std::vector<std::string>>>* out,
                std::string* error);
  std::vector<NodeRoutes> RoutesOn(const std::vector<size_t>& nodes,
                                   const std::string& domain);
  std::vector<size_t> AllNodes() const;

  std::chrono::milliseconds start_timeout_{0};
  // The cluster's own folder: the probe's home (the cookie), the epmd's
  // and the probe's logs.
  std::string folder_;
  ErlangSite site_;
  // Declared before the nodes, so that they are killed before it.
  Epmd epmd_;
  std::vector<std::unique_ptr<EjabberdServer>> servers_;
};

}  // namespace pztest

#endif  // PZQUEUE_TESTING_EJABBERD_CLUSTER_H_
