/*
 * strip_nul_chars drops NUL code points and leading white space, writes U+FFFD for each byte of
 * ill-formed UTF-8, and stops once max_chars characters are kept.
 */
#include "state/detail/text_cleaning.hpp"

#include <algorithm>

#include "text/text.hpp"

namespace quennet::state {

std::string strip_nul_chars(std::string_view text, std::uint64_t max_chars) {
  std::string cleaned;
  cleaned.reserve(std::min<std::uint64_t>(text.size(), max_chars * 4));
  bool leading = true;
  std::uint64_t kept = 0;
  while (!text.empty() && kept < max_chars) {
    char32_t code_point = 0xFFFD;
    const int step = text::utf8_decode(text, 0, code_point);
    // Each byte of an ill-formed sequence counts as one replacement character.
    const std::size_t length = step > 0 ? static_cast<std::size_t>(step) : 1;
    const std::string_view bytes = text.substr(0, length);
    text.remove_prefix(length);
    // Dropped NULs and leading white space do not count toward max_chars.
    if (code_point == 0) continue;
    if (leading && text::is_white_space(code_point)) continue;
    leading = false;
    if (step > 0) {
      cleaned.append(bytes);
    } else {
      // Written in place of the single ill-formed byte consumed above.
      cleaned.append("\xEF\xBF\xBD");
    }
    ++kept;
  }
  return cleaned;
}

}  // namespace quennet::state
