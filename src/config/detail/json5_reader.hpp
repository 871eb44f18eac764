#pragma once

// The JSON5 reader of configuration files. Internal to the config area.

#include <string>
#include <string_view>

#include "config/detail/file_readers.hpp"

namespace quennet::config {

// JSON with comments, trailing commas, identifier keys, single-quoted strings, more escapes and
// line continuations, hexadecimal integers, decimal points without digits on one side, an explicit
// "+", Infinity and NaN. Numbers become values as JSON numbers do (integers keep their width, and
// a text key receives the number as written); a repeated key is refused, as in JSON.
FileParseResult parse_json5(std::string_view text, const std::string& file_name);

}  // namespace quennet::config
