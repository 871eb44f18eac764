/*
 * Parses decimal number text into a double in two passes. A hand-written scan checks the accepted
 * grammar and records the integer and fraction digit counts and where the mantissa ends.
 * std::from_chars then does the conversion. When from_chars reports the value out of range, the
 * recorded mantissa layout and the exponent decide between infinity and zero. The sign is stripped
 * first and applied last, so both passes see unsigned text.
 */
#include "evaluator/number_text.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "common/ascii.hpp"

namespace quennet::evaluator {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<double> parse_number(std::string_view text) {
  bool negative = false;
  // The sign is taken off here because from_chars in general format does not accept a leading '+'.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // The words are matched after the sign is removed, so "-Infinity" gives negative infinity, while
  // "in" or "infinite" fall through and fail the digit scan.
  if (common::equals_ignoring_ascii_case(text, "inf") || common::equals_ignoring_ascii_case(text, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (common::equals_ignoring_ascii_case(text, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // Validate the grammar ourselves; the converter below is more permissive than wanted.
  std::size_t index = 0;
  std::size_t integer_digits = 0;
  std::size_t fraction_digits = 0;
  while (index < text.size() && is_digit(text[index])) ++index, ++integer_digits;
  if (index < text.size() && text[index] == '.') {
    ++index;
    while (index < text.size() && is_digit(text[index])) ++index, ++fraction_digits;
  }
  // A lone "." or text such as "e5" has no mantissa digits and is refused here.
  if (integer_digits + fraction_digits == 0) return std::nullopt;
  const std::size_t mantissa_end = index;
  long long exponent = 0;
  if (index < text.size() && (text[index] == 'e' || text[index] == 'E')) {
    ++index;
    bool exponent_negative = false;
    if (index < text.size() && (text[index] == '+' || text[index] == '-')) {
      exponent_negative = text[index] == '-';
      ++index;
    }
    const std::size_t exponent_start = index;
    while (index < text.size() && is_digit(text[index])) {
      // Exponent digits stop accumulating at a billion, so a very long exponent cannot overflow
      // and is still far beyond the range of a double.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[index] - '0');
      ++index;
    }
    if (index == exponent_start) return std::nullopt;
    if (exponent_negative) exponent = -exponent;
  }
  if (index != text.size()) return std::nullopt;

  double value = 0.0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (error == std::errc::result_out_of_range) {
    // Too large or too small to represent: the position of the first significant digit tells which.
    long long first_significant = 0;  // decimal exponent of the leading non-zero digit, plus one
    bool found = false;
    for (std::size_t position = 0; position < mantissa_end && !found; ++position) {
      if (text[position] == '.') continue;
      if (text[position] != '0') {
        found = true;
        // For "12e400": '1' at position 0 with integer_digits 2 gives 2, and 2 + 400 > 0 means
        // infinity. For "0.00012e-400": '1' at position 5 gives -(5-1-1) = -3, and -3 - 400 <= 0
        // means zero.
        first_significant = position < integer_digits ? static_cast<long long>(integer_digits - position)
                                                      : -static_cast<long long>(position - integer_digits - 1);
      }
    }
    value = found && first_significant + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  // The sign is applied last, so "-0" gives negative zero and negative out-of-range texts give
  // negative infinity or negative zero.
  return negative ? -value : value;
}

}  // namespace quennet::evaluator
