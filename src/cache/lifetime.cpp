/*
 * Converts whole seconds to nanoseconds for entry lifetimes, saturating at nanoseconds::max()
 * instead of overflowing.
 */
#include "cache/lifetime.hpp"

#include <limits>

namespace quennet::cache {

std::chrono::nanoseconds saturating_seconds(std::uint64_t seconds) noexcept {
  constexpr std::uint64_t nanoseconds_per_second = 1'000'000'000;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Dividing first keeps the check itself from overflowing: the limit is 9223372036 seconds, about
  // 292 years, whose product still fits.
  if (seconds > max / nanoseconds_per_second) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * nanoseconds_per_second));
}

}  // namespace quennet::cache
