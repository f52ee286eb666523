/*
 * Builds a two-node Mnesia cluster and questions it from outside. Start makes the cookie and the
 * epmd that both nodes share, starts the nodes in order, joins the second to the first and waits
 * until they see each other. Questions about routes and running nodes go through AskNodes, which
 * runs a short-lived erl and parses the marked lines it prints into one optional word list per
 * asked node. The polling waits repeat such questions until the wanted state or a deadline.
 */
#include "testing/ejabberd_cluster.h"

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

namespace pztest {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a node has to answer the probe.
constexpr milliseconds kAnswerTimeout{2000};
// How long the probe's erl may take in all: its start on a busy machine
// and kAnswerTimeout.
constexpr milliseconds kProbeTimeout{20000};
constexpr milliseconds kPollPause{100};

// The probe's lines start with this, so that nothing else erl prints is
// taken for an answer.
constexpr char kAnswerMark[] = "pzprobe ";

// A quoted Erlang atom of a node name that NewNodeName made.
std::string NodeAtom(const std::string& node) { return "'" + node + "'"; }

}  // namespace

std::unique_ptr<EjabberdCluster> EjabberdCluster::Start(
    const ServerOptions& options, std::string* error) {
  if (!Available()) {
    *error = "erl, epmd, ejabberd or openssl is not installed";
    return nullptr;
  }
  if (!options.include_file.empty()) {
    // Its listeners' ports would be the same on both nodes.
    *error = "a cluster's nodes take no include_file";
    return nullptr;
  }
  // From here on an early return destroys a half-built cluster, so the destructor also runs with
  // no server or just one in servers_.
  std::unique_ptr<EjabberdCluster> cluster(new EjabberdCluster());
  cluster->start_timeout_ = options.start_timeout;
  cluster->folder_ = MakeTempFolder("pzqueue-cluster-");
  if (cluster->folder_.empty()) {
    *error = "cannot make a temp folder";
    return nullptr;
  }
  const std::string cookie = LowercaseToken(32);
  cluster->site_.home = cluster->folder_;
  cluster->site_.net_ticktime_seconds = kNetTicktimeSeconds;
  if (!WriteErlangHome(cluster->folder_, cookie, error) ||
      !cluster->epmd_.StartOnFreePort(cluster->folder_ + "/epmd.log",
                                      options.start_timeout, error)) {
    return nullptr;
  }
  cluster->site_.epmd_port = cluster->epmd_.port();

  // A copy, so that a random secret is picked once, before the loop, and both nodes get the same
  // one; the loop also clears its accounts.
  ServerOptions node_server_options = options;
  if (node_server_options.component_secret.empty()) {
    node_server_options.component_secret = RandomToken(24);
  }
  // Sized by kNodes: raising kNodes without adding a prefix here would leave a null pointer for
  // the new node.
  static const char* const kNamePrefixes[kNodes] = {"pza", "pzb"};
  for (size_t i = 0; i < kNodes; ++i) {
    EjabberdNodeOptions node_options;
    node_options.name_prefix = kNamePrefixes[i];
    node_options.epmd_port = cluster->epmd_.port();
    node_options.cookie = cookie;
    node_options.net_ticktime_seconds = kNetTicktimeSeconds;
    // Mnesia shares them once the nodes are joined.
    if (i > 0) node_server_options.accounts.clear();
    std::unique_ptr<EjabberdServer> server =
        EjabberdServer::StartNode(node_server_options, node_options, error);
    if (!server) return nullptr;
    cluster->servers_.push_back(std::move(server));
  }
  if (!cluster->Join(error) ||
      !cluster->WaitClustered(options.start_timeout, error)) {
    return nullptr;
  }
  return cluster;
}

EjabberdCluster::~EjabberdCluster() {
  // Clearing servers_ runs the destructors that kill the nodes. They go before the epmd they are
  // registered with, and the folder with epmd's log goes last.
  servers_.clear();
  epmd_.Kill();
  RemoveFolder(folder_);
}

uint16_t EjabberdCluster::component_port(size_t i,
                                         const std::string& component) const {
  const EjabberdServer& server = *servers_.at(i);
  return component.empty() ? server.component_port()
                           : server.component_port(component);
}

