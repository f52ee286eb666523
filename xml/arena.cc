#include "xml/arena.h"

#include <new>

namespace pzxml {

Arena::~Arena() {
  while (blocks_ != nullptr) {
    Block* next = blocks_->next;
    ::operator delete(blocks_);
    blocks_ = next;
  }
}

char* Arena::NewBlock(size_t size) {
  if (size > SIZE_MAX - sizeof(Block)) throw std::bad_alloc();
  auto* block = static_cast<Block*>(::operator new(sizeof(Block) + size));
  block->next = blocks_;
  blocks_ = block;
  return reinterpret_cast<char*>(block + 1);
}

void* Arena::AllocateSlow(size_t size) {
  // A large request gets a block of its own, so that the rest of the
  // current block stays in use. Heap blocks are aligned for any type.
  if (size > next_block_bytes_ / 4) return NewBlock(size);
  char* block = NewBlock(next_block_bytes_);
  ptr_ = block + size;
  end_ = block + next_block_bytes_;
  if (next_block_bytes_ < kMaxBlockBytes) next_block_bytes_ *= 2;
  return block;
}

}  // namespace pzxml
