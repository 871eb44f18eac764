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

bool is_valid_utf8(std::string_view text) {
  std::size_t index = 0;
  while (index < text.size()) {
    auto lead = static_cast<std::uint8_t>(text[index]);
    if (lead < 0x80) {
      ++index;
      continue;
    }
    std::size_t length;
    std::uint32_t code;
    if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
      code = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      code = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      code = lead & 0x07;
    } else {
      return false;
    }
    if (index + length > text.size()) return false;
    for (std::size_t offset = 1; offset < length; ++offset) {
      auto next = static_cast<std::uint8_t>(text[index + offset]);
      if ((next & 0xc0) != 0x80) return false;
      code = (code << 6) | (next & 0x3f);
    }
    if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10ffff)) ||
        (code >= 0xd800 && code <= 0xdfff)) {
      return false;
    }
    index += length;
  }
  return true;
}

}  // namespace quennet::text
