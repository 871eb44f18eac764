#pragma once

// Header values: the first line of a known name, and values as text only where they are
// well-formed UTF-8.

#include <optional>
#include <string_view>

#include <boost/beast/http/field.hpp>

#include "http_server/application.hpp"

namespace quennet::http_server {

// The request's first line at or after `from` with the header `code` (a name Beast knows, in any
// letter case); end() without one. Beast gives every line the code of its name when it stores the
// line, and a request has a handful of lines: a walk along them comparing codes finds the line that a
// look-up by name finds, without comparing names letter by letter. Lines of one name are met in the
// order they came.
inline Request::const_iterator find_header_line(const Request& request, Request::const_iterator from,
                                                boost::beast::http::field code) {
  for (; from != request.end(); ++from) {
    if (from->name() == code) break;
  }
  return from;
}

// The value of the request's first line with the header `code`, as bytes; nothing without such a
// line.
inline std::optional<std::string_view> first_header_value(const Request& request, boost::beast::http::field code) {
  const auto line = find_header_line(request, request.begin(), code);
  if (line == request.end()) return std::nullopt;
  return std::string_view(line->value());
}

// Header values are bytes. These give a value to later code only when it is well-formed UTF-8
// (no overlong forms, no surrogates, nothing above U+10FFFF); otherwise nothing.

bool is_utf8_text(std::string_view bytes);

// The first value of the header `name` (any case) when present and UTF-8; otherwise nothing.
std::optional<std::string_view> utf8_header(const Request& request, std::string_view name);

}  // namespace quennet::http_server
