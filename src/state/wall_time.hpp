#pragma once

// Wall-clock time for the state: the times that the status record and the client store keep travel
// in files and messages as Unix milliseconds, so they are system-clock times, never monotonic ones.
// They are read from the state's runtime::TimeSource; here is their saturating arithmetic.

#include <chrono>
#include <cstdint>
#include <optional>

#include "runtime/time_source.hpp"

namespace quennet::state {

// Nanosecond resolution on this platform.
using WallTime = runtime::WallTime;

// later - earlier, held at the limits instead of wrapping.
std::chrono::nanoseconds saturating_difference(WallTime later, WallTime earlier) noexcept;
// a + b for durations, held at the limits instead of wrapping.
std::chrono::nanoseconds saturating_sum(std::chrono::nanoseconds a, std::chrono::nanoseconds b) noexcept;
// Milliseconds as nanoseconds, held at the limits instead of wrapping.
std::chrono::nanoseconds saturating_milliseconds(std::int64_t milliseconds) noexcept;

// Whole milliseconds of a duration (truncated), 0 for a negative one.
std::int64_t whole_milliseconds_or_zero(std::chrono::nanoseconds duration) noexcept;

// Wall time as Unix milliseconds: 0 before 1970.
std::int64_t unix_now_ms(WallTime now) noexcept;

// A time in Unix milliseconds as a wall-clock time: negative values count as 0, values beyond the
// clock's range as its largest time.
WallTime wall_time_from_unix_ms(std::int64_t unix_ms) noexcept;

}  // namespace quennet::state
