#include "connection/loop_waker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "connection/strophe_library.h"

namespace pzconnection {

namespace {

// libstrophe hands the socket-option callback the connection's new socket
// but no user data; Open() runs the connect on its own thread, so the
// callback reports the socket through this thread's slot.
thread_local int* captured_socket = nullptr;

int CaptureSocket(xmpp_conn_t* /*conn*/, void* sock) {
  if (captured_socket != nullptr) *captured_socket = *static_cast<int*>(sock);
  return 0;
}

bool SameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == b.sin_family && a.sin_port == b.sin_port &&
         a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// Accepts, on `listener`, the connection whose peer address is `peer`;
// other connections are closed. Returns -1 when it does not come within a
// second, or after a few strangers.
int AcceptPeer(int listener, const sockaddr_in& peer) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    pollfd ready{listener, POLLIN, 0};
    int polled = poll(&ready, 1, 1000);
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return -1;
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    int fd = accept4(listener, reinterpret_cast<sockaddr*>(&from), &length,
                     SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return -1;
    }
    if (length == sizeof(from) && SameAddress(from, peer)) return fd;
    close(fd);
  }
  return -1;
}

}  // namespace

LoopWaker::~LoopWaker() { Close(); }

bool LoopWaker::Open(xmpp_ctx_t* ctx) {
  Close();
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) !=
          0 ||
      listen(listener, 4) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) !=
          0) {
    close(listener);
    return false;
  }

  conn_ = NewStropheConnection(ctx);
  if (conn_ == nullptr) {
    close(listener);
    return false;
  }
  // The raw connection needs a JID for its (unused) stream domain.
  xmpp_conn_set_jid(conn_, "localhost");
  xmpp_conn_set_flags(conn_, XMPP_CONN_FLAG_DISABLE_TLS);
  int strophe_socket = -1;
  captured_socket = &strophe_socket;
  xmpp_conn_set_sockopt_callback(conn_, &CaptureSocket);
  int result = xmpp_connect_raw(conn_, "127.0.0.1", ntohs(address.sin_port),
                                &LoopWaker::OnConnectionEvent, this);
  // The callback stays: libstrophe calls a callback set on a connection
  // that is not disconnected at once, and a null one would crash. With the
  // slot cleared it does nothing.
  captured_socket = nullptr;

  int accepted = -1;
  sockaddr_in local{};
  socklen_t local_length = sizeof(local);
  if (result == XMPP_EOK && strophe_socket >= 0 &&
      getsockname(strophe_socket, reinterpret_cast<sockaddr*>(&local),
                  &local_length) == 0) {
    accepted = AcceptPeer(listener, local);
  }
  close(listener);
  if (accepted < 0) {
    xmpp_conn_release(conn_);
    conn_ = nullptr;
    return false;
  }
  {
    pzplatform::MutexLock lock(&mutex_);
    write_fd_ = accepted;
  }
  pending_.store(false);
  healthy_ = true;
  return true;
}

void LoopWaker::Close() {
  healthy_ = false;
  {
    pzplatform::MutexLock lock(&mutex_);
    if (write_fd_ >= 0) close(write_fd_);
    write_fd_ = -1;
  }
  if (conn_ != nullptr) {
    xmpp_conn_release(conn_);
    conn_ = nullptr;
  }
}

void LoopWaker::Wake() {
  if (pending_.exchange(true)) return;
  pzplatform::MutexLock lock(&mutex_);
  if (write_fd_ < 0) return;
  const char space = ' ';
  // Non-blocking: a full socket already holds a wake-up.
  ssize_t written;
  do {
    written = send(write_fd_, &space, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (written < 0 && errno == EINTR);
}

void LoopWaker::Rearm() { pending_.store(false); }

void LoopWaker::OnConnectionEvent(xmpp_conn_t* /*conn*/,
                                  xmpp_conn_event_t event, int /*error*/,
                                  xmpp_stream_error_t* /*stream_error*/,
                                  void* userdata) {
  LoopWaker* self = static_cast<LoopWaker*>(userdata);
  if (event == XMPP_CONN_DISCONNECT || event == XMPP_CONN_FAIL) {
    self->healthy_ = false;
  }
}

}  // namespace pzconnection
