#pragma once

// The memory of an answer's header lines, and the allocator that draws on it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace quennet::http_server {

// Every answer builds a few header lines and frees them once it is written; the blocks of the
// usual line sizes go back to a list of the thread that frees them and are taken again by its next
// answers, rather than going back to the heap. A line from one thread may be freed on another: all
// blocks come from the heap in the same sizes. Each thread keeps a bounded number of blocks, and
// frees them when it ends.
//
// Against the heap it saves about 150-280 instructions per request under callgrind when it came in
// (OFREP single flag 19,872 -> 19,726, bulk 304 26,569 -> 26,286, /evaluate 19,820 -> 19,655). It
// relies on every kept block coming from operator new in its class's size and alignment, whichever
// thread took it, so that any thread may keep or free any block; and on a thread's lists being
// touched by that thread alone.
namespace answer_memory {

// The largest block kept on a list: larger lines come from the heap and go back to it.
inline constexpr std::size_t largest_kept = 256;

namespace detail {

// Two sizes: the usual line (a name, a short value and about 60 bytes of Beast's bookkeeping) and a
// longer one; enough blocks for the lines of the answers a worker has in flight at once.
inline constexpr std::size_t class_sizes[2] = {128, largest_kept};
inline constexpr std::uint32_t class_limits[2] = {1024, 256};

struct FreeBlock {
  FreeBlock* next;
};

// Plain data, so that a thread reaches its lists without a check of their construction: `room` is
// zero until the thread first keeps a block (which arranges for the lists to be freed when the
// thread ends), and again once they are.
struct Lists {
  FreeBlock* first[2];
  std::uint32_t room[2];
  bool started;
};
extern __thread Lists lists;

constexpr std::size_t class_of(std::size_t size) noexcept { return size <= class_sizes[0] ? 0 : 1; }

void* take_from_heap(std::size_t index);
void give_back(void* block, std::size_t index) noexcept;

inline void poison(void* block, std::size_t index) noexcept {
#if defined(__SANITIZE_ADDRESS__)
  // A line used after its answer has gone is caught as it would be on the heap.
  ASAN_POISON_MEMORY_REGION(block, class_sizes[index]);
#else
  (void)block;
  (void)index;
#endif
}

inline void unpoison(void* block, std::size_t index) noexcept {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(block, class_sizes[index]);
#else
  (void)block;
  (void)index;
#endif
}

}  // namespace detail

inline void* take(std::size_t size) {
  const std::size_t index = detail::class_of(size);
  detail::FreeBlock* block = detail::lists.first[index];
  if (!block) return detail::take_from_heap(index);
  detail::unpoison(block, index);
  detail::lists.first[index] = block->next;
  ++detail::lists.room[index];
  return block;
}

inline void give(void* memory, std::size_t size) noexcept {
  const std::size_t index = detail::class_of(size);
  if (detail::lists.room[index] == 0) return detail::give_back(memory, index);
  auto* block = static_cast<detail::FreeBlock*>(memory);
  block->next = detail::lists.first[index];
  detail::lists.first[index] = block;
  --detail::lists.room[index];
  detail::poison(block, index);
}

}  // namespace answer_memory

// Stateless: any two allocators share the memory, so an answer moves and copies as with the
// standard allocator, on any thread.
template <typename T>
class AnswerAllocator {
 public:
  using value_type = T;
  using is_always_equal = std::true_type;

  AnswerAllocator() noexcept = default;
  template <typename U>
  AnswerAllocator(const AnswerAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) {
    if (count > largest_kept_count) return std::allocator<T>().allocate(count);
    return static_cast<T*>(answer_memory::take(count * sizeof(T)));
  }
  void deallocate(T* pointer, std::size_t count) noexcept {
    if (count > largest_kept_count) return std::allocator<T>().deallocate(pointer, count);
    answer_memory::give(pointer, count * sizeof(T));
  }

 private:
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "blocks have the heap's own alignment");
  static constexpr std::size_t largest_kept_count = answer_memory::largest_kept / sizeof(T);
};

template <typename T, typename U>
constexpr bool operator==(const AnswerAllocator<T>&, const AnswerAllocator<U>&) noexcept {
  return true;
}

}  // namespace quennet::http_server
