// The transport seam of the WireHub stand-in: a host installs a Transport to
// carry WireHub's traffic over a real connection instead of the in-process
// stand-in. The plug-in's view (CreateQueryInfo, DestroyQueryInfo, and
// PZCommon's ExecuteTaskAsync) does not change.
//
// Outbound: with a transport installed, every request that PZCommon hands to
// WireHub goes to Transport::SendRequest once its stanza is built and its
// reply handler is registered. The transport brings the reply back with
// DeliverReplyHere, on a thread of its own.
//
// Inbound: a transport delivers stanzas to the registered listeners with
// DeliverHere on a thread of its own, which is then a WireHub delivery
// thread.
#ifndef PZQUEUE_HOST_WIREHUB_WIREHUB_TRANSPORT_H_
#define PZQUEUE_HOST_WIREHUB_WIREHUB_TRANSPORT_H_

#include <cstdint>
#include <optional>
#include <string>

#include "host/wirehub/wirehub_control.h"
#include "hostapi/wirehub.h"

namespace pzhost::wirehub {

class Transport {
 public:
  // Called on the thread that sends the request, with request.id assigned
  // and request.iq built, request.stanza its text. Returns true once the
  // request is on its way: its reply (or an error standing in for one) must
  // then come back through DeliverReplyHere, never from inside this call.
  // Returns false, with the reason in request.error, when it cannot be
  // sent. Sends request.iq (changed as it needs, e.g. addressed), not a
  // parse of the text, and may rewrite request.stanza to the text that
  // goes on the wire. Must not block for long.
  virtual bool SendRequest(OutboundRequest& request) = 0;

 protected:
  ~Transport() = default;
};

// Installs `transport` (null removes it). Returns once no SendRequest call
// of the transport installed before is running, so that the caller may
// destroy that one.
WIREHUB_API void SetTransport(Transport* transport);

// Delivers (first, second, event_code, text) to every registered listener,
// in registration order, on the calling thread. Returns the result of the
// last listener called, or nothing when no listener is registered.
WIREHUB_API std::optional<int32_t> DeliverHere(uint32_t first, uint32_t second,
                                               uint32_t event_code,
                                               const char* text);

// Hands the reply to request `id` to its handler on the calling thread:
// `is_error` for a reply of type "error", `text` its XML. Returns false
// when no request with that id is waiting for a reply (never sent, already
// answered, or given up by its task).
WIREHUB_API bool DeliverReplyHere(uint32_t id, bool is_error,
                                  const std::string& text);

}  // namespace pzhost::wirehub

#endif  // PZQUEUE_HOST_WIREHUB_WIREHUB_TRANSPORT_H_
