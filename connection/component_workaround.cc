#include "connection/component_workaround.h"

namespace pzconnection {

namespace {

// Refuses every socket, so that the client connect below fails before
// connect() is called.
int RefuseSocket(xmpp_conn_t* /*conn*/, void* /*sock*/) { return -1; }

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
