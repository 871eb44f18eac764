#pragma once

// RFC 3339 texts of wall-clock times, as the health endpoints report them: UTC with the numeric
// offset "+00:00" (never "Z"), and a fraction of the second only when it is not zero, in 3, 6 or
// 9 digits, the fewest that hold it exactly: 2025-03-04T05:06:07+00:00,
// 2025-03-04T05:06:07.250+00:00, 2025-03-04T05:06:07.000001+00:00.

#include <chrono>
#include <cstdint>
#include <string>

namespace quennet::handlers {

// Appends the time; times before 1970 are written as well (proleptic Gregorian calendar).
void append_rfc3339(std::string& out, std::chrono::system_clock::time_point time);
std::string format_rfc3339(std::chrono::system_clock::time_point time);

// For the cells that hold milliseconds since the Unix epoch. Covers the whole unsigned range
// (years past 9999 get as many digits as they need).
void append_rfc3339_unix_millis(std::string& out, std::uint64_t millis);
std::string format_rfc3339_unix_millis(std::uint64_t millis);

}  // namespace quennet::handlers
