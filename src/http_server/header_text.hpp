#pragma once

// Header values as text, only where they are well-formed UTF-8.

#include <optional>
#include <string_view>

#include "http_server/application.hpp"

namespace quennet::http_server {

// Header values are bytes. These give a value to later code only when it is well-formed UTF-8
// (no overlong forms, no surrogates, nothing above U+10FFFF); otherwise nothing.

bool is_utf8_text(std::string_view bytes);

// The first value of the header `name` (any case) when present and UTF-8; otherwise nothing.
std::optional<std::string_view> utf8_header(const Request& request, std::string_view name);

}  // namespace quennet::http_server
