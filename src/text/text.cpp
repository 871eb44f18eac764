#include "text/text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace quennet::text {

namespace {

char lower(char character) {
  return character >= 'A' && character <= 'Z' ? static_cast<char>(character - 'A' + 'a') : character;
}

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

int utf8_decode(std::string_view text, std::size_t index, char32_t& code_point) {
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char lead = byte(index);
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  int length;
  char32_t value;
  // The second byte's range excludes overlong forms, surrogates and code points above U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  for (int taken = 1; taken < length; ++taken) {
    const std::size_t at = index + static_cast<std::size_t>(taken);
    if (at >= text.size()) return -taken;
    const unsigned char next = byte(at);
    const unsigned char lower_bound = taken == 1 ? low : 0x80;
    const unsigned char upper_bound = taken == 1 ? high : 0xBF;
    if (next < lower_bound || next > upper_bound) return -taken;
    value = (value << 6) | (next & 0x3F);
  }
  code_point = value;
  return length;
}

int utf8_step(std::string_view text, std::size_t index) {
  char32_t ignored;
  return utf8_decode(text, index, ignored);
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t index = 0; index < text.size();) {
    const int step = utf8_step(text, index);
    if (step < 0) return false;
    index += static_cast<std::size_t>(step);
  }
  return true;
}

int hex_value(char character) {
  if (character >= '0' && character <= '9') return character - '0';
  if (character >= 'a' && character <= 'f') return character - 'a' + 10;
  if (character >= 'A' && character <= 'F') return character - 'A' + 10;
  return -1;
}

std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& character : lowered) character = lower(character);
  return lowered;
}

bool equals_ignoring_ascii_case(std::string_view left, std::string_view right) {
  if (left.size() != right.size()) return false;
  for (std::size_t index = 0; index < left.size(); ++index) {
    if (lower(left[index]) != lower(right[index])) return false;
  }
  return true;
}

bool ends_with_ignoring_ascii_case(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && equals_ignoring_ascii_case(text.substr(text.size() - suffix.size()), suffix);
}

std::string duration_notation(std::chrono::nanoseconds duration) {
  const std::int64_t count = std::max<std::int64_t>(duration.count(), 0);
  struct Unit {
    std::int64_t nanoseconds;
    std::string_view name;
  };
  static constexpr std::array<Unit, 4> units = {
      Unit{1'000'000'000, "s"}, Unit{1'000'000, "ms"}, Unit{1'000, "\u00b5s"}, Unit{1, "ns"}};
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
