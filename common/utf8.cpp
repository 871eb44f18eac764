/*
 * Reads UTF-8 one sequence at a time and checks whole texts. utf8_decode does the reading: it
 * takes the lead byte's length and payload bits, then checks and folds in each continuation byte.
 * utf8_step is utf8_decode with the code point thrown away, and is_valid_utf8 walks a text with
 * it, skipping runs of ASCII first.
 */
#include "common/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace quennet::common {

int utf8_decode(std::string_view text, std::size_t index, char32_t& code_point) noexcept {
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char lead = byte(index);
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  // Lead bytes 0x80 to 0xC1 and 0xF5 to 0xFF fall to the final else and return -1; 0xC0 and 0xC1
  // could only start overlong two-byte forms.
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
  // Only the first continuation byte has the narrowed range. For example, E0 80 fails here with -1
  // because 0x80 is below 0xA0, so the ill-formed prefix is the lead byte alone.
  for (int taken = 1; taken < length; ++taken) {
    const std::size_t at = index + static_cast<std::size_t>(taken);
    // A sequence cut off by the end of the text returns the negated count of bytes it has: E2 82
    // at the very end gives -2.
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

int utf8_step(std::string_view text, std::size_t index) noexcept {
  char32_t ignored;
  return utf8_decode(text, index, ignored);
}

bool is_valid_utf8(std::string_view text) noexcept {
  const std::size_t size = text.size();
  std::size_t index = 0;
  while (index < size) {
    // Most texts are ASCII: take eight bytes at a time while no high bit is set.
    while (index + 8 <= size) {
      std::uint64_t block = 0;
      std::memcpy(&block, text.data() + index, 8);
      // A set high bit anywhere in the eight bytes ends the fast path; the byte-wise code below
      // then finds the first non-ASCII byte.
      if (block & 0x8080808080808080ull) break;
      index += 8;
    }
    if (index >= size) break;
    if (static_cast<unsigned char>(text[index]) < 0x80) {
      ++index;
      continue;
    }
    const int step = utf8_step(text, index);
    if (step < 0) return false;
    index += static_cast<std::size_t>(step);
  }
  return true;
}

}  // namespace quennet::common
