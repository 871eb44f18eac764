#pragma once

#include <string>
#include <string_view>

// Internal to the router and the query reader: percent-decoding of URL parts.
namespace quennet::http_server::url_text {

// Replaces every %XX (hex digits of either case) by its byte; a "%" not followed by two hex digits
// stays as it is. With `plus_as_space`, "+" becomes a space (form encoding).
void percent_decode(std::string_view text, bool plus_as_space, std::string& out);

}  // namespace quennet::http_server::url_text
