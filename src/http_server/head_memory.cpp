#include "http_server/head_memory.hpp"

#include <algorithm>

namespace quennet::http_server {

namespace {

// A block from the heap is at least twice the inline buffer, and twice the block before it: a head
// far beyond the usual takes a few blocks, not one per line.
constexpr std::size_t smallest_block = 2 * HeadMemory::inline_buffer_size;

}  // namespace

void HeadMemory::reset() noexcept {
  while (last_block_) {
    Block* previous = last_block_->previous;
    ::operator delete(static_cast<void*>(last_block_));
    last_block_ = previous;
  }
  next_ = inline_buffer_;
  end_ = inline_buffer_ + inline_buffer_size;
}

void* HeadMemory::allocate_in_new_block(std::size_t size, std::size_t alignment) {
  const std::size_t header = (sizeof(Block) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
  if (size > static_cast<std::size_t>(-1) / 2 - header - alignment) throw std::bad_alloc();
  std::size_t block_size = std::max(smallest_block, last_block_ ? 2 * last_block_->size : std::size_t{0});
  block_size = std::max(block_size, header + size + alignment);
  // Operator new gives the alignment of max_align_t; more is placed by the alignment step.
  auto* memory = static_cast<unsigned char*>(::operator new(block_size));
  last_block_ = new (memory) Block{last_block_, block_size};
  next_ = memory + header;
  end_ = memory + block_size;
  return allocate(size, alignment);
}

}  // namespace quennet::http_server
