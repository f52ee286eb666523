/*
 * Serves the board's state over HTTP from a listener thread and a small pool. Start creates the
 * server, registers the handlers through Route, binds, and only then starts the thread, so a bind
 * error reaches the caller directly. Each request passes the token check before routing, and each
 * handler that shows state takes its own view from the board. Stop ends the listener and joins it,
 * after which no handler touches the board or the options.
 */
#include "service/status/status_server.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "platform/program_io.h"
#include "service/status/metrics.h"
#include "service/status/status_page.h"

namespace pzservice {
namespace {

// Scripts, styles, images and fetches may come from this server alone, and everything else is
// refused. Inline script or style would be blocked too.
constexpr char kPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; "
    "img-src 'self'; connect-src 'self'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

// Two threads serve; a request waits for one, and nothing they do takes
// long (a copy of the board, a render).
constexpr size_t kServerThreads = 2;

void Text(httplib::Response& response, int status, const std::string& body) {
  response.status = status;
  response.set_content(body + "\n", "text/plain; charset=utf-8");
}

}  // namespace

StatusServer::StatusServer(StatusServerOptions options,
                           const StatusBoard* board)
    : options_(std::move(options)), board_(board) {}

// Stop comes first because running handlers still read the token. The writes go through a volatile
// pointer so that the compiler cannot drop them as dead stores.
StatusServer::~StatusServer() {
  Stop();
  volatile char* token = options_.token.data();
  for (size_t i = 0; i < options_.token.size(); ++i) token[i] = 0;
}

bool StatusServer::Authorized(const std::string& header) const {
  if (options_.token.empty()) return true;
  const std::string expected = "Bearer " + options_.token;
  bool same_size = header.size() == expected.size();
  // Compared in full whatever the sizes, so that the time says nothing
  // of where a guess goes wrong.
  const std::string& compared = same_size ? header : expected;
  // On a wrong size `expected` is compared with itself and matches, so same_size must decide the
  // result. It stands last so that && cannot skip the comparison.
  return CRYPTO_memcmp(compared.data(), expected.data(), expected.size()) ==
             0 &&
         same_size;
}

// The checks run in order and the first failure is the answer. A standby is tested before the
// connection, so being unconnected does not count against it.
std::string StatusServer::Health(const StatusView& view) const {
  // A standby is healthy: it is ready to take over.
  if (view.shared && view.lease_epoch == 0) return "ok: standing by";
  if (!view.connected) return "component not connected";
  if (view.last_commit_error.has_value() && !view.last_commit_error->empty()) {
    return "database not writable: the last commit failed: " +
           *view.last_commit_error;
  }
  if (options_.database.empty()) return "ok";
  std::filesystem::path file(options_.database);
  std::string folder =
      file.has_parent_path() ? file.parent_path().string() : std::string(".");
  for (const std::string& path : {options_.database, folder}) {
    if (access(path.c_str(), W_OK) != 0) {
      // Saved at once, since building the message may change errno.
      int access_error = errno;
      return "database not writable: " + path + ": " +
             pzplatform::ErrorText(access_error);
    }
  }
  return "ok";
}

void StatusServer::Route() {
  httplib::Server& server = *server_;
  server.new_task_queue = [] {
    return new httplib::ThreadPool(kServerThreads);
  };
  // A kept-alive connection holds its pool thread while idle, so with two threads the timeouts
  // must be short.
  server.set_keep_alive_timeout(2);
  server.set_read_timeout(5);
  server.set_write_timeout(5);
  server.set_payload_max_length(size_t{64} * 1024);
  // SO_REUSEADDR only: the library's default adds SO_REUSEPORT, with which
  // a second service would share a port in use instead of being refused.
  server.set_socket_options([](socket_t socket) {
    int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  server.set_default_headers({{"Cache-Control", "no-store"},
                              {"Content-Security-Policy", kPolicy},
                              {"X-Content-Type-Options", "nosniff"}});
  // Runs before any route is looked up, so without the token an unknown path also answers 401, not
  // 404. A missing header reads as an empty string.
  server.set_pre_routing_handler(
      [this](const httplib::Request& request, httplib::Response& response) {
        if (Authorized(request.get_header_value("Authorization"))) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        response.set_header("WWW-Authenticate", "Bearer");
        Text(response, 401, "a bearer token is required");
        return httplib::Server::HandlerResponse::Handled;
      });
  // Called for other error statuses too; touching only 404 keeps the text of the 401 and 503
  // answers.
  server.set_error_handler(
      [](const httplib::Request&, httplib::Response& response) {
        if (response.status == 404) Text(response, 404, "not found");
      });
  server.Get("/metrics",
             [this](const httplib::Request&, httplib::Response& response) {
               response.set_content(RenderMetrics(board_->View(false)),
                                    kMetricsContentType);
             });
  server.Get("/healthz",
             [this](const httplib::Request&, httplib::Response& response) {
               // Tested by prefix, so "ok: standing by" also gives 200.
               std::string health = Health(board_->View(false));
               Text(response, health.rfind("ok", 0) == 0 ? 200 : 503, health);
             });
  server.Get("/status.json",
             [this](const httplib::Request&, httplib::Response& response) {
               // The plot needs the history, hence true here. Health gets the same view, so both
               // describe one moment.
               StatusView view = board_->View(true);
               response.set_content(
                   RenderStatusJson(view, options_.show_clients, Health(view)),
                   "application/json");
             });
  auto fixed = [&server](const char* path, const char* body, const char* type) {
    // Captures only the pointer, which stays valid because the bodies are static arrays.
    server.Get(path, [body, type](const httplib::Request&,
                                  httplib::Response& response) {
      response.set_content(body, type);
    });
  };
  fixed("/", kStatusPageHtml, "text/html; charset=utf-8");
  fixed("/status.js", kStatusPageScript, "text/javascript; charset=utf-8");
  fixed("/status.css", kStatusPageStyle, "text/css; charset=utf-8");
  fixed("/favicon.svg", kStatusPageIcon, "image/svg+xml");
  fixed("/favicon.ico", kStatusPageIcon, "image/svg+xml");
}

bool StatusServer::Start(std::string* error) {
  server_ = std::make_unique<httplib::Server>();
  Route();
  std::string address = url();
  // Cleared so that a failure that sets no errno is not reported with a stale one.
  errno = 0;
  if (options_.port == 0) {
    bound_port_ = server_->bind_to_any_port(options_.host);
  } else {
    bound_port_ = server_->bind_to_port(options_.host, options_.port)
                      ? options_.port
                      : -1;
  }
  if (bound_port_ <= 0) {
    int bind_error = errno;
    *error = "cannot listen on " + address + " (http.listen)" +
             (bind_error != 0 ? ": " + pzplatform::ErrorText(bind_error)
                              : std::string());
    // thread_ has not started yet, so Stop remains a no-op after a failed Start.
    server_.reset();
    return false;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Stop works only once the server runs: wait for it, briefly.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void StatusServer::Stop() {
  // Not joinable before Start, after a failed Start or after an earlier Stop, which makes repeated
  // calls harmless.
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

std::string StatusServer::url() const {
  std::string host = options_.host.find(':') != std::string::npos
                         ? "[" + options_.host + "]"
                         : options_.host;
  int port = bound_port_ > 0 ? bound_port_ : options_.port;
  return "http://" + host + ":" + std::to_string(port) + "/";
}

}  // namespace pzservice
