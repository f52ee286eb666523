// The live WireHub: WireHub's traffic carried by a real XMPP client
// connection instead of the in-process stand-in. The plug-in sees the same
// WireHub and PZCommon as ever.
//
// Once made, a LiveWireHub is WireHub's transport (host/wirehub/
// wirehub_transport.h):
// - Inbound: an IQ of type "get" or "set" addressed to us goes to the
//   registered listeners with event code 25 and the stanza's XML, which
//   declares xmlns="jabber:client" on the iq, on the connection's loop
//   thread (the delivery thread), when it comes from the queue service in
//   use, our own account (bare, or any of its resources) or our server's
//   bare domain. The IQ is answered "result" when the last listener
//   returned 0, else "service-unavailable"; an IQ from any other sender
//   gets "service-unavailable" (and a warning) without reaching them.
// - Pings (XEP-0199) from anyone are answered "result" by the hub itself
//   and never reach the listeners.
// - Outbound: each request of PZCommon's ExecuteTaskAsync is sent to the
//   queue service's JID, given or found by service discovery (disco#items
//   of our domain, then disco#info of each item, for the feature
//   "pz:queue"). The reply, matched by id, goes to the task; a request that
//   gets no reply (timeout, dropped stream) gets an error in its place.
// - Presence: on every connect and reconnect, available presence, then
//   directed presence to the service, with an XEP-0172 nick when one is
//   set. RenewPresence says it again, for a new plug-in session on a
//   stream that stays up.
// - The connection reconnects by itself with backoff and jitter. The
//   resource is chosen once (given, or at random) and kept.
//
//   pzlive::LiveOptions options;
//   options.client.jid = "alice@example.com";
//   options.client.password = password;   // never logged
//   auto hub = pzlive::LiveWireHub::Create(std::move(options), &observer);
//   hub->Start();
//   ...
//   hub.reset();   // removes the transport and stops the connection
//
// Only one LiveWireHub may exist at a time: WireHub has one transport.
//
// Thread safety: Start, Disconnect, Connect, RenewPresence and the
// destructor are called from one host thread, never from an observer
// callback. Observer callbacks run on the loop thread.
#ifndef PZQUEUE_LIVE_LIVE_WIREHUB_H_
#define PZQUEUE_LIVE_LIVE_WIREHUB_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "connection/connection.h"
#include "host/wirehub/wirehub_transport.h"
#include "platform/mutex.h"
#include "wire/namespaces.h"
#include "wire/stanza.h"

namespace pzlive {

struct LiveOptions {
  pzconnection::ClientOptions client;
  // The queue service's JID. Empty: found by service discovery after each
  // connect until it has been found once.
  std::string service_jid;
  // The XEP-0172 nick sent in directed presence; empty sends none.
  std::string nick;
  // How long an outbound request waits for its reply.
  std::chrono::milliseconds request_timeout{30000};
  // How long each service discovery query waits for its reply.
  std::chrono::milliseconds discovery_timeout{5000};
  pzconnection::Settings settings;
};

// What the live WireHub reports. Every call runs on the loop thread.
class LiveObserver {
 public:
  // A session is up and our presence is out: `jid` is our full JID,
  // `service` the queue service's JID, empty when none is known.
  virtual void OnOnline(const std::string& jid, const std::string& service) = 0;
  // A session ended, or an attempt failed (see DisconnectInfo).
  virtual void OnOffline(const pzconnection::DisconnectInfo& info) = 0;
  // The reply to outbound request `request_id` (WireHub's id), or why none
  // came; before the task hears of it.
  virtual void OnReply(uint32_t request_id,
                       const pzconnection::IqReply& reply) = 0;
  // A line of the connection's log. Never holds a secret.
  virtual void OnLog(pzconnection::LogLevel level, std::string_view line) = 0;

 protected:
  ~LiveObserver() = default;
};

class LiveWireHub final : private pzhost::wirehub::Transport {
 public:
  // Makes the client connection (without connecting yet) and installs the
  // LiveWireHub as WireHub's transport. `observer` must outlive it.
  static std::unique_ptr<LiveWireHub> Create(LiveOptions options,
                                             LiveObserver* observer);

  // Removes the transport, then stops the connection and joins its loop
  // thread. Requests in flight get an error in place of their reply.
  ~LiveWireHub();

  LiveWireHub(const LiveWireHub&) = delete;
  LiveWireHub& operator=(const LiveWireHub&) = delete;

  // Starts the loop thread, which connects. False when it cannot start.
  bool Start();
  // Drops the stream and holds off reconnecting until Connect.
  void Disconnect();
  // Connects again now.
  void Connect();
  // While online with a known service: sends it unavailable, then
  // available directed presence (with the nick), so that the service
  // treats us as newly arrived and sends the plug-in all it should hold.
  // Otherwise nothing: the next connect says presence anyway.
  void RenewPresence();

  // Our full JID, with the resource that is kept across reconnects.
  const std::string& jid() const { return connection_->jid(); }

 private:
  LiveWireHub(LiveOptions options, LiveObserver* observer);

  bool SendRequest(pzhost::wirehub::OutboundRequest& request) override;

  // Loop thread.
  void OnConnected(const std::string& jid);
  void OnDisconnected(const pzconnection::DisconnectInfo& info);
  void OnStanza(const pzwire::Stanza& stanza);
  void AnswerIq(const pzwire::Stanza& iq);
  void SendDirectedPresence(const std::string& service);
  void GoOnline(uint64_t session, const std::string& service);
  void DiscoverService(uint64_t session);
  void QueryItemInfo(uint64_t session,
                     const std::shared_ptr<std::vector<std::string>>& items,
                     size_t next);
  bool AddressedToUs(const std::string& to) const;
  // Whether an IQ from `from` may reach the listeners (see above). An
  // absent "from" is our own account's.
  bool MayReachListeners(const std::string& from) const;

  // Constant after construction.
  const LiveOptions options_;
  LiveObserver* const observer_;
  std::unique_ptr<pzconnection::Connection> connection_;

  // Loop thread only.
  uint64_t session_ = 0;  // counts the sessions; stale callbacks check it
  std::string bound_jid_;

  mutable pzplatform::Mutex mutex_;
  // The queue service's JID; empty while none is known.
  std::string service_ PZ_GUARDED_BY(mutex_);
  // Whether a session is up and our presence is out.
  bool online_ PZ_GUARDED_BY(mutex_) = false;
};

// Reads a password from the first line of the file at `path` (without its
// line break). False, with a reason that never holds the password, when
// the file cannot be read or the line is empty.
bool ReadPasswordFile(const std::string& path, std::string* password,
                      std::string* error);

}  // namespace pzlive

#endif  // PZQUEUE_LIVE_LIVE_WIREHUB_H_
