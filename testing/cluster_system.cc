/*
 * Builds a test system of one PostgreSQL server, an ejabberd cluster and several service instances
 * that share the database, each attached to its own cluster node. ClusterSystem::Start brings up
 * the servers and writes the files, but launches no service; the test does that per instance with
 * StartService, and adds hosts with StartHost. Everything lives in one temporary folder, whose
 * config and password files the later calls read again. Teardown runs in the opposite direction,
 * from the services down to the folder.
 */
#include "testing/cluster_system.h"

#include <chrono>
#include <string>
#include <thread>

namespace pztest {

std::unique_ptr<ClusterSystem> ClusterSystem::Start(
    const ClusterOptions& options, std::string* error) {
  if (!EjabberdCluster::Available() || !PostgresServer::Available()) {
    *error = "ejabberd or PostgreSQL 15 is not installed";
    return nullptr;
  }
  // Each early return below destroys this partly built object, so the destructor has to cope with
  // servers that are still null and an empty service list.
  std::unique_ptr<ClusterSystem> system(new ClusterSystem);
  system->options_ = options;
  system->folder_ = MakeTempFolder("pzcluster-");
  if (system->folder_.empty()) {
    *error = "cannot make a temporary folder";
    return nullptr;
  }
  ServerOptions servers;
  // The account and the file must hold the same password: user "alice" gets "pw-alice" in both,
  // with a newline added in the file.
  for (const std::string& user : options.users) {
    servers.accounts.push_back({user, "pw-" + user});
    const std::string file = system->password_file(user);
    if (!WriteTextFile(file, "pw-" + user + "\n")) {
      *error = "cannot write " + file;
      return nullptr;
    }
  }
  system->domain_ = servers.domain;
  system->component_ = servers.components.at(0);
  system->postgres_ = PostgresServer::Start({}, error);
  if (system->postgres_ == nullptr) return nullptr;
  system->cluster_ = EjabberdCluster::Start(servers, error);
  if (system->cluster_ == nullptr) return nullptr;

  // One secret file serves all instances; its content is taken from node 0.
  const std::string secret_file = system->folder_ + "/component.secret";
  WriteTextFile(secret_file,
                system->cluster_->server(0).component_secret() + "\n");
  for (size_t i = 0; i < kInstances; ++i) {
    // The caller's settings come first, so the keys assigned below replace any of the same name.
    Json config = options.service_settings;
    config["component"] = {
        {"jid", system->component_},
        {"host", system->cluster_->server(i).host()},
        {"port", system->cluster_->component_port(i, system->component_)},
        {"secret_file", secret_file}};
    config["database"] = system->postgres_->uri();
    config["database_password_file"] = system->postgres_->password_file();
    config["channels"] = ChannelsConfig(options.channels, system->domain_);
    const std::string file =
        system->folder_ + "/service." + std::to_string(i) + ".json";
    if (!WriteTextFile(file, config.dump(2))) {
      *error = "cannot write " + file;
      return nullptr;
    }
    // Both lists grow together, so index i names the same instance in config_files_ and services_;
    // StartService relies on this.
    system->config_files_.push_back(file);
    system->services_.push_back(std::make_unique<ServiceProgram>());
  }
  return system;
}

ClusterSystem::~ClusterSystem() {
  // Services go first because they are clients of both servers; the folder goes last, once nothing
  // started here still uses its files.
  for (auto& service : services_) service->process().Kill();
  cluster_.reset();
  postgres_.reset();
  if (!keep_folder_ && !folder_.empty()) RemoveFolder(folder_);
}

bool ClusterSystem::StartService(size_t i, std::string* error) {
  ServiceProgram& program = *services_.at(i);
  const std::string log = folder_ + "/service." + std::to_string(i) + ".log";
  // The log length before the launch. Only text after it is searched, so a "took the lease" line
  // from an earlier run of this instance does not count as this start's success.
  const size_t from = program.Log().size();
  if (!program.Start({options_.programs.service, "--config", config_files_[i]},
                     {}, log, error)) {
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + kEventWait;
  // Ready means the log shows either role, leader or standby. The wait ends early if the process
  // exits; on a timeout it is left running, and the destructor kills it.
  for (;;) {
    const std::string text = program.Log().substr(from);
    if (text.find("took the lease") != std::string::npos ||
        text.find("standing by") != std::string::npos) {
      return true;
    }
    if (!program.process().running() ||
        std::chrono::steady_clock::now() >= deadline) {
      *error = "service " + std::to_string(i) +
               " neither took the lease nor stood by: " + text;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// `options.user` should be one of the users given to Start, since only those have an account and a
// password file.
std::unique_ptr<HostProgram> ClusterSystem::StartHost(
    size_t node, const HostProgram::Options& options, std::string* error) {
  EjabberdServer& server = cluster_->server(node);
  HostServer where{server.host(), server.c2s_port(), server.ca_file(), domain_,
                   component_};
  // The counter keeps file names apart when one user has several hosts: the first start for
  // "alice" uses "host.1.alice", the next "host.2.alice". It advances even if the start fails.
  const std::string base = folder_ + "/host." +
                           std::to_string(++hosts_started_) + "." +
                           options.user;
  return HostProgram::Start(options_.programs.host, where, options,
                            password_file(options.user), base, error);
}

// Instance 0's config is enough whichever instance holds the lease, because all configs name the
// same database.
bool ClusterSystem::PrintQueues(std::vector<ListEntry>* entries,
                                std::string* error) {
  return PrintQueuesOf(options_.programs.service, config_files_.at(0),
                       folder_ + "/print-queues.out", entries, error);
}

bool ClusterSystem::Converges(HostProgram& host, const std::string& user,
                              std::string* why) {
  // The queue listing is passed as a callback rather than a finished list, so ListConverges can
  // fetch a fresh one when it needs it.
  return ListConverges(
      host, user, AgentChannels(options_.channels, user),
      [this](std::vector<ListEntry>* entries, std::string* error) {
        return PrintQueues(entries, error);
      },
      why);
}

}  // namespace pztest
