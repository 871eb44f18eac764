/*
 * Hands out dense thread numbers from one process-wide counter; relaxed order suffices, as only
 * distinct values matter.
 */
#include "runtime/thread_index.hpp"

#include <atomic>

namespace quennet::runtime::detail {

std::uint32_t next_thread_index() noexcept {
  static std::atomic<std::uint32_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace quennet::runtime::detail
