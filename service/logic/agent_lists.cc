#include "service/logic/agent_lists.h"

#include <algorithm>

#include "service/logic/drain.h"
#include "service/logic/presence.h"
#include "service/logic/queues.h"
#include "service/logic/stanzas.h"
#include "wire/jid.h"

namespace pzservice {
namespace {

// How long the record that a departure was pushed to an agent resource is
// kept, in case the push was lost with a dying connection.
constexpr Millis kKeepDepartedMs = Millis{10} * 60 * 1000;

}  // namespace

AgentLists::AgentLists(Queues* queues, Presence* presence)
    : queues_(queues), presence_(presence) {}

template <typename Fn>
void AgentLists::ForEachAgentResource(const std::string& channel, Fn fn) const {
  for (const std::string& bare : queues_->ChannelNamed(channel).agents) {
    const Presence::Resources* resources = presence_->ResourcesOf(bare);
    if (resources == nullptr) continue;
    for (const auto& [resource, nick] : *resources) fn(resource);
  }
}

bool AgentLists::NamesJid(const std::string& resource) {
  pzwire::Jid jid;
  return pzwire::ParseJid(resource, &jid);
}

const AgentLists::Shown* AgentLists::Find(const std::string& resource,
                                          const std::string& client) const {
  auto it = shown_.find(resource);
  if (it == shown_.end()) return nullptr;
  auto row = it->second.find(client);
  return row == it->second.end() ? nullptr : &row->second;
}

ShownRow AgentLists::RowOf(const std::string& resource,
                           const std::string& client, const Shown& row) {
  return ShownRow{resource, client,    row.channel,
                  row.seq,  row.dirty, row.gone_at};
}

void AgentLists::WriteSettled(Call* call) {
  for (const auto& [resource, client] : settle_) {
    const Shown* row = Find(resource, client);
    if (row == nullptr) {
      call->Persist(ShownDelete{resource, client});
    } else {
      call->Persist(RowOf(resource, client, *row));
    }
  }
  settle_.clear();
}

// Records what a push shows `resource`. The store gets the row as dirty at
// once, and as it is from the next call on.
void AgentLists::Put(Call* call, const std::string& resource,
                     const std::string& client, const Shown& row) {
  shown_[resource][client] = row;
  Shown cautious = row;
  cautious.dirty = true;
  call->Persist(RowOf(resource, client, cautious));
  if (!row.dirty) settle_.insert({resource, client});
}

// Drops the record of a snapshot's cancel; written by the next call.
void AgentLists::Unshow(const std::string& resource,
                        const std::string& client) {
  auto it = shown_.find(resource);
  if (it == shown_.end()) return;
  if (it->second.erase(client) != 0) settle_.insert({resource, client});
  if (it->second.empty()) shown_.erase(it);
}

void AgentLists::ShowRequest(Call* call, const std::string& client,
                             const Customer& customer) {
  ForEachAgentResource(customer.channel, [&](const std::string& resource) {
    call->AddItem(resource, RequestItem(client, customer.name, customer.channel,
                                        customer.joined));
    const Shown* was = Find(resource, client);
    Shown row{customer.channel, customer.seq, false, 0};
    // Another wait of this client may still sit in that list, in its old
    // place, if a push went astray.
    row.dirty = was != nullptr && (was->dirty || was->seq != customer.seq);
    Put(call, resource, client, row);
  });
}

void AgentLists::ShowDeparture(Call* call, const std::string& client,
                               const std::string& channel, const char* act) {
  ForEachAgentResource(channel, [&](const std::string& resource) {
    ShowGone(call, resource, client, channel, act);
  });
}

void AgentLists::ShowGone(Call* call, const std::string& resource,
                          const std::string& client, const std::string& channel,
                          const char* act) {
  call->AddItem(resource, RemoveItem(act, client, channel));
  call->departures_told.emplace(resource, client);
  const Shown* was = Find(resource, client);
  Shown row = was != nullptr ? *was : Shown{channel, 0, true, 0};
  row.dirty = true;
  row.gone_at = call->now;
  Put(call, resource, client, row);
  forget_due_.insert({call->now + kKeepDepartedMs, resource, client});
}

void AgentLists::Withdraw(Call* call, const std::string& resource,
                          const std::string& channel) {
  for (const auto& [seq, client] : queues_->ChannelNamed(channel).queue) {
    ShowGone(call, resource, *client, channel, "cancel");
  }
}

// A client shown under an earlier wait (who left and came back) is
// cancelled too, so that the new request goes to the end of the list
// instead of updating the old entry in place.
void AgentLists::Snapshot(Call* call, const std::string& resource,
                          const std::string& bare) {
  const std::vector<std::string>& mine = queues_->ChannelsOf(bare);
  auto still_shown = [&](const std::string& client, const Shown& was) {
    const Customer* customer = queues_->Find(client);
    return !was.dirty && customer != nullptr && customer->seq == was.seq &&
           std::find(mine.begin(), mine.end(), customer->channel) != mine.end();
  };
  // A request for a client the list holds updates the entry in place; one
  // for a client it lacks goes to the end. So the entries kept must be a
  // prefix of each queue: behind the first client that the list lacks (or
  // holds wrongly), every entry is cancelled and sent again.
  std::vector<std::pair<std::string, std::string>> gone;
  auto shown_it = shown_.find(resource);
  if (shown_it != shown_.end()) {
    for (const auto& [client, was] : shown_it->second) {
      // A departure told in this call (a reload that drops a channel and
      // gives its agent another) is not told twice; its row stays, so that
      // a later snapshot tells it again.
      bool told = call->departures_told.count({resource, client}) != 0;
      if (!still_shown(client, was) && !told) {
        gone.emplace_back(client, was.channel);
      }
    }
    for (const std::string& channel_name : mine) {
      bool broken = false;
      for (const auto& [seq, client] :
           queues_->ChannelNamed(channel_name).queue) {
        auto was = shown_it->second.find(*client);
        bool kept =
            was != shown_it->second.end() && still_shown(*client, was->second);
        if (kept && broken) gone.emplace_back(*client, channel_name);
        if (!kept) broken = true;
      }
    }
  }
  std::sort(gone.begin(), gone.end());
  for (const auto& [client, channel] : gone) {
    call->AddItem(resource, RemoveItem("cancel", client, channel));
    Unshow(resource, client);
  }
  for (const std::string& channel_name : mine) {
    for (const auto& [seq, client] :
         queues_->ChannelNamed(channel_name).queue) {
      const Customer& customer = *queues_->Find(*client);
      call->AddItem(resource, RequestItem(*client, customer.name, channel_name,
                                          customer.joined));
      Shown row{channel_name, seq, false, 0};
      const Shown* was = Find(resource, *client);
      if (was == nullptr || !(*was == row)) Put(call, resource, *client, row);
    }
  }
}

void AgentLists::Tick(Call* call) {
  while (!forget_due_.empty() &&
         std::get<0>(*forget_due_.begin()) <= call->now) {
    auto [at, resource, client] = *forget_due_.begin();
    forget_due_.erase(forget_due_.begin());
    const Shown* row = Find(resource, client);
    if (row == nullptr || row->gone_at == 0 ||
        row->gone_at + kKeepDepartedMs > call->now) {
      continue;
    }
    auto it = shown_.find(resource);
    it->second.erase(client);
    if (it->second.empty()) shown_.erase(it);
    settle_.erase({resource, client});
    call->Persist(ShownDelete{resource, client});
  }
}

std::optional<Millis> AgentLists::NextDeadline() const {
  if (forget_due_.empty()) return std::nullopt;
  return std::get<0>(*forget_due_.begin());
}

void AgentLists::Clear() {
  shown_.clear();
  settle_.clear();
  forget_due_.clear();
}

void AgentLists::Restore(Call* call, std::vector<ShownRow>* rows) {
  // Room for each resource's rows.
  for (size_t i = 0; i < rows->size();) {
    size_t end = i;
    const std::string& resource = (*rows)[i].resource;
    while (end < rows->size() && (*rows)[end].resource == resource) ++end;
    if (NamesJid(resource)) {
      auto& list = shown_[resource];
      list.reserve(list.size() + (end - i));
    }
    i = end;
  }
  // The resource of the last row, and its list if it names a JID.
  std::string last_resource;
  bool last_is_jid = false;
  std::unordered_map<std::string, Shown>* last_list = nullptr;
  Drain(rows, [&](ShownRow&& row) {
    if (last_list == nullptr || row.resource != last_resource) {
      last_resource = row.resource;
      last_is_jid = NamesJid(row.resource);
      last_list = last_is_jid ? &shown_[row.resource] : nullptr;
    }
    if (!last_is_jid) {
      call->Persist(
          ShownDelete{std::move(row.resource), std::move(row.client)});
      return;
    }
    if (row.gone_at != 0) {
      forget_due_.insert(
          {row.gone_at + kKeepDepartedMs, row.resource, row.client});
    }
    (*last_list)[std::move(row.client)] =
        Shown{std::move(row.channel), row.seq, row.dirty, row.gone_at};
  });
}

}  // namespace pzservice
