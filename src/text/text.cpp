#include "text/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

namespace quennet::text {

namespace {

// Length of the white-space character at `index` of text, or 0.
std::size_t white_space_at(std::string_view text, std::size_t index) {
  char32_t code_point = 0;
  const int step = utf8_decode(text, index, code_point);
  return step > 0 && is_white_space(code_point) ? static_cast<std::size_t>(step) : 0;
}

// Length of the white-space character that ends text, or 0.
std::size_t trailing_white_space(std::string_view text) {
  for (std::size_t length : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    if (text.size() >= length && white_space_at(text, text.size() - length) == length) return length;
  }
  return 0;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = white_space_at(text, 0);
    if (length == 0) break;
    text.remove_prefix(length);
  }
  while (std::size_t length = trailing_white_space(text)) text.remove_suffix(length);
  return text;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string replace_invalid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t index = 0; index < text.size();) {
    const int step = utf8_step(text, index);
    if (step > 0) {
      out.append(text.substr(index, static_cast<std::size_t>(step)));
      index += static_cast<std::size_t>(step);
    } else {
      out.append("\xEF\xBF\xBD");
      index += static_cast<std::size_t>(-step);
    }
  }
  return out;
}

int hex_value(char character) {
  if (character >= '0' && character <= '9') return character - '0';
  if (character >= 'a' && character <= 'f') return character - 'a' + 10;
  if (character >= 'A' && character <= 'F') return character - 'A' + 10;
  return -1;
}

std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& character : lowered) character = common::lower_ascii(character);
  return lowered;
}

bool ends_with_ignoring_ascii_case(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && equals_ignoring_ascii_case(text.substr(text.size() - suffix.size()), suffix);
}

void append_unsigned(std::string& out, std::uint64_t value) {
  char digits[20];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

std::string duration_notation(std::chrono::nanoseconds duration) {
  const std::int64_t count = std::max<std::int64_t>(duration.count(), 0);
  struct Unit {
    std::int64_t nanoseconds;
    std::string_view name;
  };
  static constexpr std::array<Unit, 4> units = {Unit{1'000'000'000, "s"}, Unit{1'000'000, "ms"}, Unit{1'000, "\u00b5s"},
                                                Unit{1, "ns"}};
  for (const Unit& unit : units) {
    if (count < unit.nanoseconds && unit.nanoseconds != 1) continue;
    std::string text = std::to_string(count / unit.nanoseconds);
    std::int64_t remainder = count % unit.nanoseconds;
    if (remainder != 0) {
      text += '.';
      // The remainder's digits, zero-padded to the unit's width, without trailing zeros.
      for (std::int64_t place = unit.nanoseconds / 10; place > 0 && remainder != 0; place /= 10) {
        text += static_cast<char>('0' + remainder / place);
        remainder %= place;
      }
    }
    text += unit.name;
    return text;
  }
  return "0ns";
}

}  // namespace quennet::text
