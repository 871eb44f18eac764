#pragma once

// Reading a request's header lines by the code Beast gives the names it knows.

#include <optional>
#include <string_view>

#include <boost/beast/http/field.hpp>

#include "http_server/application.hpp"

namespace quennet::handlers {

// The value of the request's first line with the header `code` (a name Beast knows, in any letter
// case), as bytes; nothing without such a line. Beast gives every line the code of its name when it
// stores the line, and a request has a handful of lines: a walk along them comparing codes finds the
// line that a look-up by name finds, without comparing names letter by letter.
inline std::optional<std::string_view> first_header_value(const http_server::Request& request,
                                                          boost::beast::http::field code) {
  for (const auto& line : request) {
    if (line.name() == code) return std::string_view(line.value());
  }
  return std::nullopt;
}

}  // namespace quennet::handlers
