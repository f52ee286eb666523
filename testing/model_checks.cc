/*
 * Keeps the expected state of every queue in plain maps and compares it with what each resource
 * was shown. Request, Cancel and Ack change the queues and return the expected reply; presence
 * changes set or clear a client's leave time, and a later Tick acts on it. TellCustomer records
 * what customer resources must have heard after a change, while Depart alone takes a client out of
 * the maps that describe its wait. The mismatch functions only read the model: ModelMismatches
 * walks the online resources and hands each to the agent or the customer check.
 */
#include "testing/model_checks.h"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <string_view>
#include <utility>

namespace pztest {
namespace {

// A JID without a resource comes back whole, because find then gives npos: "a@x/phone" and "a@x"
// both yield "a@x".
std::string Bare(const std::string& full) {
  return full.substr(0, full.find('/'));
}

std::string Local(const std::string& bare) {
  return bare.substr(0, bare.find('@'));
}

std::string Joined(const std::vector<std::string>& list) {
  std::string text = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i != 0) text += ", ";
    text += list[i];
  }
  return text + "]";
}

// The pieces, joined.
std::string Cat(std::initializer_list<std::string_view> pieces) {
  std::string text;
  for (std::string_view piece : pieces) text += piece;
  return text;
}

// The N of "position N of M ...", or 0 when `msg` is not such a text.
size_t ShownPosition(const std::string& msg) {
  const std::string prefix = "position ";
  if (msg.compare(0, prefix.size(), prefix) != 0) return 0;
  // strtoul stops at the first character that is no digit, so "position 3 of 7" gives 3. Text
  // without a number gives 0, which is no valid place since places start at 1.
  return static_cast<size_t>(
      std::strtoul(msg.c_str() + prefix.size(), nullptr, 10));
}

}  // namespace

bool Model::IsAgent(const std::string& bare) const {
  for (const auto& [name, channel] : settings.channels) {
    for (const std::string& agent : channel.agents) {
      if (agent == bare) return true;
    }
  }
  return false;
}

std::vector<std::string> Model::ChannelsOf(const std::string& agent) const {
  std::vector<std::string> result;
  for (const auto& [name, channel] : settings.channels) {
    for (const std::string& a : channel.agents) {
      if (a == agent) result.push_back(name);
    }
  }
  return result;
}

size_t Model::Position(const std::string& client) const {
  // The client must be waiting: at() throws for one that is not.
  const auto& queue = queues.at(channel_of.at(client));
  return static_cast<size_t>(std::find(queue.begin(), queue.end(), client) -
                             queue.begin()) +
         1;
}

void Model::TellCustomer(const std::string& bare, const std::string& also,
                         const std::string& act) {
  // `also` is the resource that made the request. It gets the answer even when it has not
  // announced itself and is therefore not in `online`.
  if (!also.empty()) status[also] = act;
  auto it = online.find(bare);
  if (it == online.end()) return;
  for (const auto& [full, nick] : it->second) status[full] = act;
}

// Requires a waiting client, and leaves `status` to the caller. `client` must not refer to an
// element of the queue or a key of these maps, because the first erase would invalidate it before
// the later ones use it; callers pass copies.
void Model::Depart(const std::string& client) {
  auto& queue = queues[channel_of.at(client)];
  queue.erase(std::find(queue.begin(), queue.end(), client));
  channel_of.erase(client);
  name_of.erase(client);
  joined.erase(client);
  leave_at.erase(client);
}

// Takes the resource's own nick, else the first nick set on another online resource of the same
// account, in JID order, else the local part: "a@x/phone" with no nick anywhere becomes "a".
std::string Model::NameFor(const std::string& full) const {
  std::string bare = Bare(full);
  auto it = online.find(bare);
  if (it != online.end()) {
    auto own = it->second.find(full);
    if (own != it->second.end() && !own->second.empty()) return own->second;
    for (const auto& [f, nick] : it->second) {
      if (!nick.empty()) return nick;
    }
  }
  return Local(bare);
}

std::string Model::Request(const std::string& full, const std::string& channel,
                           pzservice::Millis now) {
  if (settings.channels.count(channel) == 0) return "item-not-found";
  std::string client = Bare(full);
  auto waiting = channel_of.find(client);
  // Tested before the capacity, so that a repeated request to a full channel still succeeds. The
  // client keeps its place, join time and name, and a pending leave is called off.
  if (waiting != channel_of.end() && waiting->second == channel) {
    leave_at.erase(client);
    TellCustomer(client, full, "hold");
    return "result";
  }
  // Tested before Depart, so that a client refused by a full channel keeps its place in the old
  // one. With max_waiting 2 and two clients waiting, a third gets the error and no status changes.
  if (queues[channel].size() >= settings.channels.at(channel).max_waiting) {
    return "resource-constraint";
  }
  if (waiting != channel_of.end()) Depart(client);
  queues[channel].push_back(client);
  channel_of[client] = channel;
  name_of[client] = NameFor(full);
  joined[client] = now;
  TellCustomer(client, full, "hold");
  return "result";
}

