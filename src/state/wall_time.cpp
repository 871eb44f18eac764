/*
 * Converts between wall-clock times, nanosecond durations and Unix milliseconds, saturating at the
 * int64 limits instead of wrapping.
 */
#include "state/wall_time.hpp"

#include <algorithm>

#include "common/saturating.hpp"

namespace quennet::state {

std::chrono::nanoseconds saturating_difference(WallTime later, WallTime earlier) noexcept {
  // Both times become nanosecond counts so the subtraction can saturate: the largest time minus a
  // negative one gives the largest duration.
  const auto later_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(later.time_since_epoch()).count();
  const auto earlier_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(earlier.time_since_epoch()).count();
  return std::chrono::nanoseconds(common::saturating_subtract(later_ns, earlier_ns));
}

std::chrono::nanoseconds saturating_sum(std::chrono::nanoseconds a, std::chrono::nanoseconds b) noexcept {
  return std::chrono::nanoseconds(common::saturating_add(a.count(), b.count()));
}

std::chrono::nanoseconds saturating_milliseconds(std::int64_t milliseconds) noexcept {
  // One millisecond is 1,000,000 ns, so counts beyond about 9.2e12 ms saturate to the largest
  // duration.
  return std::chrono::nanoseconds(common::saturating_multiply(milliseconds, std::int64_t{1'000'000}));
}

std::int64_t whole_milliseconds_or_zero(std::chrono::nanoseconds duration) noexcept {
  // duration_cast truncates toward zero, so 1.9 ms gives 1 and -0.5 ms gives 0.
  return std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count(), 0);
}

std::int64_t unix_now_ms(WallTime now) noexcept { return whole_milliseconds_or_zero(now.time_since_epoch()); }

WallTime wall_time_from_unix_ms(std::int64_t unix_ms) noexcept {
  // Zero and negative values map to the epoch; 1500 becomes 1,500,000,000 ns after it.
  if (unix_ms <= 0) return WallTime{};
  return WallTime(std::chrono::duration_cast<WallTime::duration>(saturating_milliseconds(unix_ms)));
}

}  // namespace quennet::state
