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
  // Stateless with a trivial destructor: nothing runs at exit or at the
  // library's unload, and it is usable until then.
  static SystemEnv env;
  return env;
}

}  // namespace pzplatform
