// Counting the heap that a stretch of code uses, for memory benchmarks.
//
// The benchmark program replaces malloc and its relatives with thin
// wrappers over glibc's own allocator, so every heap block counts: C++
// objects, Expat's and libxml2's internal buffers, and allocations made by
// the loaded plug-in alike. Sizes are the usable sizes that the allocator
// handed out. Counting is off outside a HeapCount's lifetime and then costs
// one relaxed load per call.
//
// Thread safety: allocations on every thread are counted while a HeapCount
// lives; only one HeapCount may live at a time.
#ifndef PZQUEUE_BENCH_HEAP_COUNTER_H_
#define PZQUEUE_BENCH_HEAP_COUNTER_H_

#include <cstddef>
#include <cstdint>

namespace pzbench {

class HeapCount {
 public:
  HeapCount();   // starts counting from zero
  ~HeapCount();  // stops counting

  HeapCount(const HeapCount&) = delete;
  HeapCount& operator=(const HeapCount&) = delete;

  // The highest net growth of the heap since construction, in bytes.
  int64_t peak_bytes() const;
  // The net growth now; negative when more was freed than allocated.
  int64_t current_bytes() const;
  // The number of blocks allocated since construction.
  int64_t allocations() const;

  // Whether counting works in this build (glibc only).
  static bool Supported();
};

}  // namespace pzbench

#endif  // PZQUEUE_BENCH_HEAP_COUNTER_H_
