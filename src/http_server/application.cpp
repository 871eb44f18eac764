/*
 * Default serve reads the body up to the server's limit, first without waiting and then by
 * awaiting, answers 413 or 400 when that fails, and otherwise passes the request to handle().
 */
#include "http_server/application.hpp"

#include <boost/beast/http/status.hpp>

namespace quennet::http_server {

boost::asio::awaitable<Response> Application::serve(Request& request, RequestBody& body) {
  auto read = body.read_now(body.server_limit());
  if (!read) read = co_await body.read(body.server_limit());
  if (read->status != BodyReadStatus::complete) {
    Response refusal;
    refusal.result(read->status == BodyReadStatus::too_large ? boost::beast::http::status::payload_too_large
                                                             : boost::beast::http::status::bad_request);
    co_return refusal;
  }
  co_return co_await handle(request);
}

}  // namespace quennet::http_server
