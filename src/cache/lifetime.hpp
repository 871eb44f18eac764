#pragma once

// Lifetime arithmetic for the caches: it saturates (common/saturating.hpp), because the lifetimes the
// edge accepts (up to 1000 years) do not fit in signed 64-bit nanoseconds. The caches take their
// time from a runtime::TimeSource.

#include <chrono>
#include <cstdint>

namespace quennet::cache {

// Whole seconds as nanoseconds; anything beyond about 292 years becomes nanoseconds::max(), which
// the caches treat as "does not expire within the life of the process".
std::chrono::nanoseconds saturating_seconds(std::uint64_t seconds) noexcept;

}  // namespace quennet::cache
