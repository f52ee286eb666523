/*
 * Forwards the C allocation calls to glibc's own allocator and adjusts a shared set of atomic
 * counters on the way. Allocating wrappers count after the block exists, and freeing ones count
 * before it goes, because the size is read from the block itself. HeapCount owns no data: it
 * resets and switches the counters, then reads them back. Without glibc the wrappers are not built
 * and the counters stay at zero.
 */
#include "bench/heap_counter.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

// Constant-initialized, so a malloc that runs before static constructors already finds valid
// values.
std::atomic<bool> g_counting{false};
std::atomic<int64_t> g_current{0};
std::atomic<int64_t> g_peak{0};
std::atomic<int64_t> g_allocations{0};

void CountAllocated(void* block) {
#if defined(__GLIBC__)
  if (block == nullptr || !g_counting.load(std::memory_order_relaxed)) return;
  int64_t size = static_cast<int64_t>(malloc_usable_size(block));
  int64_t now = g_current.fetch_add(size, std::memory_order_relaxed) + size;
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends once this thread has stored its value or
  // another has stored one at least as high.
  while (now > peak &&
         !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  g_allocations.fetch_add(1, std::memory_order_relaxed);
#else
  (void)block;
#endif
}

void CountFreed(void* block) {
#if defined(__GLIBC__)
  if (block == nullptr || !g_counting.load(std::memory_order_relaxed)) return;
  g_current.fetch_sub(static_cast<int64_t>(malloc_usable_size(block)),
                      std::memory_order_relaxed);
#else
  (void)block;
#endif
}

}  // namespace

#if defined(__GLIBC__)
// glibc's allocator under its internal names; the wrappers below replace the
// public ones for the whole process, loaded libraries included.
extern "C" {
// NOLINTBEGIN(bugprone-reserved-identifier): glibc's own names, declared
// here as glibc defines them.
void* __libc_malloc(size_t size);
void __libc_free(void* block);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
// NOLINTEND(bugprone-reserved-identifier)

void* malloc(size_t size) {
  void* block = __libc_malloc(size);
  CountAllocated(block);
  return block;
}

void free(void* block) {
  CountFreed(block);
  __libc_free(block);
}

void* calloc(size_t count, size_t size) {
  void* block = __libc_calloc(count, size);
  CountAllocated(block);
  return block;
}

void* realloc(void* block, size_t size) {
  // Counted as a free of the old block and an allocation of the new one;
  // on failure the old block stays and nothing changes.
  int64_t old_size = 0;
  bool counting = g_counting.load(std::memory_order_relaxed);
  if (counting && block != nullptr) {
    // Read before the call, since the old block may be gone afterwards.
    old_size = static_cast<int64_t>(malloc_usable_size(block));
  }
  void* moved = __libc_realloc(block, size);
  // With size 0, a null result can mean that the block was freed, so the old size still comes off.
  if (counting && (moved != nullptr || size == 0)) {
    // Subtracting first keeps both blocks out of the peak: at 100 bytes, growing 24 to 40 goes to
    // 76, then 116, not 140.
    g_current.fetch_sub(old_size, std::memory_order_relaxed);
    CountAllocated(moved);
  }
  return moved;
}

void* memalign(size_t alignment, size_t size) {
  void* block = __libc_memalign(alignment, size);
  CountAllocated(block);
  return block;
}

void* aligned_alloc(size_t alignment, size_t size) {
  // The memalign wrapper does the counting; counting here too would double it.
  return memalign(alignment, size);
}

int posix_memalign(void** result, size_t alignment, size_t size) {
  // A power of two shares no bit with its predecessor: 32 & 31 is 0, but 24 & 23 is 16, hence
  // EINVAL.
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) {
    return EINVAL;
  }
  void* block = memalign(alignment, size);
  if (block == nullptr) return ENOMEM;
  *result = block;
  return 0;
}
}  // extern "C"
#endif  // __GLIBC__

namespace pzbench {

HeapCount::HeapCount() {
  g_current.store(0);
  g_peak.store(0);
  g_allocations.store(0);
  // Switched on last, so the resets cannot wipe out allocations already counted.
  g_counting.store(true);
}

HeapCount::~HeapCount() { g_counting.store(false); }

int64_t HeapCount::peak_bytes() const { return g_peak.load(); }
int64_t HeapCount::current_bytes() const { return g_current.load(); }
int64_t HeapCount::allocations() const { return g_allocations.load(); }

bool HeapCount::Supported() {
#if defined(__GLIBC__)
  return true;
#else
  return false;
#endif
}

}  // namespace pzbench
