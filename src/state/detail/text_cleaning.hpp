#pragma once

// Cleaning of texts that peers report about themselves before the edge keeps them.

#include <cstdint>
#include <string>
#include <string_view>

namespace quennet::state {

// The text without U+0000 characters, with its leading Unicode white space removed (after the
// U+0000 removal, so blanks behind leading U+0000 go too), cut to its first `max_chars` characters
// (Unicode scalar values; a character is never cut in its UTF-8 form). Bytes that are not valid
// UTF-8 each count as one character and come out as U+FFFD.
std::string strip_nul_chars(std::string_view text, std::uint64_t max_chars);

}  // namespace quennet::state
