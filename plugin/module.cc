#include "plugin/module.h"

namespace pzmodule {

std::atomic<IAPP_interface::IAppCore*> g_core{nullptr};
std::atomic<CPZQueue*> g_service{nullptr};
std::atomic<uint32_t> g_cookie{0};

}  // namespace pzmodule
