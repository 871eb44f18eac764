#include "state/wall_time.hpp"

#include <limits>

#include "cache/lifetime.hpp"

namespace quennet::state {

std::chrono::nanoseconds saturating_difference(WallTime later, WallTime earlier) noexcept {
  const auto later_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(later.time_since_epoch()).count();
  const auto earlier_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(earlier.time_since_epoch()).count();
  return std::chrono::nanoseconds(cache::saturating_subtract(later_ns, earlier_ns));
}

std::chrono::nanoseconds saturating_sum(std::chrono::nanoseconds a, std::chrono::nanoseconds b) noexcept {
  return std::chrono::nanoseconds(cache::saturating_add(a.count(), b.count()));
}

std::chrono::nanoseconds saturating_milliseconds(std::int64_t milliseconds) noexcept {
  std::int64_t nanoseconds = 0;
  if (__builtin_mul_overflow(milliseconds, std::int64_t{1'000'000}, &nanoseconds)) {
    return milliseconds > 0 ? std::chrono::nanoseconds::max() : std::chrono::nanoseconds::min();
  }
  return std::chrono::nanoseconds(nanoseconds);
}

WallTime wall_time_from_unix_ms(std::int64_t unix_ms) noexcept {
  if (unix_ms <= 0) return WallTime{};
  return WallTime(std::chrono::duration_cast<WallTime::duration>(saturating_milliseconds(unix_ms)));
}

}  // namespace quennet::state
