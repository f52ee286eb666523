// The host side of the WireHub stand-in: delivering query-info events to the
// registered listeners on WireHub's own delivery threads, and watching what
// goes out. The plug-in never sees this header.
#ifndef PZQUEUE_HOST_WIREHUB_WIREHUB_CONTROL_H_
#define PZQUEUE_HOST_WIREHUB_WIREHUB_CONTROL_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "host/host_call.h"
#include "hostapi/pzcommon.h"
#include "hostapi/wirehub.h"
#include "wire/stanza.h"

namespace pzhost::wirehub {

// Installs the observer of host calls (CreateQueryInfo, DestroyQueryInfo);
// null removes it.
WIREHUB_API void SetHostCallObserver(pzhost::HostCallObserver* observer);

// A thread of WireHub's on which query-info events are delivered. Each
// Deliver runs on this thread, one at a time, in call order. The destructor
// joins the thread.
//
// Deliver and DeliverReply behave as calls of the caller's own: an
// exception that a listener (or a reply's handler) lets out ends that
// delivery, later listeners are not called, and the exception leaves
// Deliver or DeliverReply on the calling thread. The delivery thread goes
// on with the next delivery.
class WIREHUB_API DeliveryThread {
 public:
  DeliveryThread();
  ~DeliveryThread();

  DeliveryThread(const DeliveryThread&) = delete;
  DeliveryThread& operator=(const DeliveryThread&) = delete;

  // Delivers (first, second, event_code, text) to every registered listener,
  // in registration order, on this thread, and waits. Returns the result of
  // the last listener called, or nothing when no listener is registered.
  // A null text is passed as a null pointer.
  std::optional<int32_t> Deliver(uint32_t first, uint32_t second,
                                 uint32_t event_code, const char* text);

  // Delivers the reply to request `id` on this thread and waits: `type` is
  // "result" or "error", `text` the reply's XML. Returns false when no
  // request with that id is waiting for a reply.
  bool DeliverReply(uint32_t id, const std::string& type,
                    const std::string& text);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Deliver on WireHub's default delivery thread, started on first use and
// joined by ShutdownDefaultDeliveryThread.
WIREHUB_API std::optional<int32_t> Deliver(uint32_t first, uint32_t second,
                                           uint32_t event_code,
                                           const char* text);
WIREHUB_API void ShutdownDefaultDeliveryThread();

// The number of delivery threads, the default one included, that have
// been started and not yet joined.
WIREHUB_API int LiveDeliveryThreadCount();

// One outbound IQ request, as PZCommon handed it to WireHub.
struct OutboundRequest {
  uint32_t id = 0;    // the request's id, also in the stanza
  std::string type;   // "get" or "set"
  std::string xmlns;  // the payload's namespace
  ParamMap params;
  ParamMap extra;
  pzwire::Stanza iq;   // the stanza, when it was built
  std::string stanza;  // the XML that goes on the wire, when it was built
  std::string error;   // why it was not sent; empty when it was
};

// Receives every outbound request on the thread that sent it.
class OutboundSink {
 public:
  virtual void OnOutbound(const OutboundRequest& request) = 0;

 protected:
  ~OutboundSink() = default;
};

// Installs the sink for outbound requests; null removes it.
WIREHUB_API void SetOutboundSink(OutboundSink* sink);

// DeliveryThread::DeliverReply on the default delivery thread.
WIREHUB_API bool DeliverReply(uint32_t id, const std::string& type,
                              const std::string& text);

// The number of sent requests whose reply is still awaited by a live task.
WIREHUB_API int PendingReplyCount();

// --- Used by PZCommon ---------------------------------------------------

// Who is waiting for the reply to a request. Called at most once, on a
// delivery thread.
class ReplyHandler {
 public:
  virtual ~ReplyHandler() = default;
  virtual void OnReply(bool is_error, const std::string& text) = 0;
};

// Builds and sends the stanza of `request` (its id is assigned here) and
// returns the id, or 0 when the request could not be sent; the reason is in
// request.error and the sink sees it either way. `handler`, when the request
// was sent, is kept until the reply comes or CancelReply is called.
WIREHUB_API uint32_t SendRequest(OutboundRequest& request,
                                 std::shared_ptr<ReplyHandler> handler);

// Forgets the handler of request `id`: a reply whose delivery has not begun
// is dropped, and WireHub holds no reference to the handler afterwards.
WIREHUB_API void CancelReply(uint32_t id);

}  // namespace pzhost::wirehub

#endif  // PZQUEUE_HOST_WIREHUB_WIREHUB_CONTROL_H_
