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
  response.set("content-type", plain_text_type);
  response.body() = std::move(body);
  return response;
}

Response json_response(boost::beast::http::status status, std::string body) {
  Response response;
  response.result(status);
  response.set("content-type", json_type);
  response.body() = std::move(body);
  return response;
}

}  // namespace quennet::http_server
