// Compact JSON text with an exact, stable layout, for bodies and digests whose bytes matter.
//
// Layout:
// - no white space;
// - object members in ascending byte order of their names, whatever the stored order;
// - strings: `"` and `\` escaped, \b \f \n \r \t, other control characters below 0x20 as
//   \u00xx (lower-case hex); every other byte written unchanged (UTF-8 passes through);
// - signed and unsigned integers in decimal;
// - floating-point numbers in the shortest decimal form that reads back to the same number,
//   always distinct from an integer: 5.0, 2.5, -0.0, 0.0001, 1e16, 1e21, 1.5e-7, 1e-7.
//   Plain notation is used while the decimal exponent stays within -5 < e <= 16, otherwise
//   one digit, an optional fraction, "e" and the exponent (no "+", no leading zeros).
//   Infinities and NaN have no JSON form and are written as null.
#pragma once

#include <boost/json/fwd.hpp>

#include <string>
#include <string_view>

namespace quennet::evaluator {

// Appends the value. Nesting depth costs heap, not stack.
void write_json_value(std::string& out, const boost::json::value& value);
// Appends the text as a quoted JSON string.
void write_json_string(std::string& out, std::string_view text);
// Appends a floating-point number as described above.
void write_json_double(std::string& out, double number);

std::string to_json_text(const boost::json::value& value);

}  // namespace quennet::evaluator
