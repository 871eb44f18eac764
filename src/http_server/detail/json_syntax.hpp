#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Internal to the JSON reader: the texts of its faults and their positions.
namespace quennet::http_server::json_text {

// "<message> at line L column C": the line and column of the byte offset `end`, counting the bytes
// before it (a column is 0 before the first byte of a line).
std::string at_position(std::string_view message, std::string_view text, std::size_t end);

// Finds the first syntax fault of `text` read as one JSON value, in the reader's order and words,
// with its position; empty when the text is well formed.
std::string find_syntax_fault(std::string_view text, std::size_t depth_limit);

// Whether a number that the double type cannot hold lies beyond its largest value (rather than
// below its smallest, which reads as zero).
bool number_overflows(std::string_view number);

// How a fault names the value it found: "integer `5`", "floating point `1.5`", "string \"a\"".
std::string describe_float(double value);
std::string describe_string(std::string_view value);

}  // namespace quennet::http_server::json_text
