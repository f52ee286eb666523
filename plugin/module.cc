/*
 * Defines the shared module state, constant-initialised, so null or zero from load.
 */
#include "plugin/module.h"

namespace pzplugin {

std::atomic<IAPP_interface::IAppCore*> g_core{nullptr};
std::atomic<pzqueue::CPZQueue*> g_queue{nullptr};
std::atomic<uint32_t> g_cookie{0};
HostRegistrations g_registrations;

}  // namespace pzplugin
