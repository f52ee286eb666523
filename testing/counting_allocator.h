// A counting allocator for a test program: linking counting_allocator.cc
// into a program replaces its operator new and delete with ones that count
// every allocation of the general heap.
//
// Clang's ThreadSanitizer runtime defines operator new itself, statically,
// so under it nothing is replaced and kHeapCounted is false. On Windows the
// replacement does not reach the allocations that libstdc++-6.dll makes (most
// of std::string's): a program that counts those links -static-libstdc++.
//
// Thread safety: HeapAllocations may be called from any thread.
#ifndef PZQUEUE_TESTING_COUNTING_ALLOCATOR_H_
#define PZQUEUE_TESTING_COUNTING_ALLOCATOR_H_

#include <cstddef>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PZTEST_NO_COUNTING_ALLOCATOR 1
#endif
#endif

namespace pztest {

#ifdef PZTEST_NO_COUNTING_ALLOCATOR
inline constexpr bool kHeapCounted = false;
#else
inline constexpr bool kHeapCounted = true;
#endif

// The allocations by operator new and new[] since the program started.
size_t HeapAllocations();

}  // namespace pztest

#endif  // PZQUEUE_TESTING_COUNTING_ALLOCATOR_H_
