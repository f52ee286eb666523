/*
 * Counts general-heap allocations: both replaced operator new forms go through one malloc wrapper
 * that bumps an atomic total, which HeapAllocations reads. The deletes free without counting, so
 * freeing does not lower the total.
 */
#include "testing/counting_allocator.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<size_t> heap_allocations{0};

#ifndef PZTEST_NO_COUNTING_ALLOCATOR
void* CountedAllocate(size_t size) {
  heap_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be taken for exhaustion, so a zero size asks for one
  // byte.
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}
#endif

}  // namespace

#ifndef PZTEST_NO_COUNTING_ALLOCATOR
void* operator new(size_t size) { return CountedAllocate(size); }
void* operator new[](size_t size) { return CountedAllocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, size_t) noexcept { std::free(memory); }
#endif

namespace pztest {

size_t HeapAllocations() {
  return heap_allocations.load(std::memory_order_relaxed);
}

}  // namespace pztest
