// Builds without the live mode.
#include "host_program/live_link.h"

namespace pzhostprogram {

std::unique_ptr<LiveLink> MakeLiveLink(const LiveSettings&, LinkObserver*,
                                       std::string* error) {
  *error = "the live mode (--connect) is not available in this build";
  return nullptr;
}

}  // namespace pzhostprogram
