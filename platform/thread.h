// Native threads: started, joined, and asked for the processor time that
// they have used.
#ifndef PZQUEUE_PLATFORM_THREAD_H_
#define PZQUEUE_PLATFORM_THREAD_H_

#include <cstdint>

namespace pzplatform {

struct ThreadObject;
using ThreadHandle = ThreadObject*;

using ThreadEntry = void (*)(void* argument);

// Starts a thread that runs entry(argument). Returns null when the thread
// cannot be started. The caller owns the handle and must join it.
ThreadHandle StartThread(ThreadEntry entry, void* argument);

// Waits until the thread has ended, then releases the handle. Must not be
// called from the thread itself.
void JoinThread(ThreadHandle thread);

// The processor time, user and system, that the thread has used so far, in
// nanoseconds. Valid while the handle is not yet joined. Returns -1 when the
// platform cannot tell.
int64_t ThreadCpuTimeNanoseconds(ThreadHandle thread);

}  // namespace pzplatform

#endif  // PZQUEUE_PLATFORM_THREAD_H_
