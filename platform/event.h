// A manual-reset event with the semantics of an unnamed Win32 event.
//
// Created not signalled. Once signalled it stays signalled, and every wait
// on it, present or future, returns. Waits have no time limit. A null
// handle behaves as an invalid Win32 handle: a wait on it fails at once.
// Any thread may signal or wait; Close must not race a wait or a signal.
#ifndef PZQUEUE_PLATFORM_EVENT_H_
#define PZQUEUE_PLATFORM_EVENT_H_

namespace pzplatform {

struct EventObject;
using EventHandle = EventObject*;

enum class WaitResult { kSignalled, kFailed };

// Returns a new unsignalled manual-reset event, or null when it cannot be
// created. The caller owns it and releases it with CloseEvent.
EventHandle CreateManualResetEvent();

// Signals the event. Returns false for a null handle.
bool SignalEvent(EventHandle event);

// Blocks until the event is signalled. Returns kFailed at once for a null
// handle.
WaitResult WaitForEvent(EventHandle event);

// Releases the event. A null handle is ignored.
void CloseEvent(EventHandle event);

}  // namespace pzplatform

#endif  // PZQUEUE_PLATFORM_EVENT_H_
