#include "state/text_cleaning.hpp"

#include <algorithm>

namespace quennet::state {

namespace {

constexpr char32_t replacement_character = 0xFFFD;

struct Decoded {
  char32_t code_point;
  std::size_t length;  // bytes consumed
  bool valid;
};

// One UTF-8 sequence at the start of `text` (not empty). An invalid sequence consumes one byte.
Decoded decode_one(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  char32_t code_point = 0;
  char32_t minimum = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code_point = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code_point = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code_point = lead & 0x07, minimum = 0x10000;
  } else {
    return {replacement_character, 1, false};
  }
  if (text.size() < length) return {replacement_character, 1, false};
  for (std::size_t index = 1; index < length; ++index) {
    const auto continuation = static_cast<unsigned char>(text[index]);
    if ((continuation & 0xC0) != 0x80) return {replacement_character, 1, false};
    code_point = (code_point << 6) | (continuation & 0x3F);
  }
  if (code_point < minimum || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    return {replacement_character, 1, false};
  }
  return {code_point, length, true};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string strip_nul_chars(std::string_view text, std::uint64_t max_chars) {
  std::string cleaned;
  cleaned.reserve(std::min<std::uint64_t>(text.size(), max_chars * 4));
  bool leading = true;
  std::uint64_t kept = 0;
  while (!text.empty() && kept < max_chars) {
    const Decoded decoded = decode_one(text);
    const std::string_view bytes = text.substr(0, decoded.length);
    text.remove_prefix(decoded.length);
    if (decoded.code_point == 0) continue;
    if (leading && is_white_space(decoded.code_point)) continue;
    leading = false;
    if (decoded.valid) {
      cleaned.append(bytes);
    } else {
      cleaned.append("\xEF\xBF\xBD");
    }
    ++kept;
  }
  return cleaned;
}

}  // namespace quennet::state
