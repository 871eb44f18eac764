#pragma once

// Reading and checking UTF-8. Well-formed means: no overlong forms, no surrogates, nothing above
// U+10FFFF.

#include <cstddef>
#include <string_view>

namespace quennet::common {

bool is_valid_utf8(std::string_view text) noexcept;

// At `index` (below text.size()): the length of the well-formed UTF-8 sequence that starts there,
// or, when there is none, the negated length of its ill-formed prefix (at least one byte), which is
// what a reader replaces by one U+FFFD.
int utf8_step(std::string_view text, std::size_t index) noexcept;

// utf8_step, and for a well-formed sequence its code point in `code_point` (left alone otherwise).
int utf8_decode(std::string_view text, std::size_t index, char32_t& code_point) noexcept;

}  // namespace quennet::common
