// The host program's live mode as its session sees it: WireHub carried by a
// real XMPP client connection (live/live_wirehub.h) instead of the
// in-process stand-in. Builds without the live mode (Windows, for now) have
// a MakeLiveLink that says so.
//
// Thread safety: a LiveLink's methods are called on the host thread;
// LinkObserver calls come on the connection's loop thread.
#ifndef PZQUEUE_HOST_PROGRAM_LIVE_LINK_H_
#define PZQUEUE_HOST_PROGRAM_LIVE_LINK_H_

#include <memory>
#include <string>

namespace pzhostprogram {

// The live mode's settings, from the command line.
struct LiveSettings {
  std::string jid;            // --connect
  std::string password_file;  // --password-file; empty: PZQUEUE_PASSWORD
  std::string server_host;    // --server HOST[:PORT]; empty: the JID's domain
  int server_port = 0;        // 0: 5222
  std::string ca_file;        // --ca; empty: the system's CAs
  std::string service_jid;    // --service; empty: found by service discovery
  std::string nick;           // --nick
  std::string resource;       // --resource; empty: a random one
};

// The environment variable that holds the password when no file is given.
inline constexpr char kPasswordVariable[] = "PZQUEUE_PASSWORD";

// What the link reports, on the connection's loop thread.
class LinkObserver {
 public:
  // A session is up and our presence is out. `service` is empty when no
  // queue service is known.
  virtual void OnLinkUp(const std::string& jid, const std::string& service) = 0;
  // A session ended (`was_connected`) or an attempt failed; `requested`
  // when Disconnect or the end of the session asked for it.
  virtual void OnLinkDown(const std::string& reason, bool was_connected,
                          bool requested) = 0;
  // The reply to an outbound request: `outcome` is "result", "error",
  // "timeout", "disconnected" or "not sent"; `stanza` the reply's XML, if
  // one came.
  virtual void OnLinkReply(const std::string& outcome,
                           const std::string& stanza) = 0;
  // A warning or error of the connection. Never holds a secret.
  virtual void OnLinkWarning(const std::string& line) = 0;

 protected:
  ~LinkObserver() = default;
};

class LiveLink {
 public:
  // Stops the connection; no observer call runs once it returns.
  virtual ~LiveLink() = default;

  // Starts the connection (the first attempt begins at once). False with
  // *error when it cannot start.
  virtual bool Start(std::string* error) = 0;
  // Drops the stream and holds off reconnecting until Connect.
  virtual void Disconnect() = 0;
  // Sets the stream up again now.
  virtual void Connect() = 0;
  // A new plug-in session has started: while the stream is up, says our
  // presence to the service again, so that it sends the new plug-in all
  // it should hold.
  virtual void RenewPresence() = 0;
  // The full JID that the link logs in as.
  virtual std::string jid() const = 0;
};

// Reads the password and makes the link, installed as WireHub's transport;
// it connects once Start is called. PZQUEUE_PASSWORD leaves the process's
// environment, its text wiped, whether or not it was the password read.
// Null, with *error, when the password cannot be read or this build has no
// live mode. `observer` must outlive the link.
std::unique_ptr<LiveLink> MakeLiveLink(const LiveSettings& settings,
                                       LinkObserver* observer,
                                       std::string* error);

}  // namespace pzhostprogram

#endif  // PZQUEUE_HOST_PROGRAM_LIVE_LINK_H_
