#pragma once

// Memory for the head lines of one request at a time, and the allocator that draws on it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

namespace quennet::http_server {

// A request's head lines are many small allocations that all end together with the request. They
// are taken here one after the other from an inline buffer (enough for a usual head), then from
// blocks of the heap when a head needs more, and nothing is freed line by line: reset() drops them
// all at once and keeps the inline buffer for the next request.
//
// Against the heap it saves six allocations and frees per usual request, about 230-400 instructions
// under callgrind when it came in (OFREP single flag 22,062 -> 21,709, bulk 304 27,486 -> 27,091,
// /evaluate 20,952 -> 20,722). It relies on nothing drawn from it being touched after reset(): the
// connection destroys a request's parser, and the request in it, before it resets the memory, and
// whatever outlives a request copies its lines to the heap (HeadAllocator below).
class HeadMemory {
 public:
  static constexpr std::size_t inline_buffer_size = 1024;

  HeadMemory() = default;
  ~HeadMemory() { reset(); }
  HeadMemory(const HeadMemory&) = delete;
  HeadMemory& operator=(const HeadMemory&) = delete;

  void* allocate(std::size_t size, std::size_t alignment) {
    const std::uintptr_t free = reinterpret_cast<std::uintptr_t>(next_);
    const std::uintptr_t start = (free + alignment - 1) & ~(static_cast<std::uintptr_t>(alignment) - 1);
    if (start >= free && size <= static_cast<std::size_t>(end_ - next_) &&
        start - free <= static_cast<std::size_t>(end_ - next_) - size) {
      next_ = reinterpret_cast<unsigned char*>(start + size);
      return reinterpret_cast<void*>(start);
    }
    return allocate_in_new_block(size, alignment);
  }

  // Frees the blocks taken from the heap and makes all of the inline buffer free again. Whatever was
  // allocated here must be gone (or never touched again) by then.
  void reset() noexcept;

  // The string of a request's body is kept here between the requests of a connection, with its
  // capacity when that is small, so that the usual body needs no allocation of its own. Untouched by
  // reset(): the body outlives the head lines' memory of its request.
  std::string take_body() noexcept { return std::move(body_); }
  void keep_body(std::string&& body) noexcept {
    if (body.capacity() > inline_buffer_size) return;
    body.clear();
    body_ = std::move(body);
  }

 private:
  struct Block {
    Block* previous;
    std::size_t size;  // with this header
  };

  void* allocate_in_new_block(std::size_t size, std::size_t alignment);

  alignas(std::max_align_t) unsigned char inline_buffer_[inline_buffer_size];
  unsigned char* next_ = inline_buffer_;
  unsigned char* end_ = inline_buffer_ + inline_buffer_size;
  Block* last_block_ = nullptr;
  std::string body_;
};

// The allocator of a request's head lines: from a HeadMemory when given one, else from the heap (a
// request constructed by hand). A copy of a head always takes the heap, so that it may outlive the
// memory of the request it was copied from; an assignment between allocators of different memory
// copies the lines rather than taking them over.
template <typename T>
class HeadAllocator {
 public:
  using value_type = T;
  using propagate_on_container_copy_assignment = std::false_type;
  using propagate_on_container_move_assignment = std::false_type;
  using propagate_on_container_swap = std::false_type;
  using is_always_equal = std::false_type;

  HeadAllocator() noexcept = default;
  explicit HeadAllocator(HeadMemory* memory) noexcept : memory_(memory) {}
  template <typename U>
  HeadAllocator(const HeadAllocator<U>& other) noexcept : memory_(other.memory()) {}

  T* allocate(std::size_t count) {
    if (!memory_) return std::allocator<T>().allocate(count);
    if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(memory_->allocate(count * sizeof(T), alignof(T)));
  }
  void deallocate(T* pointer, std::size_t count) noexcept {
    if (!memory_) std::allocator<T>().deallocate(pointer, count);
  }
  HeadAllocator select_on_container_copy_construction() const noexcept { return HeadAllocator(); }

  HeadMemory* memory() const noexcept { return memory_; }

 private:
  HeadMemory* memory_ = nullptr;
};

template <typename T, typename U>
bool operator==(const HeadAllocator<T>& left, const HeadAllocator<U>& right) noexcept {
  return left.memory() == right.memory();
}

}  // namespace quennet::http_server
