// Numbers read from condition texts and attribute texts.
#pragma once

#include <optional>
#include <string_view>

namespace quennet::evaluator {

// A 64-bit floating-point number in decimal syntax: optional sign, then either digits with an
// optional fraction (at least one digit on either side of the point) and an optional exponent,
// or one of the words inf, infinity, nan in any letter case. No white space, no hex, not empty.
// Values beyond the range become infinity or zero with their sign.
std::optional<double> parse_number(std::string_view text);

}  // namespace quennet::evaluator
