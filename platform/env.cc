#include "platform/env.h"

namespace pzplatform {
namespace {

class SystemEnv final : public Env {
 public:
  EventHandle CreateManualResetEvent() override {
    return pzplatform::CreateManualResetEvent();
  }
  ThreadHandle StartThread(ThreadEntry entry, void* argument) override {
    return pzplatform::StartThread(entry, argument);
  }
};

}  // namespace

Env& Env::Default() {
  // Stateless, and never destroyed, so it is usable during the program's
  // exit as well.
  static SystemEnv* const env = new SystemEnv;
  return *env;
}

}  // namespace pzplatform
