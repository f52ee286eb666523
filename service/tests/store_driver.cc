// A small service without a network, for the crash tests: reads one input
// per line from stdin, runs it through the queue logic, commits the
// changes to the store, then "sends" the stanzas by writing one line each
// to stdout (flushed at once).
//
//   pzservice_store_driver DATABASE [--die-after-commit N]
//
// Input lines: "request FROM CHANNEL ID", "cancel FROM CHANNEL ID",
// "ack FROM CLIENT ID", "tick". Input n runs at the time n seconds after
// a fixed start. With --die-after-commit N the process kills itself with
// SIGKILL right after the Nth commit, before that input's stanzas go out.
// Output lines: "answer ID result" or "answer ID error CONDITION" for the
// replies; "push TO ..." for everything else.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "service/logic/queue_logic.h"
#include "service/store/store.h"

namespace {

constexpr pzservice::Millis kStart = 1714566896000;

pzservice::LogicSettings Settings() {
  pzservice::LogicSettings settings;
  settings.component_jid = "queue.example.com";
  settings.channels["support"].agents = {"alice@example.com"};
  settings.channels["support"].max_waiting = 1000000;
  settings.rate_per_second = 1e9;
  settings.rate_burst = 1e9;
  return settings;
}

pzservice::InboundIq Iq(const std::string& from, const std::string& type,
                        const std::string& act, const std::string& key,
                        const std::string& value, const std::string& id) {
  pzservice::InboundIq iq;
  iq.from = from;
  iq.to = "queue.example.com";
  iq.type = type;
  iq.id = id;
  pzservice::Element pz;
  pz.name = "pz";
  pz.ns = pzservice::kQueueNs;
  pz.attributes = {{"act", act}, {key, value}};
  iq.payload = pz;
  return iq;
}

void Send(const pzservice::Output& out) {
  for (const pzservice::Element& stanza : out.stanzas) {
    const std::string* type = stanza.Attribute("type");
    const std::string* id = stanza.Attribute("id");
    const std::string* to = stanza.Attribute("to");
    if (*type == "result") {
      std::printf("answer %s result\n", id->c_str());
    } else if (*type == "error") {
      std::printf("answer %s error %s\n", id->c_str(),
                  stanza.children.at(0).children.at(0).name.c_str());
    } else {
      std::printf("push %s\n", to->c_str());
    }
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: %s DATABASE [--die-after-commit N]\n",
                 argv[0]);
    return 2;
  }
  long die_after = argc == 4 ? std::atol(argv[3]) : -1;
  std::string error;
  auto store = pzservice::Store::Open(argv[1], &error);
  if (store == nullptr) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  pzservice::PersistedState state;
  if (!store->Load(&state, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  pzservice::QueueLogic logic(Settings());
  long commits = 0;
  // False when the commit failed (the error is on stderr).
  auto commit_and_send = [&](const pzservice::Output& out) {
    if (!store->Commit(out.changes, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return false;
    }
    if (!out.changes.empty() && ++commits == die_after) raise(SIGKILL);
    Send(out);
    return true;
  };
  if (!commit_and_send(logic.Load(state, kStart))) return 1;
  std::string line;
  long n = 0;
  while (std::getline(std::cin, line)) {
    ++n;
    pzservice::Millis now = kStart + n * 1000;
    std::istringstream words(line);
    std::string op, from, arg, id;
    words >> op >> from >> arg >> id;
    bool committed = true;
    if (op == "request") {
      committed = commit_and_send(
          logic.HandleIq(Iq(from, "get", "request", "channel", arg, id), now));
    } else if (op == "cancel") {
      committed = commit_and_send(
          logic.HandleIq(Iq(from, "set", "cancel", "channel", arg, id), now));
    } else if (op == "ack") {
      committed = commit_and_send(
          logic.HandleIq(Iq(from, "set", "ack", "client", arg, id), now));
    } else if (op == "tick") {
      committed = commit_and_send(logic.Tick(now));
    }
    if (!committed) return 1;
  }
  return 0;
}
