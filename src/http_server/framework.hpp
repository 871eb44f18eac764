#pragma once

// The framework between the server and the handlers: routing, query and JSON body reading with
// their exact refusals, and the framework's own answers.

#include <cstdint>
#include <memory>

#include "http_server/application.hpp"
#include "http_server/router.hpp"

namespace quennet::http_server {

// The largest JSON body, after content decoding, and the largest body as it arrives.
inline constexpr std::uint64_t json_body_limit = 2'097'152;

// The application that one worker runs: the route table and the framework's own answers. For a
// request it, in this order:
//  1. finds the route by method and path; none: 404 with an empty body;
//  2. reads the query when the route declares one: 400 "Query deserialize error: {}";
//  3. for a JSON body: a JSON media type is required (subtype json or a +json suffix): 400
//     "Content type error"; a declared length above the limit: 413 "JSON payload ({} bytes) is
//     larger than allowed (limit: {} bytes)." without reading the body; the body is read (at most
//     the limit as it arrives) and decoded by its Content-Encoding (at most the limit decoded): 413
//     "JSON payload has exceeded limit ({} bytes)."; a body that cannot be read or decoded: 400
//     "Error that occur during reading payload: {}" (413 when it is too large as it arrives
//     compressed); JSON that does not fit the shape: 400 "Json deserialize error: {}";
//  4. runs the handler.
// The framework's answers are plain text ("text/plain; charset=utf-8"; the 404 has no body and no
// content type) and carry no other header.
class RoutedApplication : public Application {
 public:
  explicit RoutedApplication(Router router);
  ~RoutedApplication() override;

  // A request whose body is already in `request` (its Content-Length, when present, is the
  // declared length).
  boost::asio::awaitable<Response> handle(Request& request) override;
  boost::asio::awaitable<Response> serve(Request& request, RequestBody& body) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether the Content-Type value names a JSON media type: subtype "json" or a "+json" suffix, any
// case, parameters allowed.
bool is_json_media_type(std::string_view content_type);

}  // namespace quennet::http_server