bool EjabberdCluster::Join(std::string* error) {
  // Every node after the first joins the first: ejabberd stops there,
  // takes the first node's schema and tables, and starts again.
  const std::string log = folder_ + "/join.log";
  for (size_t i = 1; i < servers_.size(); ++i) {
    const std::string timeout = std::to_string(start_timeout_.count());
    // The call runs on node i, which is told to join node 0. Whatever is not ok, a {badrpc,
    // Reason} included, is printed to the log and becomes exit status 1.
    const std::string eval =
        "R = rpc:call(" + NodeAtom(node(i)) +
        ", ejabberd_admin, join_cluster, [list_to_binary(\"" + node(0) +
        "\")], " + timeout +
        "),"
        "io:format(\"join: ~p~n\", [R]),"
        "halt(case R of ok -> 0; _ -> 1 end).";
    // The outer bound is longer than the rpc's own by kProbeTimeout, which leaves room for erl to
    // start and for a timed-out rpc to report itself in the log.
    const int status =
        RunHiddenErl(site_, eval, log, start_timeout_ + kProbeTimeout, error);
    if (status == -1) return false;
    if (status != 0) {
      *error = node(i) + " did not join " + node(0) + "; see " + log + " and " +
               servers_[i]->log_path();
      return false;
    }
  }
  return true;
}

// The running nodes are listed once, on entry. With one node killed, the other is required to
// serve and to see just itself, so Restart works on one node while the other is down. The deadline
// is shared by the wait for the ports and the wait for Mnesia.
bool EjabberdCluster::WaitClustered(milliseconds timeout, std::string* error) {
  const Clock::time_point deadline = Clock::now() + timeout;
  std::vector<std::string> running;
  for (const auto& server : servers_) {
    if (server->running()) running.push_back(server->node());
  }
  for (const auto& server : servers_) {
    if (server->running() && !server->WaitServing(deadline)) {
      *error = server->node() +
               " does not serve on its ports; its log ends with:\n" +
               server->LogTail();
      return false;
    }
  }
  std::string seen = "no answer";
  while (true) {
    const std::vector<std::optional<std::vector<std::string>>> views =
        RunningDbNodes();
    bool all = true;
    std::ostringstream described;
    for (size_t i = 0; i < views.size(); ++i) {
      // A killed node is asked too, but its missing answer does not hold up the others.
      if (!servers_[i]->running()) continue;
      described << node(i) << " sees";
      if (!views[i]) {
        all = false;
        described << " nothing; ";
        continue;
      }
      for (const std::string& seen_node : *views[i]) {
        described << " " << seen_node;
      }
      described << "; ";
      for (const std::string& wanted : running) {
        // Membership is tested, not equality, so order and extra nodes do not matter. If a and b
        // run and a sees {b, a} while b sees {b}, a passes, b lacks a, and the loop probes again.
        all = all && std::find(views[i]->begin(), views[i]->end(), wanted) !=
                         views[i]->end();
      }
    }
    seen = described.str();
    if (all) return true;
    // Tested after the probe, so even a zero timeout gets one full look; in return the wait can
    // outlast its timeout by the length of a probe.
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(kPollPause);
  }
  *error = "the nodes did not all see each other in Mnesia: " + seen;
  return false;
}

bool EjabberdCluster::Signal(size_t i, int signal) {
  EjabberdServer& server = *servers_.at(i);
  // The running check comes first, so that a node that has ended gives false and its old pid is
  // not signalled.
  return server.running() && kill(server.pid(), signal) == 0;
}

bool EjabberdCluster::Stop(size_t i) { return Signal(i, SIGSTOP); }

bool EjabberdCluster::Cont(size_t i) { return Signal(i, SIGCONT); }

bool EjabberdCluster::Restart(size_t i, std::string* error) {
  // StartAgain comes first, so that WaitClustered finds this node running and counts it among
  // those to be seen. The wait gets a full start_timeout_ of its own.
  return servers_.at(i)->StartAgain(error) &&
         WaitClustered(start_timeout_, error);
}

std::vector<size_t> EjabberdCluster::AllNodes() const {
  std::vector<size_t> nodes;
  for (size_t i = 0; i < servers_.size(); ++i) nodes.push_back(i);
  return nodes;
}

// Turns each route record for the domain into the name of the node its process lives on. The
// record's tag counts as element 1, so element(4, R) is Pid. When the probe itself fails, the
// error text is dropped and each entry keeps answered = false, so the result still has one entry
// per asked node.
std::vector<NodeRoutes> EjabberdCluster::RoutesOn(
    const std::vector<size_t>& nodes, const std::string& domain) {
  std::vector<std::optional<std::vector<std::string>>> answers;
  std::string error;
  // The record is {route, Domain, ServerHost, Pid, LocalHint}.
  const bool asked =
      AskNodes(nodes, "mnesia", "dirty_read",
               "[route, list_to_binary(" + ErlangBytes(domain) + ")]",
               "fun(Routes) -> [case element(4, R) of"
               "  P when is_pid(P) -> atom_to_list(node(P)); _ -> \"none\" end"
               "  || R <- Routes] end",
               &answers, &error);
  std::vector<NodeRoutes> routes(nodes.size());
  if (!asked) return routes;
  for (size_t i = 0; i < routes.size(); ++i) {
    if (!answers[i]) continue;
    routes[i].answered = true;
    routes[i].owners = *answers[i];
  }
  return routes;
}

