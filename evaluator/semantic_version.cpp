/*
 * Parses semantic version text into three numbers plus views of the pre-release and build parts,
 * and orders two such versions. Parsing reads the numbers with take_number and then validates the
 * pre-release and build identifiers with valid_identifiers. Comparison walks the same
 * dot-separated identifiers with next_identifier inside compare_identifier_lists. Because the
 * parts are views, the text given to parse_semantic_version must stay alive while the version is
 * used.
 */
#include "evaluator/semantic_version.hpp"

#include <algorithm>

namespace quennet::evaluator {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_character(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view text) { return std::all_of(text.begin(), text.end(), is_digit); }

// Reads a number without leading zeros that fits 64 bits; moves `text` past it.
std::optional<std::uint64_t> take_number(std::string_view& text) {
  std::size_t length = 0;
  while (length < text.size() && is_digit(text[length])) ++length;
  // This rejects "01" but accepts "0"; a run of no digits also fails.
  if (length == 0 || (length > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t index = 0; index < length; ++index) {
    const std::uint64_t digit = static_cast<std::uint64_t>(text[index] - '0');
    // The overflow is checked before multiplying. For 18446744073709551616, the last step finds
    // 1844674407370955161 > (UINT64_MAX - 6) / 10 and returns null instead of wrapping.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  text.remove_prefix(length);
  return value;
}

bool valid_identifiers(std::string_view text, bool numeric_without_leading_zero) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view identifier = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    // An empty identifier, as in "a..b" or a trailing dot, fails here.
    if (identifier.empty() || !std::all_of(identifier.begin(), identifier.end(), is_identifier_character)) return false;
    // The leading-zero rule touches only all-digit identifiers: "0" and "0a" pass, while "01"
    // fails when the flag is set.
    if (numeric_without_leading_zero && identifier.size() > 1 && identifier[0] == '0' && all_digits(identifier))
      return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::string_view next_identifier(std::string_view& rest) {
  const std::size_t dot = rest.find('.');
  const std::string_view identifier = rest.substr(0, dot);
  // Without a dot the rest becomes empty, which ends the loop in compare_identifier_lists.
  rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  return identifier;
}

std::strong_ordering compare_bytes(std::string_view left, std::string_view right) {
  const int result = left.compare(right);
  return result < 0   ? std::strong_ordering::less
         : result > 0 ? std::strong_ordering::greater
                      : std::strong_ordering::equal;
}

// Digits-only texts by numeric value, then by length (more leading zeros rank higher).
std::strong_ordering compare_digit_texts(std::string_view left, std::string_view right) {
  // Leading zeros are stripped. An all-zero text becomes empty, because find_first_not_of gives
  // npos and min clamps it to the size. "007" and "7" thus have equal values, and the final length
  // check ranks "007" higher.
  const std::string_view left_value = left.substr(std::min(left.find_first_not_of('0'), left.size()));
  const std::string_view right_value = right.substr(std::min(right.find_first_not_of('0'), right.size()));
  // Once zeros are stripped, a shorter digit run is the smaller number, so any length can be
  // compared without converting or overflowing.
  if (auto order = left_value.size() <=> right_value.size(); order != 0) return order;
  if (auto order = compare_bytes(left_value, right_value); order != 0) return order;
  return left.size() <=> right.size();
}

std::strong_ordering compare_identifier_lists(std::string_view left, std::string_view right) {
  while (!left.empty() && !right.empty()) {
    const std::string_view left_identifier = next_identifier(left);
    const std::string_view right_identifier = next_identifier(right);
    const bool left_numeric = all_digits(left_identifier);
    const bool right_numeric = all_digits(right_identifier);
    std::strong_ordering order = std::strong_ordering::equal;
    if (left_numeric && right_numeric) {
      order = compare_digit_texts(left_identifier, right_identifier);
    } else if (left_numeric != right_numeric) {
      order = left_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      order = compare_bytes(left_identifier, right_identifier);
    }
    if (order != 0) return order;
  }
  // A list that runs out first ranks lower: "alpha" against "alpha.1" gives false <=> true, which
  // is less.
  return !left.empty() <=> !right.empty();
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  auto major = take_number(text);
  if (!major || text.empty() || text[0] != '.') return std::nullopt;
  text.remove_prefix(1);
  auto minor = take_number(text);
  if (!minor || text.empty() || text[0] != '.') return std::nullopt;
  text.remove_prefix(1);
  auto patch = take_number(text);
  if (!patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  if (!text.empty() && text[0] == '-') {
    const std::size_t plus = text.find('+');
    // The pre-release runs up to the first '+' or to the end. remove_prefix then skips the '-' and
    // that text, leaving any '+' for the build check.
    version.pre_release = text.substr(1, plus == std::string_view::npos ? text.npos : plus - 1);
    if (!valid_identifiers(version.pre_release, true)) return std::nullopt;
    text.remove_prefix(1 + version.pre_release.size());
  }
  if (!text.empty() && text[0] == '+') {
    version.build = text.substr(1);
    if (!valid_identifiers(version.build, false)) return std::nullopt;
    // The build runs to the end of the text, so nothing may follow it.
    text = {};
  }
  if (!text.empty()) return std::nullopt;
  return version;
}

std::strong_ordering compare_semantic_versions(const SemanticVersion& left, const SemanticVersion& right) {
  if (auto order = left.major <=> right.major; order != 0) return order;
  if (auto order = left.minor <=> right.minor; order != 0) return order;
  if (auto order = left.patch <=> right.patch; order != 0) return order;
  // When only one side has a pre-release, that alone decides: 1.0.0-alpha ranks below 1.0.0.
  if (left.pre_release.empty() != right.pre_release.empty()) {
    return left.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto order = compare_identifier_lists(left.pre_release, right.pre_release); order != 0) return order;
  return compare_identifier_lists(left.build, right.build);
}

}  // namespace quennet::evaluator
