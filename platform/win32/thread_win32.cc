#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <process.h>
#include <windows.h>

#include <cstdint>
#include <new>

#include "platform/thread.h"

namespace pzplatform {

struct ThreadObject {
  HANDLE thread;  // written by StartThread only, read by the joiner
  ThreadEntry entry;
  void* argument;
};

namespace {

// _beginthreadex rather than CreateThread: it sets up the C runtime's
// per-thread state, so that the entry may use the C and C++ libraries.
unsigned __stdcall RunThread(void* raw) {
  ThreadObject* self = static_cast<ThreadObject*>(raw);
  self->entry(self->argument);
  return 0;
}

uint64_t Hundreds(const FILETIME& time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) |
         time.dwLowDateTime;
}

}  // namespace

ThreadHandle StartThread(ThreadEntry entry, void* argument) {
  ThreadObject* self =
      new (std::nothrow) ThreadObject{nullptr, entry, argument};
  if (self == nullptr) return nullptr;
  uintptr_t thread = _beginthreadex(nullptr, 0, &RunThread, self, 0, nullptr);
  if (thread == 0) {
    delete self;
    return nullptr;
  }
  // _beginthreadex returns the thread's HANDLE as an integer.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  self->thread = reinterpret_cast<HANDLE>(thread);
  return self;
}

void JoinThread(ThreadHandle thread) {
  if (thread == nullptr) return;
  WaitForSingleObject(thread->thread, INFINITE);
  CloseHandle(thread->thread);
  delete thread;
}

int64_t ThreadCpuTimeNanoseconds(ThreadHandle thread) {
  if (thread == nullptr) return -1;
  FILETIME creation, exit, kernel, user;
  if (!GetThreadTimes(thread->thread, &creation, &exit, &kernel, &user))
    return -1;
  // Both times count 100-nanosecond units. Windows charges them per clock
  // tick (about 15.6 ms), so a short burst of work may read as zero.
  return static_cast<int64_t>(Hundreds(kernel) + Hundreds(user)) * 100;
}

}  // namespace pzplatform