std::string Model::Cancel(const std::string& full, const std::string& channel) {
  if (settings.channels.count(channel) == 0) return "item-not-found";
  std::string client = Bare(full);
  auto waiting = channel_of.find(client);
  // Cancelling a channel other than the one the client waits in leaves its place alone, and it is
  // told "hold" again. A client that waits nowhere still gets "result", with "none" as its status.
  if (waiting != channel_of.end() && waiting->second != channel) {
    TellCustomer(client, full, "hold");
    return "result";
  }
  if (waiting != channel_of.end()) Depart(client);
  TellCustomer(client, full, "none");
  return "result";
}

std::string Model::Ack(const std::string& full, const std::string& client) {
  std::string agent = Bare(full);
  if (!IsAgent(agent)) return "forbidden";
  auto waiting = channel_of.find(client);
  if (waiting == channel_of.end()) return "item-not-found";
  std::vector<std::string> mine = ChannelsOf(agent);
  // A client waiting in a channel this agent does not serve gets the same reply as a client that
  // is not waiting at all.
  if (std::find(mine.begin(), mine.end(), waiting->second) == mine.end()) {
    return "item-not-found";
  }
  Depart(client);
  TellCustomer(client, std::string(), "ack");
  return "result";
}

void Model::Available(const std::string& full, const std::string& nick,
                      bool* newly) {
  std::string bare = Bare(full);
  *newly = online[bare].count(full) == 0;
  // Must follow the count above, which would otherwise find the resource just stored. It also
  // overwrites the nick of a resource that was online already.
  online[bare][full] = nick;
  if (channel_of.count(bare) != 0) {
    // Coming back within the grace period keeps the place. A nick renames the waiting entry, but
    // an empty one leaves the name as it was, and only a new resource is told the status.
    leave_at.erase(bare);
    if (!nick.empty()) name_of[bare] = nick;
    if (*newly) status[full] = "hold";
  } else if (*newly && !IsAgent(bare)) {
    status[full] = "none";
  } else if (*newly) {
    // An agent is told no status; one heard while it was none (before a
    // reload) is not its program's to hold.
    status.erase(full);
  }
}

void Model::Unavailable(const std::string& full, pzservice::Millis now) {
  std::string bare = Bare(full);
  auto it = online.find(bare);
  // A resource that is not online changes nothing. While another resource of the account remains,
  // the client does not start to leave.
  if (it == online.end() || it->second.erase(full) == 0) return;
  if (!it->second.empty()) return;
  online.erase(it);
  if (channel_of.count(bare) != 0 && leave_at.count(bare) == 0) {
    // With grace_ms 30000, going offline at 1000 sets the leave time to 31000.
    leave_at[bare] = now + settings.grace_ms;
  }
}

// A client leaves when its time is reached, not only once it has passed: at 31000 for a leave time
// of 31000. The clients are collected first because Depart erases from leave_at, which the loop is
// walking.
void Model::Tick(pzservice::Millis now) {
  std::vector<std::string> gone;
  for (const auto& [client, at] : leave_at) {
    if (at <= now) gone.push_back(client);
  }
  for (const std::string& client : gone) Depart(client);
}

void Model::Reconfigure(pzservice::LogicSettings next) {
  for (const auto& [channel, clients] : queues) {
    if (next.channels.count(channel) != 0) continue;
    // Iterates over a copy, since Depart erases from the queue itself. Clients of channels that
    // remain keep their places, even when the new max_waiting is below the queue's length.
    for (const std::string& client : std::vector<std::string>(clients)) {
      Depart(client);
      TellCustomer(client, std::string(), "none");
    }
  }
  settings = std::move(next);
}

// Only overwrites names and nicks the model already has; rows for unknown clients or resources are
// skipped, so nobody is added or removed.
void Model::Adopt(const pzservice::PersistedState& state) {
  for (const pzservice::WaitingRow& row : state.waiting) {
    if (name_of.count(row.client) != 0) name_of[row.client] = row.name;
  }
  for (const pzservice::ResourceRow& row : state.resources) {
    auto it = online.find(Bare(row.jid));
    if (it == online.end()) continue;
    auto resource = it->second.find(row.jid);
    if (resource != it->second.end()) resource->second = row.nick;
  }
}

