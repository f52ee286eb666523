// The host's application core and event manager, as the plug-in calls them.
//
// These are the host's interfaces: abstract classes of virtual operations in
// a fixed slot order, with no virtual destructor. The plug-in never deletes
// or reference-counts an object that it receives through them.
#ifndef PZQUEUE_HOSTAPI_APP_CORE_H_
#define PZQUEUE_HOSTAPI_APP_CORE_H_

#include <cstdint>

#include "platform/wide_text.h"

namespace IAPP_interface {

// The plug-in's side of an event-manager subscription. The manager may call
// HandleEvent on any thread with any arguments.
class IEventHandler {
 public:
  virtual int HandleEvent(uint32_t first, uint32_t second, uint32_t third) = 0;

 protected:
  ~IEventHandler() = default;
};

// Found through IAppCore::GetInterface under "core_eventmagr".
class IEventManager {
 public:
  // Slot 1. The result is not used by the plug-in.
  virtual int AddHandler(int category, IEventHandler* handler) = 0;
  // Slot 2. Once it returns, the manager makes no further call on handler.
  virtual int RemoveHandler(IEventHandler* handler) = 0;

 protected:
  ~IEventManager() = default;
};

// The host's core. Valid, on any thread, from Dll_Startup until
// Dll_Shutdown has returned.
class IAppCore {
 public:
  // Slot 1. From this call on the host hands `object` to its other parts
  // under `name`. Returns the cookie that UnregisterInterface takes back.
  virtual uint32_t RegisterInterface(const pzplatform::WideChar* name,
                                     void* object) = 0;
  // Slot 2. Once it returns, the host makes no further call on the object.
  virtual int UnregisterInterface(uint32_t cookie) = 0;
  // Slot 3. Returns 0 when found, and only then is *object set.
  virtual int GetInterface(const pzplatform::WideChar* name, void** object) = 0;

 protected:
  ~IAppCore() = default;
};

}  // namespace IAPP_interface

#endif  // PZQUEUE_HOSTAPI_APP_CORE_H_
