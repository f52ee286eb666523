// The status server: /metrics, /healthz, the page at / with /status.json,
// its script, style and icon, on threads of its own (cpp-httplib's pool).
// It reads only the StatusBoard and the filesystem, never the logic nor
// the Database, which belong to the loop thread.
//
//   StatusServer server(options, &board);
//   if (!server.Start(&error)) ...   // binds now; serves from here on
//   Log(LogLevel::kInfo, "status page at " + server.url());
//   ...
//   server.Stop();                   // joins every thread; also on destruction
//
// Authentication: with a token, every request must carry
// "Authorization: Bearer TOKEN" (compared in constant time), else 401 with
// "WWW-Authenticate: Bearer". The caller gives a token whenever the address
// is beyond loopback (the config refuses otherwise). The token is never
// logged nor sent.
//
// /healthz is 200 "ok" while the component is connected and the database
// is writable, else 503 with the first reason: "component not connected",
// or "database not writable: ...". Writable means that the last commit the
// loop thread made succeeded (none yet counts as success) and that the
// process may write the database file and its folder (access(2), W_OK),
// which a commit needs for the -wal, -shm and the file itself.
//
// Thread safety: Start and Stop from one thread; the board outlives Stop.
#ifndef PZQUEUE_SERVICE_STATUS_STATUS_SERVER_H_
#define PZQUEUE_SERVICE_STATUS_STATUS_SERVER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "service/status/status_board.h"

namespace httplib {
class Server;
}

namespace pzservice {

struct StatusServerOptions {
  std::string host;   // an IP address, IPv6 without brackets
  uint16_t port = 0;  // 0: a free port
  std::string token;  // empty: no token asked for
  bool show_clients = false;
  // The database file, whose access /healthz checks; empty for none (a
  // database on a server).
  std::string database;
};

// The most customers of each channel that the page lists (show_clients).
inline constexpr size_t kStatusPageClients = 20;

class StatusServer {
 public:
  StatusServer(StatusServerOptions options, const StatusBoard* board);
  ~StatusServer();
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  // Binds and starts serving. False with *error (one line, naming the
  // address) when the address cannot be bound.
  bool Start(std::string* error);
  // Stops serving and joins the threads. Idempotent.
  void Stop();

  // "http://HOST:PORT/" with the bound port, IPv6 in brackets.
  std::string url() const;

  // The reason /healthz fails, or "ok".
  std::string Health(const StatusView& view) const;

 private:
  void Route();
  bool Authorized(const std::string& header) const;

  StatusServerOptions options_;
  const StatusBoard* const board_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int bound_port_ = 0;
};

}  // namespace pzservice

#endif  // PZQUEUE_SERVICE_STATUS_STATUS_SERVER_H_
