// The service's configuration file: one JSON object.
//
//   { "component": { "jid": "queue.example.com", "host": "127.0.0.1",
//                    "port": 5347, "secret_file": "component.secret" },
//     "database": "queue.sqlite3",
//     "grace_seconds": 120,
//     "position_update_seconds": 3,
//     "durability": "process",
//     "log_level": "info",
//     "liveness_seconds": 60,
//     "rate_limit": { "per_second": 10, "burst": 30 },
//     "channels": {
//       "support": { "agents": ["alice@example.com"], "max_waiting": 200 } },
//     "http": { "listen": "127.0.0.1:8080", "token_file": "status.token",
//               "show_clients": false } }
//
// Required: component.jid, component.secret_file, database, channels.
// Relative paths are taken from the folder of the configuration file.
// "database" is an SQLite file's path, or a PostgreSQL database's URI
// (postgresql://USER@HOST:PORT/DB, kept as written) which must hold no
// password: that goes in "database_password_file", allowed with such a URI
// only. "lease_seconds" (default 3) is how long the PostgreSQL lease lasts
// unless renewed (see store.h); accepted with SQLite, where it does nothing.
// Unknown keys, wrong types and bad values are errors that name the key.
#ifndef PZQUEUE_SERVICE_CONFIG_CONFIG_H_
#define PZQUEUE_SERVICE_CONFIG_CONFIG_H_

#include <cstdint>
#include <string>
#include <vector>

#include "service/database/store.h"
#include "service/log/log.h"
#include "service/logic/queue_logic.h"

namespace pzservice {

// A secret read from a file. It has no output operator and no conversion
// to text; the one way to read it is reveal(), to hand it to the
// connection. Its memory is cleared on destruction.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}
  ~Secret();
  Secret(const Secret&) = default;
  Secret& operator=(const Secret&) = default;

  const std::string& reveal() const { return value_; }
  bool empty() const { return value_.empty(); }

 private:
  std::string value_;
};

// "http": the status server (service/status/). Off unless the key is given.
// A listen address beyond loopback (127.0.0.0/8, ::1) needs a token_file;
// with a token every request must carry it, on any address.
struct HttpConfig {
  bool enabled = false;
  std::string host;           // an IP address, IPv6 without its brackets
  uint16_t port = 0;          // 0: a free port
  bool loopback = false;      // host is in 127.0.0.0/8 or is ::1
  std::string token_file;     // as resolved; empty: no token
  Secret token;               // the file's content, without a final line break
  bool show_clients = false;  // the page lists the first customers' JIDs
};

struct ServiceConfig {
  std::string component_jid;
  std::string host = "127.0.0.1";
  uint16_t port = 5347;
  std::string secret_file;  // as resolved, not as written
  Secret secret;            // the file's content, without a final line break
  // As resolved for a file; as written for a postgresql:// URI (see
  // IsPostgresUri).
  std::string database;
  // "durability": "process" (the default) or "power"; see sqlite_store.h.
  Durability durability = Durability::kProcess;
  // "database_password_file", as resolved, and its content without a final
  // line break; both empty when not given.
  std::string database_password_file;
  Secret database_password;
  // "lease_seconds", in milliseconds.
  Millis lease_ms = 3000;
  // "log_level": the most detailed lines written; see log.h.
  LogLevel log_level = LogLevel::kInfo;
  // Channels, grace, position updates, liveness and rate limit;
  // component_jid set.
  LogicSettings logic;
  HttpConfig http;
};

// The store that `config` names: its database, durability, password and
// lease; holder left empty for the caller.
StoreOptions StoreOptionsOf(const ServiceConfig& config);

// True when a postgresql:// URI holds a password, in its user part
// (user:password@) or as a parameter (password=, also percent-encoded).
bool UriHoldsPassword(const std::string& uri);

// Reads and checks the file at `path`. Returns true, or false with *error
// set to one line that names the file and the key ("config FILE: key
// \"channels.support.agents[0]\": ..."), or for a file that is no JSON its
// place ("config FILE: line 3, column 7: not valid JSON"). No error holds
// the secret or any text of a file that fails to parse.
bool LoadConfig(const std::string& path, ServiceConfig* config,
                std::string* error);

// What a reload cannot change: the keys whose values in `loaded` differ
// from those of `running` among those that the connection and the database
// were made from (component.jid, .host, .port, .secret_file or the secret
// it holds, database, durability, database_password_file or the password
// it holds, lease_seconds), in that order. Never a value.
std::vector<std::string> KeysNeedingRestart(const ServiceConfig& running,
                                            const ServiceConfig& loaded);

// One line on what a reload from `before` to `after` changes: channels
// added and removed, agents added to and removed from a channel, and the
// other keys changed, e.g.
//   "channels added: sales; agents removed: bob@example.com from support;
//    other changes: grace_seconds, channels.support.max_waiting"
// or "nothing changed".
std::string DescribeReload(const LogicSettings& before,
                           const LogicSettings& after);

}  // namespace pzservice

#endif  // PZQUEUE_SERVICE_CONFIG_CONFIG_H_
