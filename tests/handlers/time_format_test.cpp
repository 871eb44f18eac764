/*
 * Checks the RFC 3339 text written for a system_clock time point, for a count of Unix
 * milliseconds, and when appended to existing text. The expected texts are in UTC with "+00:00".
 * The fraction takes 3, 6 or 9 digits, the fewest that hold it exactly, or none when it is zero.
 */
#include "handlers/detail/time_format.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quennet::handlers {
namespace {

using namespace std::chrono;

// duration_cast to the clock's own unit drops anything finer, so the nanosecond cases need a clock
// that keeps nanoseconds.
system_clock::time_point at(seconds since_epoch, nanoseconds fraction = nanoseconds(0)) {
  return system_clock::time_point(duration_cast<system_clock::duration>(since_epoch + fraction));
}

constexpr seconds march_4_2025{1'741'064'767};  // 2025-03-04T05:06:07Z

// Digits by precision: 250 ms gives .250 and 500 ms gives .500, with three digits kept and no
// zeros dropped. 120 µs gives .000120 and 1 ns gives .000000001. 100 000 010 ns needs all nine:
// .100000010.
TEST(Rfc3339, Renderings) {
  struct Case {
    system_clock::time_point time;
    const char* expected;
  };
  const Case cases[] = {
      {at(seconds(0)), "1970-01-01T00:00:00+00:00"},
      {at(march_4_2025), "2025-03-04T05:06:07+00:00"},
      {at(march_4_2025, milliseconds(250)), "2025-03-04T05:06:07.250+00:00"},
      {at(march_4_2025, milliseconds(500)), "2025-03-04T05:06:07.500+00:00"},
      {at(march_4_2025, microseconds(120)), "2025-03-04T05:06:07.000120+00:00"},
      {at(march_4_2025, microseconds(1)), "2025-03-04T05:06:07.000001+00:00"},
      {at(march_4_2025, microseconds(999'999)), "2025-03-04T05:06:07.999999+00:00"},
      {at(march_4_2025, nanoseconds(1)), "2025-03-04T05:06:07.000000001+00:00"},
      {at(march_4_2025, nanoseconds(123'456'789)), "2025-03-04T05:06:07.123456789+00:00"},
      {at(march_4_2025, nanoseconds(100'000'010)), "2025-03-04T05:06:07.100000010+00:00"},
      // Leap days and the ends of months and years.
      {at(seconds(1'709'251'199)), "2024-02-29T23:59:59+00:00"},
      {at(seconds(951'782'400)), "2000-02-29T00:00:00+00:00"},
      {at(seconds(978'307'199)), "2000-12-31T23:59:59+00:00"},
      {at(seconds(4'107'542'400)), "2100-03-01T00:00:00+00:00"},
      // Before the epoch the fraction still counts forward from the whole second.
      {at(seconds(-1), milliseconds(500)), "1969-12-31T23:59:59.500+00:00"},
      {at(seconds(-86'400)), "1969-12-31T00:00:00+00:00"},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(format_rfc3339(test.time), test.expected);
  }
}

TEST(Rfc3339, UnixMillis) {
  // Zero milliseconds writes no fraction, and 1 ms writes .001.
  EXPECT_EQ(format_rfc3339_unix_millis(0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(format_rfc3339_unix_millis(1), "1970-01-01T00:00:00.001+00:00");
  EXPECT_EQ(format_rfc3339_unix_millis(1'741'064'767'250), "2025-03-04T05:06:07.250+00:00");
  EXPECT_EQ(format_rfc3339_unix_millis(1'741'064'767'000), "2025-03-04T05:06:07+00:00");
  // The largest cell value lies far past year 9999: written in full, never wrapped.
  const std::string far = format_rfc3339_unix_millis(std::numeric_limits<std::uint64_t>::max());
  // Only the time of day is pinned, so the year's digit count is left open.
  EXPECT_TRUE(far.ends_with("T14:25:51.615+00:00")) << far;
  EXPECT_NE(far[0], '-') << far;
}

// append_rfc3339 adds to the end and keeps what the string already held.
TEST(Rfc3339, AppendsToExistingText) {
  std::string out = "at ";
  append_rfc3339(out, at(march_4_2025));
  EXPECT_EQ(out, "at 2025-03-04T05:06:07+00:00");
}

}  // namespace
}  // namespace quennet::handlers