void Model::Restarted() {
  for (const auto& [bare, resources] : online) {
    if (IsAgent(bare)) continue;
    for (const auto& [full, nick] : resources) {
      status[full] = channel_of.count(bare) != 0 ? "hold" : "none";
    }
  }
}

std::string ReplyOf(const pzservice::Output& out, const std::string& id) {
  for (const pzwire::Stanza& stanza : out.stanzas) {
    const std::string* stanza_id = stanza.FindAttribute("id");
    if (stanza_id == nullptr || *stanza_id != id) continue;
    const std::string& type = *stanza.FindAttribute("type");
    if (type == "result") return "result";
    // The condition is the name of the first element inside the stanza's first child, such as
    // "item-not-found".
    if (type == "error") return stanza.children().at(0).children().at(0).name();
  }
  return "(no reply)";
}

std::vector<std::string> AgentMismatches(const Model& model,
                                         const std::string& bare,
                                         const std::string& full,
                                         const PluginView& view, bool settled) {
  std::vector<std::string> failures;
  size_t expected_total = 0;
  for (const std::string& channel : model.ChannelsOf(bare)) {
    auto queue = model.queues.find(channel);
    const std::vector<std::string> expected = queue != model.queues.end()
                                                  ? queue->second
                                                  : std::vector<std::string>();
    std::vector<std::string> seen;
    // Filtering by group compares the order within one channel and ignores how the view
    // interleaves channels. Clients the model does not know pass the time check and show up in the
    // list comparison below.
    for (const PluginView::Entry& entry : view.list) {
      if (entry.group != channel) continue;
      seen.push_back(entry.client);
      auto name = model.name_of.find(entry.client);
      const std::string expected_name =
          name != model.name_of.end() ? name->second : std::string();
      if (settled && entry.name != expected_name) {
        failures.push_back(
            Cat({full, " entry ", entry.client, ": name '", entry.name,
                 "', expected '", expected_name, "'"}));
      }
      auto joined = model.joined.find(entry.client);
      if (joined != model.joined.end() &&
          entry.time != pzservice::FormatUtc(joined->second)) {
        failures.push_back(
            Cat({full, " entry ", entry.client, ": time ", entry.time,
                 ", expected ", pzservice::FormatUtc(joined->second)}));
      }
    }
    if (seen != expected) {
      failures.push_back(Cat({full, " channel ", channel, ": list ",
                              Joined(seen), ", expected ", Joined(expected)}));
    }
    expected_total += expected.size();
  }
  // The loop above looks only at the agent's own channels. If those hold 2 and 1 clients and all
  // match, a view of 4 entries has one from elsewhere.
  if (view.list.size() != expected_total) {
    failures.push_back(Cat(
        {full,
         " holds entries of other channels: ", std::to_string(view.list.size()),
         " entries, expected ", std::to_string(expected_total)}));
  }
  return failures;
}

std::vector<std::string> CustomerMismatches(const Model& model,
                                            const std::string& bare,
                                            const std::string& full,
                                            const PluginView& view,
                                            bool exact_positions) {
  std::vector<std::string> failures;
  auto expected = model.status.find(full);
  if (expected == model.status.end()) return failures;
  if (view.last_act != expected->second) {
    failures.push_back(Cat({full, ": status '", view.last_act, "', expected '",
                            expected->second, "'"}));
  }
  if (model.channel_of.count(bare) == 0 || view.last_act != "hold") {
    return failures;
  }
  size_t shown = ShownPosition(view.last_msg);
  size_t position = model.Position(bare);
  // Places only shrink while a client waits, so a number not yet updated may be too high but not
  // too low. At place 3, a shown 5 passes unless positions must be exact, while a shown 2 or an
  // unreadable text (0) fails either way.
  if (exact_positions ? shown != position : shown < position) {
    failures.push_back(Cat({full, ": '", view.last_msg, "' for place ",
                            std::to_string(position)}));
  }
  return failures;
}

std::vector<std::string> ModelMismatches(
    const Model& model, const std::map<std::string, PluginView>& views,
    bool exact_positions, const std::set<std::string>& silent) {
  std::vector<std::string> failures;
  const PluginView nothing;
  for (const auto& [bare, resources] : model.online) {
    for (const auto& [full, nick] : resources) {
      if (silent.count(full) != 0) continue;
      auto it = views.find(full);
      const PluginView& view = it != views.end() ? it->second : nothing;
      // exact_positions doubles as `settled` for agents, since names and positions both lag until
      // the coalesced updates are sent.
      std::vector<std::string> more =
          model.IsAgent(bare)
              ? AgentMismatches(model, bare, full, view, exact_positions)
              : CustomerMismatches(model, bare, full, view, exact_positions);
      failures.insert(failures.end(), more.begin(), more.end());
    }
  }
  return failures;
}

}  // namespace pztest
