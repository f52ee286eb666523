// A bump allocator for one Document's tree.
//
// Memory comes from a small block inside the Arena and then from blocks of
// growing size; nothing is freed before the Arena goes, and then all of it
// at once, so what lives here must be trivially destructible. Allocate and
// Copy throw std::bad_alloc when memory runs out.
//
// Thread safety: none; one Arena belongs to one parse and then to one
// immutable Document.
#ifndef PZQUEUE_XML_ARENA_H_
#define PZQUEUE_XML_ARENA_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "xml/bytes.h"

namespace pzxml {

class Arena {
 public:
  Arena() = default;
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // `size` bytes aligned to `align`, a power of two no larger than
  // alignof(std::max_align_t).
  void* Allocate(size_t size, size_t align) {
    size_t pad = (0 - reinterpret_cast<std::uintptr_t>(ptr_)) & (align - 1);
    if (pad + size <= static_cast<size_t>(end_ - ptr_)) {
      void* result = ptr_ + pad;
      ptr_ += pad + size;
      return result;
    }
    return AllocateSlow(size);
  }

  // A copy of the `size` bytes at `s`, owned by the arena.
  std::string_view Copy(const char* s, size_t size) {
    if (size == 0) return {};
    char* copy = static_cast<char*>(Allocate(size, 1));
    bytes::Copy(copy, s, size);
    return std::string_view(copy, size);
  }

 private:
  // Heads each heap block; the block's memory follows it.
  struct alignas(alignof(std::max_align_t)) Block {
    Block* next;
  };

  // Enough for a typical stanza, so that most parses need no block.
  static constexpr size_t kInlineBytes = 2048;
  static constexpr size_t kFirstBlockBytes = 8192;
  static constexpr size_t kMaxBlockBytes = size_t{1} << 20;

  void* AllocateSlow(size_t size);
  char* NewBlock(size_t size);

  alignas(alignof(std::max_align_t)) char inline_[kInlineBytes];
  char* ptr_ = inline_;
  char* end_ = inline_ + kInlineBytes;
  Block* blocks_ = nullptr;
  size_t next_block_bytes_ = kFirstBlockBytes;
};

}  // namespace pzxml

#endif  // PZQUEUE_XML_ARENA_H_
