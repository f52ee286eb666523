#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "platform/event.h"

// An EventHandle is the Win32 event handle itself, so that an event made
// here is the very object the host's own code would make and wait on.
// EventObject is never defined: the handle is only cast to and from HANDLE.

namespace pzplatform {
namespace {

HANDLE Native(EventHandle event) { return static_cast<HANDLE>(event); }

}  // namespace

EventHandle CreateManualResetEvent() {
  // Unnamed, manual reset, not signalled. CreateEventW reports failure with
  // a null handle (not INVALID_HANDLE_VALUE), which is our null too.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return static_cast<EventHandle>(event);
}

bool SignalEvent(EventHandle event) {
  if (event == nullptr) return false;
  return SetEvent(Native(event)) != FALSE;
}

WaitResult WaitForEvent(EventHandle event) {
  // WaitForSingleObject fails at once on a null handle as well; answering
  // here keeps the result the same on every platform.
  if (event == nullptr) return WaitResult::kFailed;
  return WaitForSingleObject(Native(event), INFINITE) == WAIT_OBJECT_0
             ? WaitResult::kSignalled
             : WaitResult::kFailed;
}

void CloseEvent(EventHandle event) {
  if (event == nullptr) return;
  CloseHandle(Native(event));
}

}  // namespace pzplatform
