#pragma once

// Faults a test makes the server meet where nothing from outside can make it fail reliably.

#include <atomic>

namespace quennet::http_server::detail {

// How many of the next accepted connections fail to be placed, as if placing them had thrown.
inline std::atomic<int> injected_placement_faults{0};

// Takes one injected placement fault, if one is left.
inline bool take_injected_placement_fault() noexcept {
  int left = injected_placement_faults.load(std::memory_order_relaxed);
  while (left > 0 && !injected_placement_faults.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
  }
  return left > 0;
}

}  // namespace quennet::http_server::detail
