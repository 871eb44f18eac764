#pragma once

// A small dense number per thread: threads are numbered 0, 1, 2, ... in the order they first ask,
// and each keeps its number for its whole life. Data kept per thread in a fixed number of cells
// (counters, queue shards, reader slots) takes the cell `thread_index() % cells`: threads that start
// one after the other, as the HTTP workers do, get cells of their own while there are fewer of them
// than cells, and threads beyond that share cells. Asking costs a read of a thread-local once the
// thread has its number.

#include <cstdint>

namespace quennet::runtime {

namespace detail {

// The calling thread's number plus one; 0 until it first asks.
inline constinit thread_local std::uint32_t thread_index_plus_one = 0;
// Gives the calling thread the next number.
std::uint32_t next_thread_index() noexcept;

}  // namespace detail

inline std::uint32_t thread_index() noexcept {
  std::uint32_t index = detail::thread_index_plus_one;
  if (index == 0) [[unlikely]] {
    index = detail::next_thread_index() + 1;
    detail::thread_index_plus_one = index;
  }
  return index - 1;
}

}  // namespace quennet::runtime
