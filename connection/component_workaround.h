// The one place that works around a crash of libstrophe (0.12.2, and still
// 0.14.0) in component connections. Internal to the connection layer.
#ifndef PZQUEUE_CONNECTION_COMPONENT_WORKAROUND_H_
#define PZQUEUE_CONNECTION_COMPONENT_WORKAROUND_H_

#include <strophe.h>

namespace pzconnection {

// Makes `conn` safe for xmpp_connect_component(). Call it once, on a
// disconnected connection whose JID is set, before its first component
// connect; the effect lasts for the connection's lifetime, reconnects
// included. Returns false when libstrophe could not allocate what is
// needed (then the connection must not be used for a component).
//
// Why: xmpp_connect_component() never allocates the connection's stream
// management state, which only xmpp_connect_client() does, and the event
// loop and the disconnect path read it unconditionally, so the first send
// or disconnect of a component dereferences null. Through the public API
// the state is allocated by a client connect that fails before it touches
// the network: a socket-option callback that returns -1 makes libstrophe
// close the new socket before connect(), and the connection stays
// disconnected. The callback is cleared afterwards.
bool PrepareComponentConnection(xmpp_conn_t* conn);

}  // namespace pzconnection

#endif  // PZQUEUE_CONNECTION_COMPONENT_WORKAROUND_H_
