/*
 * Carries the plug-in's requests over an XMPP client connection and hands inbound IQs to its
 * WireHub listeners. Each connect announces presence, settles on the queue service (configured,
 * remembered or discovered) and only then goes online; until that point SendRequest refuses.
 * mutex_ guards online_ and service_, and is released before anything is sent or the observer is
 * called. session_ and bound_jid_ are used without it, from the connection's handlers and reply
 * callbacks. session_ changes on every connect and disconnect, so a discovery reply from an
 * earlier session is recognised and dropped.
 */
#include "live/live_wirehub.h"

#include <fstream>
#include <utility>
#include <vector>

#include "hostapi/wirehub.h"
#include "wire/jid.h"

namespace pzlive {

namespace {

// The XML of an inbound stanza as the plug-in reads it: the top-level
// element declares its namespace.
std::string TextForListeners(pzwire::Stanza stanza) {
  stanza.SetAttribute("xmlns", pzwire::kClientNs);
  return pzwire::ToText(stanza);
}

// The error that stands in for the reply to `request` when none came.
pzwire::Stanza StandInError(const pzwire::Stanza& request,
                            pzconnection::IqOutcome outcome) {
  // Only a timeout gets its own condition; a lost connection and a request that was never sent
  // both read as "recipient-unavailable". Both use the type "wait", which in XMPP invites a later
  // retry.
  pzwire::Stanza error =
      outcome == pzconnection::IqOutcome::kTimeout
          ? pzwire::ErrorReplyFor(request, "wait", "remote-server-timeout")
          : pzwire::ErrorReplyFor(request, "wait", "recipient-unavailable");
  error.SetAttribute("xmlns", pzwire::kClientNs);
  return error;
}

// An empty `to` leaves the attribute out, which makes this a general presence for the server to
// broadcast; an empty `nick` leaves out the nick element.
pzwire::Stanza Presence(const std::string& to, const std::string& nick) {
  pzwire::Stanza presence("presence");
  if (!to.empty()) presence.SetAttribute("to", to);
  if (!nick.empty()) {
    presence.AddChild(pzwire::Stanza("nick"))
        .SetAttribute("xmlns", pzwire::kNickNs)
        .AddText(nick);
  }
  return presence;
}

pzwire::Stanza DiscoQuery(const std::string& to, const char* ns) {
  pzwire::Stanza iq("iq");
  iq.SetAttribute("type", "get").SetAttribute("to", to);
  iq.AddChild(pzwire::Stanza("query")).SetAttribute("xmlns", ns);
  return iq;
}

}  // namespace

// The hub becomes the transport only once its constructor has finished, so no request is routed to
// an object without a connection_. The observer is kept as a raw pointer and must outlive the
// hub's callbacks.
std::unique_ptr<LiveWireHub> LiveWireHub::Create(LiveOptions options,
                                                 LiveObserver* observer) {
  std::unique_ptr<LiveWireHub> hub(
      new LiveWireHub(std::move(options), observer));
  pzhost::wirehub::SetTransport(hub.get());
  return hub;
}

LiveWireHub::LiveWireHub(LiveOptions options, LiveObserver* observer)
    : options_(std::move(options)), observer_(observer) {
  {
    pzplatform::MutexLock lock(&mutex_);
    // Empty means that no service was configured, and the first connect will look for one.
    service_ = options_.service_jid;
  }
  pzconnection::Handlers handlers;
  handlers.on_connected = [this](const std::string& jid) { OnConnected(jid); };
  handlers.on_disconnected = [this](const pzconnection::DisconnectInfo& info) {
    OnDisconnected(info);
  };
  handlers.on_stanza = [this](const pzwire::Stanza& stanza) {
    OnStanza(stanza);
  };
  handlers.on_log = [this](pzconnection::LogLevel level,
                           std::string_view line) {
    observer_->OnLog(level, line);
  };
  connection_ = pzconnection::Connection::NewClient(
      options_.client, std::move(handlers), options_.settings);
}

// Undoes Create in reverse: the transport pointer is withdrawn first, then the connection is
// stopped.
LiveWireHub::~LiveWireHub() {
  pzhost::wirehub::SetTransport(nullptr);
  connection_->Stop();
}

bool LiveWireHub::Start() { return connection_->Start(); }

void LiveWireHub::Disconnect() { connection_->Disconnect(); }

void LiveWireHub::Connect() { connection_->Connect(); }

// Returns before anything is sent. The state is checked inside the posted step, so what counts is
// whether the hub is online when the step runs, not when this was called. The unavailable presence
// must go first: the service then sees a departure followed by a fresh arrival with the nick.
void LiveWireHub::RenewPresence() {
  connection_->Post([this] {
    std::string service;
    {
      pzplatform::MutexLock lock(&mutex_);
      if (!online_) return;
      service = service_;
    }
    if (service.empty()) return;
    pzwire::Stanza unavailable = Presence(service, "");
    unavailable.SetAttribute("type", "unavailable");
    connection_->Send(std::move(unavailable));
    SendDirectedPresence(service);
  });
}

// False means that nothing was sent and request.error says why. True means only that the request
// went to the connection; its outcome, including a timeout or a lost connection, arrives later
// through DeliverReplyHere under the same id.
bool LiveWireHub::SendRequest(pzhost::wirehub::OutboundRequest& request) {
  std::string service;
  {
    pzplatform::MutexLock lock(&mutex_);
    if (!online_) {
      request.error = "not connected";
      return false;
    }
    service = service_;
  }
  if (service.empty()) {
    request.error = "no queue service is known";
    return false;
  }
  std::optional<pzwire::Stanza> iq = pzwire::ParseStanza(request.stanza);
  if (!iq) {
    request.error = "the request's stanza cannot be read back";
    return false;
  }
  iq->SetAttribute("to", service);
  // The caller's copy is rewritten too, so it shows the stanza with its "to" address.
  request.stanza = pzwire::ToText(*iq);
  // The callback may run after `request` is gone and `*iq` is moved away below, so it holds its
  // own id and copy; StandInError needs that copy to build a reply.
  const uint32_t id = request.id;
  pzwire::Stanza sent = *iq;
  connection_->SendIq(
      std::move(*iq), options_.request_timeout,
      [this, id, sent](const pzconnection::IqReply& reply) {
        observer_->OnReply(id, reply);
        switch (reply.outcome) {
          case pzconnection::IqOutcome::kResult:
          case pzconnection::IqOutcome::kError:
            pzhost::wirehub::DeliverReplyHere(
                id, reply.outcome == pzconnection::IqOutcome::kError,
                TextForListeners(reply.stanza));
            return;
          case pzconnection::IqOutcome::kTimeout:
          case pzconnection::IqOutcome::kDisconnected:
          case pzconnection::IqOutcome::kNotSent:
            pzhost::wirehub::DeliverReplyHere(
                id, true, pzwire::ToText(StandInError(sent, reply.outcome)));
            return;
        }
      });
  return true;
}

void LiveWireHub::OnConnected(const std::string& jid) {
  const uint64_t session = ++session_;
  bound_jid_ = jid;
  connection_->Send(Presence("", ""));
  std::string service;
  {
    pzplatform::MutexLock lock(&mutex_);
    service = service_;
  }
  // A service found by discovery stays in service_ across disconnects, so later connects skip the
  // search.
  if (service.empty()) {
    DiscoverService(session);
  } else {
    GoOnline(session, service);
  }
}

// `service` may be empty when discovery found none. The hub still goes online, but SendRequest
// then fails for want of a service. online_ is set after the directed presence is sent, so that
// requests follow it.
void LiveWireHub::GoOnline(uint64_t session, const std::string& service) {
  if (session != session_) return;
  if (!service.empty()) SendDirectedPresence(service);
  {
    pzplatform::MutexLock lock(&mutex_);
    online_ = true;
  }
  observer_->OnOnline(bound_jid_, service);
}

void LiveWireHub::SendDirectedPresence(const std::string& service) {
  connection_->Send(Presence(service, options_.nick));
}

// Asks the server for its items, then has QueryItemInfo examine them. A failed or timed-out query
// leaves the list empty, which ends the search with the warning there.
void LiveWireHub::DiscoverService(uint64_t session) {
  const std::string domain(pzwire::DomainOf(bound_jid_));
  connection_->SendIq(
      DiscoQuery(domain, pzwire::kDiscoItemsNs), options_.discovery_timeout,
      [this, session](const pzconnection::IqReply& reply) {
        if (session != session_) return;
        // Shared because each later step runs in its own callback, after this one has returned.
        auto items = std::make_shared<std::vector<std::string>>();
        const pzwire::Stanza* query =
            reply.outcome == pzconnection::IqOutcome::kResult
                ? reply.stanza.FirstChild("query", pzwire::kDiscoItemsNs)
                : nullptr;
        if (query != nullptr) {
          for (const pzwire::Stanza& item : query->children()) {
            if (item.is_text() || item.name() != "item") continue;
            const std::string& jid = item.Attr("jid");
            // A node names part of an entity, not a service of its own.
            if (!jid.empty() && item.FindAttribute("node") == nullptr) {
              items->push_back(jid);
            }
          }
        }
        QueryItemInfo(session, items, 0);
      });
}

// Examines one item per call and continues from the reply, so queries run one after another and
// the first item with the feature wins. With items {a, b} and the feature on b alone, next goes 0,
// 1 and service_ becomes b; with it on neither, next reaches 2, the list's size, and the search
// gives up. An error or timeout counts as "not found".
void LiveWireHub::QueryItemInfo(
    uint64_t session, const std::shared_ptr<std::vector<std::string>>& items,
    size_t next) {
  if (session != session_) return;
  if (next == items->size()) {
    observer_->OnLog(pzconnection::LogLevel::kWarning,
                     "no queue service (feature \"pz:queue\") was found "
                     "among the items of " +
                         std::string(pzwire::DomainOf(bound_jid_)));
    GoOnline(session, "");
    return;
  }
  const std::string jid = (*items)[next];
  connection_->SendIq(
      DiscoQuery(jid, pzwire::kDiscoInfoNs), options_.discovery_timeout,
      [this, session, items, next, jid](const pzconnection::IqReply& reply) {
        if (session != session_) return;
        const pzwire::Stanza* query =
            reply.outcome == pzconnection::IqOutcome::kResult
                ? reply.stanza.FirstChild("query", pzwire::kDiscoInfoNs)
                : nullptr;
        bool found = false;
        if (query != nullptr) {
          for (const pzwire::Stanza& child : query->children()) {
            if (!child.is_text() && child.name() == "feature" &&
                child.Attr("var") == pzwire::kQueueNs) {
              found = true;
            }
          }
        }
        if (!found) {
          QueryItemInfo(session, items, next + 1);
          return;
        }
        {
          pzplatform::MutexLock lock(&mutex_);
          service_ = jid;
        }
        GoOnline(session, jid);
      });
}

void LiveWireHub::OnDisconnected(const pzconnection::DisconnectInfo& info) {
  // Discovery replies still outstanding now carry an old number and are ignored.
  ++session_;
  {
    pzplatform::MutexLock lock(&mutex_);
    online_ = false;
  }
  observer_->OnOffline(info);
}

bool LiveWireHub::AddressedToUs(const std::string& to) const {
  if (to.empty()) return true;
  // The bare part compares without case; the resource exactly.
  return pzwire::SameJid(to, pzwire::BareJid(bound_jid_)) ||
         pzwire::SameJid(to, bound_jid_);
}

// Admits a missing sender, any resource of our own account, our server's domain and the queue
// service. Until a service is known, only the first three pass.
bool LiveWireHub::MayReachListeners(const std::string& from) const {
  if (from.empty()) return true;
  if (pzwire::SameJid(pzwire::BareJid(from), pzwire::BareJid(bound_jid_)) ||
      pzwire::SameJid(from, pzwire::DomainOf(bound_jid_))) {
    return true;
  }
  pzplatform::MutexLock lock(&mutex_);
  return !service_.empty() && pzwire::SameJid(from, service_);
}

void LiveWireHub::OnStanza(const pzwire::Stanza& stanza) {
  if (stanza.name() == "iq") {
    const std::string& type = stanza.type();
    // Results and errors get no answer here, since XMPP forbids replying to them.
    if (type == "get" || type == "set") AnswerIq(stanza);
  }
}

// Sends exactly one answer on every path. `result` stays empty when the IQ is addressed elsewhere
// or its sender is turned away, and both cases get the same error as a non-zero result from the
// listeners.
void LiveWireHub::AnswerIq(const pzwire::Stanza& iq) {
  std::optional<int32_t> result;
  if (AddressedToUs(iq.to())) {
    // Pings are answered before the sender check, so any sender gets a reply, and listeners never
    // see them.
    if (iq.type() == "get" &&
        iq.FirstChild("ping", pzwire::kPingNs) != nullptr) {
      connection_->Send(pzwire::IqResultFor(iq));
      return;
    }
    if (MayReachListeners(iq.from())) {
      const std::string text = TextForListeners(iq);
      result =
          pzhost::wirehub::DeliverHere(0, 0, kQueryInfoStanza, text.c_str());
    } else {
      observer_->OnLog(pzconnection::LogLevel::kWarning,
                       "turned away an IQ from " + iq.from() +
                           ": not the queue service, our own account or "
                           "our server");
    }
  }
  if (result && *result == 0) {
    connection_->Send(pzwire::IqResultFor(iq));
  } else {
    connection_->Send(
        pzwire::ErrorReplyFor(iq, "cancel", "service-unavailable"));
  }
}

// Only the first line counts, and *password is written only on success. Blanks within the line are
// kept as part of the password.
bool ReadPasswordFile(const std::string& path, std::string* password,
                      std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read the password file " + path;
    return false;
  }
  std::string line;
  std::getline(in, line);
  // An empty file sets eof and fail but not bad, so it falls through to the "holds no password"
  // message.
  if (in.bad()) {
    *error = "cannot read the password file " + path;
    return false;
  }
  // Binary mode keeps the carriage return of a CRLF file: "abc\r\n" is read as "abc\r" and cut to
  // "abc".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) {
    *error =
        "the password file " + path + " holds no password on its first line";
    return false;
  }
  *password = std::move(line);
  return true;
}

}  // namespace pzlive
