#pragma once

// Lifetime arithmetic for the caches: it saturates, because the lifetimes the edge accepts (up to
// 1000 years) do not fit in signed 64-bit nanoseconds. The caches take their time from a
// runtime::TimeSource.

#include <chrono>
#include <cstdint>

namespace quennet::cache {

// a + b, held at the limits of std::int64_t instead of wrapping.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept;
// a - b, held at the limits of std::int64_t instead of wrapping.
std::int64_t saturating_subtract(std::int64_t a, std::int64_t b) noexcept;

// Whole seconds as nanoseconds; anything beyond about 292 years becomes nanoseconds::max(), which
// the caches treat as "does not expire within the life of the process".
std::chrono::nanoseconds saturating_seconds(std::uint64_t seconds) noexcept;

}  // namespace quennet::cache
