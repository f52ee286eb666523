// One XMPP stream, kept up by its own loop thread.
//
// A Connection is either an external component (XEP-0114: a JID, the
// server's component port and a shared secret) or a client (a JID and a
// password, SCRAM over TLS that is mandatory and verified against the
// system's CAs or a given CA file). Start() starts the loop thread, which
// connects, and reconnects with a growing, jittered, bounded delay whenever
// the stream drops or an attempt fails, but after Disconnect() or a
// "conflict" (another login took the address). Stop() ends it.
//
//   pzconnection::Handlers handlers;
//   handlers.on_stanza = [&](const pzconnection::Stanza& s) { ... };
//   auto connection = pzconnection::Connection::NewComponent(
//       {"queue.example.com", "127.0.0.1", 5347, secret}, handlers);
//   connection->Start();
//   connection->Send(stanza);   // from any thread
//   connection->Stop();         // joins the loop thread
//
// Threads. Every handler runs on the loop thread, one at a time. The XMPP
// library is touched on the loop thread only: Send, SendIq, Post,
// Disconnect and Connect queue their work for it and wake it, so they may
// be called from any thread, handlers included. A handler must not block
// for long: the stream waits while it runs.
//
// Secrets. The component secret and the client password are kept in memory
// only; they never reach a log line, an event or an error text. The XMPP
// library's debug output, which would carry them, is dropped unread but for
// a few lines of fixed text (the outcome of the TCP connect, a refused SASL
// login), of which only that outcome is kept.
//
// The process must not rely on SIGPIPE: the loop thread blocks every
// asynchronous signal, so a write to a closed socket fails with EPIPE on it
// instead of signalling the process, and SIGTERM or SIGINT go to another
// thread.
#ifndef PZQUEUE_CONNECTION_CONNECTION_H_
#define PZQUEUE_CONNECTION_CONNECTION_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "wire/stanza.h"

namespace pzconnection {

struct ComponentOptions {
  std::string jid;   // the component's address, e.g. "queue.example.com"
  std::string host;  // the server's host name or address
  uint16_t port = 5347;
  std::string secret;  // the shared secret; never logged
};

struct ClientOptions {
  // "local@domain" or "local@domain/resource". A resource given here wins
  // over `resource` below.
  std::string jid;
  std::string password;  // never logged
  // The resource bound on every connect and reconnect. Empty: one is chosen
  // at random when the Connection is made and kept for its lifetime.
  std::string resource;
  // Where to connect. Empty host: the JID's domain (with an SRV lookup).
  // The server's certificate is checked against the JID's domain either way.
  std::string host;
  uint16_t port = 0;  // 0: 5222
  // PEM file of CAs trusted in addition to the system's. Empty: the
  // system's alone.
  std::string ca_file;
};

struct Settings {
  // Delay before the first reconnect; it doubles after each failed attempt
  // up to reconnect_max_delay, and each wait is drawn at random from
  // [delay/2, delay]. A session that stays up resets it.
  std::chrono::milliseconds reconnect_initial_delay{250};
  std::chrono::milliseconds reconnect_max_delay{10000};
  // An attempt that has not become a session in this time is abandoned
  // (and retried like any failure).
  std::chrono::milliseconds login_timeout{15000};
  // When positive, on_tick runs on the loop thread this often, connected or
  // not, from Start until Stop.
  std::chrono::milliseconds tick_interval{0};
  // After a stream error "conflict" (another login with our address took
  // over, or holds it), hold off as after Disconnect until Connect().
  // False: reconnect with the delays above, as after any other end.
  bool hold_after_conflict = true;
  // Start() starts the loop thread (and its ticks) but connects only at the
  // first Connect(), as if Disconnect() had come first.
  bool start_held = false;
};

enum class LogLevel { kInfo, kWarning, kError };

struct DisconnectInfo {
  // Readable text: what the server said ("conflict: ...", the stream
  // error's condition first), what the network did ("connection refused by
  // HOST:PORT", "the server closed the connection"), why the login failed
  // (a refused password, a failed certificate check), the XMPP library's
  // first error message, or "stopped". Never holds a secret.
  std::string reason;
  // False when the attempt failed before a session was up: a refused or
  // timed-out connect, a failed TLS check, a failed login.
  bool was_connected = false;
  // True when Stop or Disconnect ended the stream.
  bool requested = false;
  // True when no reconnect follows until Connect(): after Disconnect, and
  // after a stream error "conflict" (another login took our address; see
  // Settings::hold_after_conflict).
  bool held = false;
  // The condition of the server's stream error, e.g. "conflict" or
  // "not-authorized"; empty when the stream ended without one.
  std::string stream_error;
};

enum class IqOutcome {
  kResult,        // a reply of type "result" came
  kError,         // a reply of type "error" came
  kTimeout,       // no reply within the timeout
  kDisconnected,  // the stream dropped (or Stop ran) before a reply came
  kNotSent,       // there was no session when the IQ reached the loop
};

struct IqReply {
  IqOutcome outcome = IqOutcome::kNotSent;
  pzwire::Stanza stanza;  // the reply for kResult and kError, else empty
};

// Each handler may be empty. All run on the loop thread.
struct Handlers {
  // A session is up. `jid` is the bound full JID of a client, or the
  // component's JID.
  std::function<void(const std::string& jid)> on_connected;
  // A session ended, or an attempt failed. Reconnecting follows unless the
  // Connection was stopped, or holds (DisconnectInfo::held).
  std::function<void(const DisconnectInfo& info)> on_disconnected;
  // Every inbound stanza (iq, message, presence) but the replies to SendIq,
  // which go to their callbacks. One nested deeper than kMaxStanzaDepth
  // never comes here: an IQ get or set with an id is answered by the
  // connection with a policy-violation error, anything else is dropped.
  // A stanza comes on the read that brings its last byte, whatever its size.
  std::function<void(const pzwire::Stanza& stanza)> on_stanza;
  // See Settings::tick_interval.
  std::function<void()> on_tick;
  // Informational, warning and error lines of the connection and of the
  // XMPP library.
  std::function<void(LogLevel level, std::string_view line)> on_log;
};

class Connection {
 public:
  using IqCallback = std::function<void(const IqReply& reply)>;

