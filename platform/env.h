// The platform calls that can fail, behind one interface, so that a test
// can make them fail the way the operating system would (as LevelDB's Env
// lets it). Code that may meet such a failure is given an Env; the
// shipping code is given Env::Default(). Only test programs make other
// Envs.
//
// Thread safety: Default() is stateless and may be used on any thread. An
// Env of a test's must outlive every call made through it.
#ifndef PZQUEUE_PLATFORM_ENV_H_
#define PZQUEUE_PLATFORM_ENV_H_

#include "platform/event.h"
#include "platform/thread.h"

namespace pzplatform {

class Env {
 public:
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  // The operating system itself: the calls below as event.h and thread.h
  // give them. Lives as long as the program.
  static Env& Default();

  // As pzplatform::CreateManualResetEvent: null when it cannot be created.
  virtual EventHandle CreateManualResetEvent() = 0;
  // As pzplatform::StartThread: null when the thread cannot be started.
  virtual ThreadHandle StartThread(ThreadEntry entry, void* argument) = 0;

 protected:
  Env() = default;
  ~Env() = default;
};

}  // namespace pzplatform

#endif  // PZQUEUE_PLATFORM_ENV_H_
