#pragma once

// A counter that many threads raise often and few read: each thread adds into a cell of its own
// cache line, and a read sums the cells. One shared atomic would bounce its line between the cores
// of every thread that adds, on each add. The total is exact once the adds have returned; a read
// during adds sees each add whole or not at all.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "runtime/thread_index.hpp"

namespace quennet::state {

class StripedCounter {
 public:
  StripedCounter() = default;
  StripedCounter(const StripedCounter&) = delete;
  StripedCounter& operator=(const StripedCounter&) = delete;

  // Any thread; never waits.
  void add(std::uint64_t count) noexcept { cells_[own_cell()].value.fetch_add(count, std::memory_order_relaxed); }
  StripedCounter& operator+=(std::uint64_t count) noexcept {
    add(count);
    return *this;
  }

  // The sum of every add so far.
  std::uint64_t load(std::memory_order order = std::memory_order_relaxed) const noexcept {
    std::uint64_t total = 0;
    for (const Cell& cell : cells_) total += cell.value.load(order);
    return total;
  }

  // Sets the total; not meant to meet concurrent adds (start-up and tests).
  StripedCounter& operator=(std::uint64_t total) noexcept {
    for (Cell& cell : cells_) cell.value.store(0, std::memory_order_relaxed);
    cells_[0].value.store(total, std::memory_order_relaxed);
    return *this;
  }

 private:
  static constexpr std::size_t cell_count = 32;
  struct alignas(64) Cell {
    std::atomic<std::uint64_t> value{0};
  };

  // The HTTP workers get cells of their own as long as there are fewer of them than cells (see
  // runtime::thread_index). Threads that share a cell still count exactly.
  static std::size_t own_cell() noexcept { return runtime::thread_index() % cell_count; }

  std::array<Cell, cell_count> cells_{};
};

}  // namespace quennet::state