  static std::unique_ptr<Connection> NewComponent(ComponentOptions options,
                                                  Handlers handlers,
                                                  Settings settings = {});
  static std::unique_ptr<Connection> NewClient(ClientOptions options,
                                               Handlers handlers,
                                               Settings settings = {});

  // Stops (see Stop) and releases everything.
  virtual ~Connection() = default;

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts the loop thread, which connects at once. Returns false when the
  // thread or the XMPP library could not be set up, or when already started.
  virtual bool Start() = 0;

  // Sends what is already queued, closes the stream (bounded: at most about
  // three seconds), answers pending IQ callbacks with kDisconnected, raises
  // on_disconnected when a session was up, and joins the loop thread.
  // Idempotent. Called from a handler it only asks the loop to end; the
  // owner's own Stop (or the destructor, which must not run on the loop
  // thread) then joins it.
  virtual void Stop() = 0;

  // Queues `stanza` for the loop thread, which sends it when a session is
  // up and drops it otherwise. On a component, a top-level stanza without
  // "from" gets the component's JID. A top-level xmlns equal to the stream's
  // namespace is left out on the wire. Returns false when the stanza was
  // dropped at once (stopped, or no session at the time of the call).
  virtual bool Send(pzwire::Stanza stanza) = 0;

  // Sends the IQ `iq` (type "get" or "set") and calls `callback` on the
  // loop thread exactly once: with the reply whose id matches and whose
  // sender is the IQ's addressee (or, with no "to", the server or our own
  // bare JID), or with kTimeout after `timeout`, or kDisconnected, or
  // kNotSent. An empty id is replaced by a fresh one. The callback never
  // runs inside SendIq. Returns the id; empty when the Connection is not
  // running (not started, or stopped), and then the callback never runs.
  virtual std::string SendIq(pzwire::Stanza iq,
                             std::chrono::milliseconds timeout,
                             IqCallback callback) = 0;

  // Runs `task` on the loop thread, after what is already queued. Tasks
  // still queued at Stop run before the thread ends. Ignored when the
  // Connection is not running.
  virtual void Post(std::function<void()> task) = 0;

  // Closes the stream and holds off reconnecting until Connect(); raises
  // on_disconnected with requested = true when a session was up.
  virtual void Disconnect() = 0;
  // Connects again now, after Disconnect or during a reconnect wait.
  virtual void Connect() = 0;

  // True on the loop thread.
  virtual bool IsLoopThread() const = 0;

  // The JID this Connection logs in as: the component's JID, or the
  // client's full JID with the resource it keeps.
  virtual const std::string& jid() const = 0;

 protected:
  Connection() = default;
};

}  // namespace pzconnection

#endif  // PZQUEUE_CONNECTION_CONNECTION_H_