std::vector<NodeRoutes> EjabberdCluster::Routes(const std::string& domain) {
  return RoutesOn(AllNodes(), domain);
}

NodeRoutes EjabberdCluster::Routes(size_t i, const std::string& domain) {
  // front() is valid even after a failed probe, because RoutesOn sizes its result by the nodes
  // asked, here one.
  return RoutesOn({i}, domain).front();
}

namespace {

// Keeps "no routes" apart from "no answer": a node that answered with an empty list counts 0, a
// silent one kNoAnswer (-1).
int CountOf(const NodeRoutes& routes) {
  return routes.answered ? static_cast<int>(routes.owners.size())
                         : EjabberdCluster::kNoAnswer;
}

}  // namespace

std::vector<int> EjabberdCluster::RouteCount(const std::string& domain) {
  std::vector<int> counts;
  for (const NodeRoutes& routes : Routes(domain)) {
    counts.push_back(CountOf(routes));
  }
  return counts;
}

int EjabberdCluster::RouteCount(size_t i, const std::string& domain) {
  return CountOf(Routes(i, domain));
}

// The count must match exactly: waiting for 1 goes on while the node holds 2. Each round starts a
// new erl, so rounds are further apart than kPollPause, and the last one may end after the
// deadline.
bool EjabberdCluster::WaitForRouteCount(size_t i, const std::string& domain,
                                        int count, milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (true) {
    if (RouteCount(i, domain) == count) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollPause);
  }
}

std::vector<std::optional<std::vector<std::string>>>
EjabberdCluster::RunningDbNodes() {
  std::vector<std::optional<std::vector<std::string>>> views;
  std::string error;
  if (!AskNodes(AllNodes(), "mnesia", "system_info", "[running_db_nodes]",
                "fun(Nodes) -> [atom_to_list(N) || N <- Nodes] end", &views,
                &error)) {
    // Replaces whatever a failed probe left in views, so that WaitClustered can index views and
    // servers_ alike.
    views.assign(servers_.size(), std::nullopt);
  }
  return views;
}

// One erl asks the nodes through erpc:multicall, whose results come in the order of the nodes
// given. Each result is printed as one line: "pzprobe ok a b" becomes {"a", "b"}, and "pzprobe
// none error" becomes nullopt. The space is printed before each word, so an empty result is a bare
// "ok" and parses as an empty list, not as a missing answer. Words are split at whitespace, so
// show must not return strings that contain it.
bool EjabberdCluster::AskNodes(
    const std::vector<size_t>& asked, const std::string& module,
    const std::string& function, const std::string& args,
    const std::string& show,
    std::vector<std::optional<std::vector<std::string>>>* out,
    std::string* error) {
  std::string nodes;
  for (size_t i : asked) {
    nodes += (nodes.empty() ? "" : ",") + NodeAtom(node(i));
  }
  const std::string eval = "Show = " + show +
                           ","
                           "Results = erpc:multicall([" +
                           nodes + "], " + module + ", " + function + ", " +
                           args + ", " +
                           std::to_string(kAnswerTimeout.count()) +
                           "),"
                           "lists:foreach(fun"
                           "  ({ok, Value}) -> io:format(\"" +
                           kAnswerMark +
                           "ok~ts~n\", [[[$\\s | W] || W <- Show(Value)]]);"
                           "  ({Class, _}) -> io:format(\"" +
                           kAnswerMark +
                           "none ~p~n\", [Class])"
                           "  end, Results),"
                           "halt(0).";
  const std::string log = folder_ + "/probe.log";
  std::error_code ignored;
  // Lines left by an earlier probe must not be read as answers to this one. The first probe has no
  // file to remove, hence the ignored error.
  std::filesystem::remove(log, ignored);
  const int status = RunHiddenErl(site_, eval, log, kProbeTimeout, error);
  if (status == -1) return false;
  if (status != 0) {
    *error = "the probe failed; see " + log;
    return false;
  }
  out->clear();
  std::istringstream lines(ReadFileFrom(log));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(kAnswerMark, 0) != 0) continue;
    // sizeof counts the terminating null, so the mark is 9 - 1 = 8 characters long and the rest
    // starts at the verdict.
    std::istringstream words(line.substr(sizeof(kAnswerMark) - 1));
    std::string verdict;
    words >> verdict;
    if (verdict != "ok") {
      out->push_back(std::nullopt);
      continue;
    }
    std::vector<std::string> answer;
    for (std::string word; words >> word;) answer.push_back(word);
    out->push_back(std::move(answer));
  }
  // Answers belong to nodes by position alone, so with a line missing the later answers could be
  // credited to the wrong node.
  if (out->size() != asked.size()) {
    *error = "the probe gave no answer for every node; see " + log;
    return false;
  }
  return true;
}

}  // namespace pztest
