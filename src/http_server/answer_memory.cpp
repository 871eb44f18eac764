#include "http_server/answer_memory.hpp"

namespace quennet::http_server::answer_memory {

namespace detail {

__thread Lists lists;

namespace {

// Frees the thread's kept blocks when the thread ends, and leaves its lists without room: a line
// freed later (by another object ending with the thread) goes straight back to the heap.
struct ListsEnd {
  ~ListsEnd() {
    for (std::size_t index = 0; index < 2; ++index) {
      while (FreeBlock* block = lists.first[index]) {
        unpoison(block, index);
        lists.first[index] = block->next;
        ::operator delete(static_cast<void*>(block), class_sizes[index]);
      }
      lists.room[index] = 0;
    }
  }
};

}  // namespace

void* take_from_heap(std::size_t index) { return ::operator new(class_sizes[index]); }

void give_back(void* block, std::size_t index) noexcept {
  if (!lists.started) {
    lists.started = true;
    try {
      thread_local ListsEnd end;
      (void)end;
      lists.room[0] = class_limits[0];
      lists.room[1] = class_limits[1];
      return give(block, class_sizes[index]);
    } catch (...) {
      // Without its end arranged the thread keeps nothing.
    }
  }
  ::operator delete(block, class_sizes[index]);
}

}  // namespace detail

}  // namespace quennet::http_server::answer_memory
