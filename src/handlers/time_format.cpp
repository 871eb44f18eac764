/*
 * Formats system-clock time points and Unix millisecond counts as RFC 3339 text in UTC. Each
 * public entry splits its input into whole seconds and a non-negative nanosecond fraction.
 * append_rfc3339_parts then turns these into a civil date and fixed-width fields, ending with
 * +00:00. The format_ variants return a new string; the append_ variants extend the caller's.
 */
#include "handlers/detail/time_format.hpp"

#include <array>
#include <charconv>

namespace quennet::handlers {

namespace {

constexpr std::int64_t seconds_per_day = 86'400;

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (era-based, exact for the whole int64 day
// range that a seconds count can reach).
CivilDate civil_from_days(std::int64_t days) {
  days += 719'468;
  // Rounds down rather than toward zero for negative days, so day_of_era stays non-negative and
  // the unsigned arithmetic below does not wrap.
  const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const auto day_of_era = static_cast<std::uint64_t>(days - era * 146'097);
  const std::uint64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const std::uint64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::uint64_t shifted_month = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<unsigned>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  // A year here starts in March, so January and February belong to the following calendar year.
  const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// Writes exactly `width` zero-padded digits, at most 20, and drops any higher digits, so callers
// pass values that fit.
void append_digits(std::string& out, std::uint64_t value, int width) {
  std::array<char, 20> digits{};
  for (int index = width - 1; index >= 0; --index) {
    digits[static_cast<std::size_t>(index)] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits.data(), static_cast<std::size_t>(width));
}

// Years outside 0..9999 are written unpadded by std::to_chars, with a minus sign when negative; 24
// bytes hold any int64.
void append_year(std::string& out, std::int64_t year) {
  if (year >= 0 && year <= 9999) {
    append_digits(out, static_cast<std::uint64_t>(year), 4);
    return;
  }
  std::array<char, 24> text{};
  const auto result = std::to_chars(text.data(), text.data() + text.size(), year);
  out.append(text.data(), result.ptr);
}

// seconds: since the Unix epoch (may be negative); nanoseconds: 0..999'999'999.
void append_rfc3339_parts(std::string& out, std::int64_t seconds, std::uint32_t nanoseconds) {
  std::int64_t days = seconds / seconds_per_day;
  std::int64_t second_of_day = seconds % seconds_per_day;
  // Division truncates toward zero, so a negative count moves back one day: seconds -1 gives
  // 86'399 on day -1, that is 1969-12-31T23:59:59.
  if (second_of_day < 0) {
    second_of_day += seconds_per_day;
    --days;
  }
  const CivilDate date = civil_from_days(days);
  append_year(out, date.year);
  out.push_back('-');
  append_digits(out, date.month, 2);
  out.push_back('-');
  append_digits(out, date.day, 2);
  out.push_back('T');
  append_digits(out, static_cast<std::uint64_t>(second_of_day / 3600), 2);
  out.push_back(':');
  append_digits(out, static_cast<std::uint64_t>(second_of_day / 60 % 60), 2);
  out.push_back(':');
  append_digits(out, static_cast<std::uint64_t>(second_of_day % 60), 2);
  // Omitted when zero, otherwise 3, 6 or 9 digits, the shortest that is exact: 500'000'000 gives
  // .500 and 250'000 gives .000250.
  if (nanoseconds != 0) {
    out.push_back('.');
    if (nanoseconds % 1'000'000 == 0) {
      append_digits(out, nanoseconds / 1'000'000, 3);
    } else if (nanoseconds % 1'000 == 0) {
      append_digits(out, nanoseconds / 1'000, 6);
    } else {
      append_digits(out, nanoseconds, 9);
    }
  }
  out.append("+00:00");
}

}  // namespace

void append_rfc3339(std::string& out, std::chrono::system_clock::time_point time) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  std::int64_t seconds = since_epoch / 1'000'000'000;
  std::int64_t nanoseconds = since_epoch % 1'000'000'000;
  // The same correction: -1 nanosecond becomes seconds -1 with 999'999'999 nanoseconds.
  if (nanoseconds < 0) {
    nanoseconds += 1'000'000'000;
    --seconds;
  }
  append_rfc3339_parts(out, seconds, static_cast<std::uint32_t>(nanoseconds));
}

std::string format_rfc3339(std::chrono::system_clock::time_point time) {
  std::string out;
  append_rfc3339(out, time);
  return out;
}

void append_rfc3339_unix_millis(std::string& out, std::uint64_t millis) {
  append_rfc3339_parts(out, static_cast<std::int64_t>(millis / 1000),
                       static_cast<std::uint32_t>(millis % 1000) * 1'000'000);
}

std::string format_rfc3339_unix_millis(std::uint64_t millis) {
  std::string out;
  append_rfc3339_unix_millis(out, millis);
  return out;
}

}  // namespace quennet::handlers
