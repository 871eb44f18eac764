/*
 * Builds Response objects from a status, adding a content-type line and a body for text and JSON
 * answers.
 */
#include "http_server/responses.hpp"

namespace quennet::http_server {

Response empty_response(boost::beast::http::status status) {
  Response response;
  response.result(status);
  return response;
}

Response text_response(boost::beast::http::status status, std::string body) {
  Response response;
  response.result(status);
  // A fresh answer has no such line to replace.
  response.insert(boost::beast::http::field::content_type, "content-type", plain_text_type);
  response.body() = std::move(body);
  return response;
}

Response json_response(boost::beast::http::status status, std::string body) {
  Response response;
  response.result(status);
  // Added under the lower-case name, so it goes out on the wire exactly as written.
  response.insert(boost::beast::http::field::content_type, "content-type", json_type);
  response.body() = std::move(body);
  return response;
}

}  // namespace quennet::http_server
