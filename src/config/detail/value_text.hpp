#pragma once

// How values of the configuration tree are written in error texts. Internal to the config area.

#include <string>
#include <string_view>

#include "config/detail/config_value.hpp"

namespace quennet::config {

// The found value of a conversion error: "boolean `true`", "64-bit integer `-1`",
// "128-bit unsigned integer `...`", "floating point `1.5`", "string \"x\"", "unit value",
// "sequence", "map".
std::string describe_found_value(const ConfigValue& value);

// The found value of a record reader's error: "boolean `true`", "integer `5`",
// "integer `...` as i128", "floating point `1.5`", "string \"x\"", "unit value".
std::string describe_found_value_for_record(const ConfigValue& value);

// The text of a scalar when a text key receives it: "true", "42", "1.5".
std::string scalar_text(const ConfigValue& value);

// The text in double quotes, with backslash escapes for quotes, backslashes and control characters.
std::string quote_text(std::string_view text);

}  // namespace quennet::config
