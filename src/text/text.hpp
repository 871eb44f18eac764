#pragma once

// The text helpers every part of the program shares: UTF-8 reading and checking, Unicode white
// space, blank trimming for protocol fields, hexadecimal digits, ASCII case-insensitive comparison
// and the duration notation of log lines. (The evaluator and the protocol codec keep their own
// small copies: they know nothing of the program.)

#include <chrono>
#include <string>
#include <string_view>

namespace quennet::text {

// The Unicode White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t code_point);

// Trims Unicode white space (is_white_space) from both ends of UTF-8 text.
std::string_view trim_white_space(std::string_view text);

// Trims spaces and tabs from both ends: the optional white space around HTTP field values and
// list elements.
std::string_view trim_blanks(std::string_view text);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// At `index` (below text.size()): the length of the well-formed UTF-8 sequence that starts there,
// or, when there is none, the negated length of its ill-formed prefix (at least one byte), which is
// what a reader replaces by one U+FFFD.
int utf8_step(std::string_view text, std::size_t index);

// utf8_step, and for a well-formed sequence its code point in `code_point` (left alone otherwise).
int utf8_decode(std::string_view text, std::size_t index, char32_t& code_point);

// Lower-case hexadecimal digits, indexed by value.
inline constexpr char lower_hex_digits[] = "0123456789abcdef";

// The value of one hexadecimal digit in either case, or -1.
int hex_value(char character);

// The text with A-Z lowered; every other byte stays.
std::string ascii_lower(std::string_view text);

// Equal when A-Z and a-z are taken as the same; every other byte must match exactly.
bool equals_ignoring_ascii_case(std::string_view left, std::string_view right);

// Whether `text` ends with `suffix`, A-Z and a-z taken as the same.
bool ends_with_ignoring_ascii_case(std::string_view text, std::string_view suffix);

// A duration in the notation of log lines: the largest of s, ms, µs, ns that keeps the integer part
// non-zero, the remainder as decimals without trailing zeros ("2s", "12.5s", "250ms", "0ns").
// Negative durations count as zero.
std::string duration_notation(std::chrono::nanoseconds duration);

}  // namespace quennet::text
