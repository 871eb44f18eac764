#pragma once

// The text helpers every part of the program shares: UTF-8 reading and checking, Unicode white
// space, blank trimming for protocol fields, hexadecimal digits, ASCII case-insensitive comparison,
// decimal numbers and the duration notation of log lines. The UTF-8 and ASCII-case rules are those
// of common/, which the evaluator and the protocol codec use too.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/ascii.hpp"
#include "common/utf8.hpp"

namespace quennet::text {

using common::equals_ignoring_ascii_case;
using common::is_valid_utf8;
using common::utf8_decode;
using common::utf8_step;

// The Unicode White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t code_point);

// Trims Unicode white space (is_white_space) from both ends of UTF-8 text.
std::string_view trim_white_space(std::string_view text);

// Trims spaces and tabs from both ends: the optional white space around HTTP field values and
// list elements.
std::string_view trim_blanks(std::string_view text);

// The text with each maximal ill-formed UTF-8 subsequence (see utf8_step) replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view text);

// Lower-case hexadecimal digits, indexed by value.
inline constexpr char lower_hex_digits[] = "0123456789abcdef";

// The value of one hexadecimal digit in either case, or -1.
int hex_value(char character);

// The text with A-Z lowered; every other byte stays.
std::string ascii_lower(std::string_view text);

// Whether `text` ends with `suffix`, A-Z and a-z taken as the same.
bool ends_with_ignoring_ascii_case(std::string_view text, std::string_view suffix);

// Appends the value in decimal digits.
void append_unsigned(std::string& out, std::uint64_t value);

// A duration in the notation of log lines: the largest of s, ms, µs, ns that keeps the integer part
// non-zero, the remainder as decimals without trailing zeros ("2s", "12.5s", "250ms", "0ns").
// Negative durations count as zero.
std::string duration_notation(std::chrono::nanoseconds duration);

}  // namespace quennet::text
