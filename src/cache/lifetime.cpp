#include "cache/lifetime.hpp"

#include <limits>

namespace quennet::cache {

std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t result = 0;
  if (__builtin_add_overflow(a, b, &result)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return result;
}

std::int64_t saturating_subtract(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t result = 0;
  if (__builtin_sub_overflow(a, b, &result)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return result;
}

std::chrono::nanoseconds saturating_seconds(std::uint64_t seconds) noexcept {
  constexpr std::uint64_t nanoseconds_per_second = 1'000'000'000;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (seconds > max / nanoseconds_per_second) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * nanoseconds_per_second));
}

}  // namespace quennet::cache
