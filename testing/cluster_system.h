// The service beyond one machine, on loopback, for the failover tests and
// scripts/run-cluster.sh: a two-node ejabberd cluster (EjabberdCluster),
// one PostgreSQL (PostgresServer), and one pzqueue-service per node, each
// connected to its own node only and sharing the database; host programs
// log in to either node.
//
//   auto system = pztest::ClusterSystem::Start(options, &error);
//   system->StartService(0, &error);     // takes the lease
//   system->StartService(1, &error);     // stands by
//   auto alice = system->StartHost(1, {.user = "alice"}, &error);
//   system->service(0).process().Kill();
//   system->service(1).WaitForLog("took the lease");
//
// Every wait is bounded, and the destructor stops every process by pid.
// Start everything from one thread that outlives it (see ChildProcess).
//
// Thread safety: one thread, the caller's.
#ifndef PZQUEUE_TESTING_CLUSTER_SYSTEM_H_
#define PZQUEUE_TESTING_CLUSTER_SYSTEM_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testing/ejabberd_cluster.h"
#include "testing/live_system.h"
#include "testing/postgres_server.h"
#include "testing/service_program.h"

namespace pztest {

struct ClusterOptions {
  Programs programs;
  // Accounts, each with the password "pw-" + user.
  std::vector<std::string> users;
  std::vector<ChannelConfig> channels;
  // Settings of the services beyond the component, the database and the
  // channels ("lease_seconds", "liveness_seconds", ...).
  Json service_settings = Json::object();
};

class ClusterSystem {
 public:
  static constexpr size_t kInstances = EjabberdCluster::kNodes;

  // The cluster, the database and the accounts, in a fresh folder; no
  // service runs yet.
  static std::unique_ptr<ClusterSystem> Start(const ClusterOptions& options,
                                              std::string* error);
  // Stops the services, then the servers; removes the folder unless
  // KeepFolder was called.
  ~ClusterSystem();

  void KeepFolder() { keep_folder_ = true; }
  const std::string& folder() const { return folder_; }
  EjabberdCluster& cluster() { return *cluster_; }
  PostgresServer& postgres() { return *postgres_; }
  const std::string& domain() const { return domain_; }
  const std::string& component() const { return component_; }
  std::string Jid(const std::string& user) const {
    return user + "@" + domain_;
  }
  // The file holding `user`'s password, "pw-" + user.
  std::string password_file(const std::string& user) const {
    return folder_ + "/" + user + ".password";
  }

  // Starts (or starts again) service i, connected to node i, its log in
  // service.i.log; returns once it says whether it took the lease or
  // stands by. False with *error.
  bool StartService(size_t i, std::string* error);
  ServiceProgram& service(size_t i) { return *services_.at(i); }
  const std::string& config_file(size_t i) const { return config_files_.at(i); }

  // A host program logged in to node `node`.
  std::unique_ptr<HostProgram> StartHost(size_t node,
                                         const HostProgram::Options& options,
                                         std::string* error);

  // --print-queues of the shared database.
  bool PrintQueues(std::vector<ListEntry>* entries, std::string* error);
  // Waits until `host`'s list equals the queues of its user's channels.
  bool Converges(HostProgram& host, const std::string& user, std::string* why);

 private:
  ClusterSystem() = default;

  ClusterOptions options_;
  std::string folder_;
  std::string domain_;
  std::string component_;
  bool keep_folder_ = false;
  int hosts_started_ = 0;
  std::unique_ptr<EjabberdCluster> cluster_;
  std::unique_ptr<PostgresServer> postgres_;
  std::vector<std::string> config_files_;
  std::vector<std::unique_ptr<ServiceProgram>> services_;
};

}  // namespace pztest

#endif  // PZQUEUE_TESTING_CLUSTER_SYSTEM_H_
