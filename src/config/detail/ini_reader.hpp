#pragma once

// The INI reader of configuration files. Internal to the config area.

#include <string>
#include <string_view>

#include "config/detail/file_readers.hpp"

namespace quennet::config {

// Keys before the first "[section]" line are top-level keys; each section is a table of its own.
// Every value is text, the rest of its line after "=" with blanks trimmed; the record readers turn
// a text into a number or a boolean where a key asks for one, as they do for the environment.
// `snapshot.trusted_keys` is split at every "," as the environment source splits it. Lines whose
// first non-blank character is ";" or "#" are comments. A repeated key or section is refused.
FileParseResult parse_ini(std::string_view text, const std::string& file_name);

}  // namespace quennet::config
