#include "http_server/detail/session.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include "http_server/detail/answer_writing.hpp"
#include "http_server/detail/http_server_impl.hpp"

namespace quennet::http_server {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// The answer that refuses a request's head, if any: too large, malformed or framed ambiguously. A
// connection that ended, was reset or timed out before a whole head arrived goes without one.
[[gnu::always_inline]] inline std::optional<http::status> refusal_of(const boost::system::error_code& header_error,
                                                                    const Request& request) {
  if (!header_error) {
    if (has_ambiguous_framing(request)) return http::status::bad_request;
    return std::nullopt;
  }
  if (header_error == http::error::header_limit) return http::status::request_header_fields_too_large;
  if (header_error == http::error::end_of_stream || header_error == asio::error::operation_aborted ||
      header_error == beast::error::timeout || header_error == asio::error::connection_reset ||
      header_error == asio::error::eof) {
    return std::nullopt;
  }
  return http::status::bad_request;
}

}  // namespace

// Reads a head, refuses it or hands it to the application, finishes its body, decides keep-alive and
// writes the answer, request after request. The suspensions stay here: each step between them is
// a plain call.
asio::awaitable<void> HttpServer::Impl::serve_connection(Worker& worker, tcp::socket socket) {
  Session session(worker, std::move(socket), options);
  Connection& connection = session.connection;
  try {
    while (!worker.stopping) {
      session.begin_request();
      // The head is read here rather than by read_request(): a coroutine of its own would cost a frame
      // and a resumption per request.
      boost::system::error_code header_error;
      for (;;) {
        const ReadProgress progress = session.read_arrived_head();
        if (progress.finished) {
          header_error = progress.error;
          break;
        }
        auto [failure, received] = co_await connection.socket.receive_later(progress.into);
        if (auto end = session.take_received_head(failure, received)) {
          header_error = *end;
          break;
        }
      }
      session.end_head();

      Request& request = session.parser->get();
      if (const std::optional<http::status> refusal = refusal_of(header_error, request)) {
        const Response refusal_answer = plain_status(*refusal);
        auto buffers = answer_buffers(session.head, refusal_answer, 11, false);
        if (send_at_once(connection, buffers) == asio::error::would_block) {
          co_await send_rest(connection, buffers, options.write_timeout);
        }
        break;
      }
      if (header_error) break;

      ConnectionBody body(connection, session.buffer, *session.parser, options);
      // Constructed from the application's answer rather than assigned to: one message less to build
      // and take apart per request.
      std::optional<Response> response;
      try {
        response.emplace(co_await worker.application->serve(request, body));
      } catch (const std::exception& error) {
        server_logger()->error("HTTP handler failed: {}", error.what());
        response.emplace(plain_status(http::status::internal_server_error));
      }
      // What the application kept for the request goes once it has answered, not after the write.
      body.end_hold();
      std::optional<bool> keep_alive = session.keep_alive_now(request, body);
      if (!keep_alive) keep_alive = co_await body.finish();

      auto buffers = answer_buffers(session.head, *response, request.version(), *keep_alive);
      auto write_error = send_at_once(connection, buffers);
      if (write_error == asio::error::would_block) {
        write_error = co_await send_rest(connection, buffers, options.write_timeout);
      }
      if (write_error || !*keep_alive) break;
    }
  } catch (const std::exception& error) {
    server_logger()->debug("HTTP connection ended: {}", error.what());
  }
  session.close();
}

}  // namespace quennet::http_server
