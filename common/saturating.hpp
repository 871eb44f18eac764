#pragma once

// Integer arithmetic held at the limits of its type instead of wrapping: lifetimes, delays and
// capacities come from configuration and may be as large as the type allows.

#include <concepts>
#include <limits>

namespace quennet::common {

template <std::integral Integer>
constexpr Integer saturating_add(Integer a, Integer b) noexcept {
  Integer result{};
  if (__builtin_add_overflow(a, b, &result)) {
    return b > 0 ? std::numeric_limits<Integer>::max() : std::numeric_limits<Integer>::min();
  }
  return result;
}

template <std::integral Integer>
constexpr Integer saturating_subtract(Integer a, Integer b) noexcept {
  Integer result{};
  if (__builtin_sub_overflow(a, b, &result)) {
    return b < 0 ? std::numeric_limits<Integer>::max() : std::numeric_limits<Integer>::min();
  }
  return result;
}

template <std::integral Integer>
constexpr Integer saturating_multiply(Integer a, Integer b) noexcept {
  Integer result{};
  if (__builtin_mul_overflow(a, b, &result)) {
    return (a < 0) == (b < 0) ? std::numeric_limits<Integer>::max() : std::numeric_limits<Integer>::min();
  }
  return result;
}

}  // namespace quennet::common
