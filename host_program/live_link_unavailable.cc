// Builds without the live mode.
#include "tools/live_link.h"

namespace pztools {

std::unique_ptr<LiveLink> MakeLiveLink(const LiveSettings&, LinkObserver*,
                                       std::string* error) {
  *error = "the live mode (--connect) is not available in this build";
  return nullptr;
}

}  // namespace pztools
