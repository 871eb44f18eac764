#pragma once

#include <string>
#include <string_view>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "http_server/application.hpp"

namespace quennet::http_server {

// Header names go out on the wire in lower case, as written here: add headers with the name as a
// string ("access-control-allow-origin"), not with Beast's field enumeration, whose names are mixed
// case. The server writes "content-length" and "connection" itself when it sends the answer.

inline constexpr std::string_view plain_text_type = "text/plain; charset=utf-8";
inline constexpr std::string_view json_type = "application/json";

// An answer with no body and no content type.
Response empty_response(boost::beast::http::status status);
// "content-type: text/plain; charset=utf-8" and the text as the body.
Response text_response(boost::beast::http::status status, std::string body);
// "content-type: application/json" and the JSON text as the body.
Response json_response(boost::beast::http::status status, std::string body);

}  // namespace quennet::http_server
