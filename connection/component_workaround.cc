#include "connection/component_workaround.h"

#include <cerrno>

namespace pzconnection {

namespace {

// Refuses every socket, so that the client connect below fails before
// connect() is called. libstrophe 0.14 tells a refusal from a connect in
// progress by errno, which a refusal leaves as it was: a stale EINPROGRESS
// would keep the socket. So the refusal sets errno.
int RefuseSocket(xmpp_conn_t* /*conn*/, void* /*sock*/) {
  errno = EACCES;
  return -1;
}

}  // namespace

bool PrepareComponentConnection(xmpp_conn_t* conn) {
  if (conn == nullptr || xmpp_conn_get_jid(conn) == nullptr ||
      !xmpp_conn_is_disconnected(conn)) {
    return false;
  }
  xmpp_conn_set_sockopt_callback(conn, &RefuseSocket);
  // Fails with XMPP_EINT once the socket is refused; the stream management
  // state is allocated just before, and only an allocation failure
  // (XMPP_EMEM) comes back otherwise.
  int result = xmpp_connect_client(conn, "127.0.0.1", 1, nullptr, nullptr);
  xmpp_conn_set_sockopt_callback(conn, nullptr);
  return result != XMPP_EMEM && xmpp_conn_is_disconnected(conn);
}

}  // namespace pzconnection
