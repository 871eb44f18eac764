#pragma once

#include <string_view>

namespace quennet::text {

// Trims Unicode white space (ASCII blanks, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000) from both ends of UTF-8 text.
std::string_view trim_white_space(std::string_view text);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// At `index` (below text.size()): the length of the well-formed UTF-8 sequence that starts there,
// or, when there is none, the negated length of its ill-formed prefix (at least one byte), which is
// what a reader replaces by one U+FFFD.
int utf8_step(std::string_view text, std::size_t index);

}  // namespace quennet::text
