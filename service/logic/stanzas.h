// The stanzas the service sends: replies, status texts, item pushes split
// to fit max_stanza_bytes, and pings. Every outbound <iq> is built here.
//
// Thread safety: as QueueLogic (one thread owns it).
#ifndef PZQUEUE_SERVICE_LOGIC_STANZAS_H_
#define PZQUEUE_SERVICE_LOGIC_STANZAS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/logic/call.h"
#include "service/logic/inbound.h"
#include "service/logic/queue_logic.h"
#include "wire/stanza.h"

namespace pzservice {

// <pz act="none" msg="not waiting"/>
pzwire::Stanza NonePz();
// <pz act="hold" msg="position P of N[, about M min]"/>; `minutes` absent
// when the channel gives no estimate yet.
pzwire::Stanza HoldPz(size_t position, size_t of,
                      std::optional<int64_t> minutes);
// <pz act="ack" .../>: `client` was accepted by `agent`.
pzwire::Stanza AckPz(const std::string& agent, const std::string& client);
// An agent list's entry for a waiting client.
pzwire::Stanza RequestItem(const std::string& client, const std::string& name,
                           const std::string& channel, Millis joined);
// An agent list's removal: `act` is "cancel" or "acked".
pzwire::Stanza RemoveItem(const char* act, const std::string& client,
                          const std::string& channel);
// The disco#info <query> result.
pzwire::Stanza DiscoInfo();

// Writes stanzas into a Call, with this run's push ids.
class Outbox {
 public:
  explicit Outbox(const LogicSettings& settings);
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // True when `id` may be one of this run's pushes.
  bool IsOurId(std::string_view id) const;

  // A result to `iq`, with `payload` as its child when there is one.
  void Reply(Call* call, const InboundIq& iq,
             std::optional<pzwire::Stanza> payload) const;
  void ReplyError(Call* call, const InboundIq& iq, const char* type,
                  const char* condition) const;
  // A status push of `pz` to one resource.
  void Push(Call* call, const std::string& to, const pzwire::Stanza& pz);
  // An XEP-0199 ping to `to`; returns its id.
  std::string Ping(Call* call, const std::string& to);
  // Sends the call's queued item pushes (Call::AddItem), each resource's
  // in as few <iq> as keep every stanza's pzwire::SerializedSizeBound
  // within max_stanza_bytes (an item too large alone goes in a stanza of its
  // own).
  void FlushItems(Call* call);

 private:
  std::string NextId();
  static pzwire::Stanza Iq(std::string_view type, std::string_view from,
                           std::string_view to, std::string id);

  const std::string component_jid_;
  const std::string id_prefix_;
  const size_t max_stanza_bytes_;
  uint64_t next_id_ = 0;
};

}  // namespace pzservice

#endif  // PZQUEUE_SERVICE_LOGIC_STANZAS_H_
