// Start-up and shut-down of the plug-in, behind its two exports.
//
// Start-up takes, in order: the queue object, its query-info listener,
// its wake-up event and worker thread, the "pzqueue_interface"
// registration, the event-manager subscription. Shut-down gives them back
// in reverse, draining the pending-task list between the worker thread and
// the listener.
//
// Threads: Startup and Shutdown run on the host thread that loads and
// unloads the plug-in, never at the same time; they take no lock.
#ifndef PZQUEUE_PLUGIN_PLUGIN_H_
#define PZQUEUE_PLUGIN_PLUGIN_H_

#include "hostapi/app_core.h"
#include "platform/env.h"

namespace pzplugin {

// Dll_Startup: the platform calls that can fail go through `env`. Stores
// `core` and starts the queue object when none runs. Then, on a repeated start,
// the registrations made with another core are withdrawn from it, and each
// registration with `core` that is not in place (the interface, the
// handler) is made; none is made twice. Returns 0.
int Startup(IAPP_interface::IAppCore* core, pzplatform::Env& env);
// Dll_Shutdown: withdraws exactly the registrations in place, then stops
// the queue object. Returns 0.
int Shutdown();

// Creates the queue object, sets the queue pointer and starts the object.
// Does nothing when the queue object exists. When constructing
// it fails, the error leaves with no object left behind.
void StartQueueService(pzplatform::Env& env);
// Stops the queue object, clears the queue pointer and destroys the object.
// Does nothing without one.
void StopQueueService();

}  // namespace pzplugin

#endif  // PZQUEUE_PLUGIN_PLUGIN_H_
