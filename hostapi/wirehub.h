// WireHub, the host's XMPP library, as the plug-in calls it.
#ifndef PZQUEUE_HOSTAPI_WIREHUB_H_
#define PZQUEUE_HOSTAPI_WIREHUB_H_

#include <cstdint>

#include "platform/export.h"

#if defined(WIREHUB_BUILDING)
#define WIREHUB_API PZ_EXPORT
#else
#define WIREHUB_API PZ_IMPORT
#endif

// A listener for query-info events. WireHub may call OnQueryInfo on any
// thread of its own, concurrently with host calls on other interfaces.
class IIQueryInfoEvent {
 public:
  // `text` is a NUL-terminated narrow string owned by the caller, meaningful
  // for the event code 25 (the XML of one incoming stanza).
  virtual int32_t OnQueryInfo(uint32_t first, uint32_t second,
                              uint32_t event_code, const char* text) = 0;

 protected:
  ~IIQueryInfoEvent() = default;
};

// The event code that carries the text of an incoming stanza.
constexpr uint32_t kQueryInfoStanza = 25;

extern "C" {

// Registers a listener. Returns its handle, or 0 when nothing was
// registered.
WIREHUB_API uint32_t CreateQueryInfo(IIQueryInfoEvent* listener);

// Removes the listener behind `handle`. Once it returns, no OnQueryInfo call
// for that listener is running and none will start.
WIREHUB_API int DestroyQueryInfo(uint32_t handle);

}  // extern "C"

#endif  // PZQUEUE_HOSTAPI_WIREHUB_H_
