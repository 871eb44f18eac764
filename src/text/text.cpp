#include "text/text.hpp"

#include <cstdint>

namespace quennet::text {

namespace {

// Length of the white-space character at the start of text, or 0.
std::size_t leading_white_space(std::string_view text) {
  if (text.empty()) return 0;
  auto byte = [&](std::size_t index) { return static_cast<std::uint8_t>(text[index]); };
  std::uint8_t first = byte(0);
  if (first == ' ' || (first >= 0x09 && first <= 0x0d)) return 1;
  if (first == 0xc2 && text.size() >= 2 && (byte(1) == 0x85 || byte(1) == 0xa0)) return 2;
  if (text.size() < 3) return 0;
  std::uint32_t code = (std::uint32_t(first) << 16) | (std::uint32_t(byte(1)) << 8) | byte(2);
  if (code == 0xe19a80) return 3;                       // U+1680
  if (code >= 0xe28080 && code <= 0xe2808a) return 3;  // U+2000..U+200A
  if (code == 0xe280a8 || code == 0xe280a9 || code == 0xe280af) return 3;  // U+2028, U+2029, U+202F
  if (code == 0xe2819f || code == 0xe38080) return 3;  // U+205F, U+3000
  return 0;
}

// Length of the white-space character that ends text, or 0.
std::size_t trailing_white_space(std::string_view text) {
  for (std::size_t length : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    if (text.size() >= length && leading_white_space(text.substr(text.size() - length)) == length) return length;
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (std::size_t length = leading_white_space(text)) text.remove_prefix(length);
  while (std::size_t length = trailing_white_space(text)) text.remove_suffix(length);
  return text;
}

int utf8_step(std::string_view text, std::size_t index) {
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  unsigned char lead = byte(index);
  if (lead < 0x80) return 1;
  int length;
  // The second byte's range excludes overlong forms, surrogates and code points above U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  for (int taken = 1; taken < length; ++taken) {
    std::size_t at = index + static_cast<std::size_t>(taken);
    if (at >= text.size()) return -taken;
    unsigned char next = byte(at);
    unsigned char lower = taken == 1 ? low : 0x80;
    unsigned char upper = taken == 1 ? high : 0xBF;
    if (next < lower || next > upper) return -taken;
  }
  return length;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t index = 0; index < text.size();) {
    int step = utf8_step(text, index);
    if (step < 0) return false;
    index += static_cast<std::size_t>(step);
  }
  return true;
}

}  // namespace quennet::text
