// A connection's requests, one after another: what the connection keeps between them, and the
// loop that reads each request, hands it to the application and writes its answer.

#include "http_server/detail/http_server_impl.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/none.hpp>

#include "http_server/detail/answer_writing.hpp"
#include "http_server/detail/connection.hpp"
#include "http_server/detail/connection_reading.hpp"
#include "http_server/detail/request_reading.hpp"
#include "http_server/head_memory.hpp"

namespace quennet::http_server {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Keeps the worker's list of connections right however the connection's coroutine ends.
class ConnectionRecord {
 public:
  ConnectionRecord(Worker& worker, Connection& connection) : worker_(worker), connection_(connection) {
    connection_.entry = worker_.connections.insert(worker_.connections.end(), &connection_);
  }
  ~ConnectionRecord() {
    worker_.request_begun(connection_);
    worker_.connections.erase(connection_.entry);
    worker_.give_back_place();
  }
  ConnectionRecord(const ConnectionRecord&) = delete;
  ConnectionRecord& operator=(const ConnectionRecord&) = delete;

 private:
  Worker& worker_;
  Connection& connection_;
};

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

// What one connection keeps from request to request, and the steps of serving a request that never
// wait. serve_connection runs them in order and does the waiting itself, so that a request costs
// no coroutine frame beyond the connection's own; the steps are inlined there, so it costs no call
// either.
struct Session {
  Session(Worker& owner, tcp::socket socket, const HttpServerOptions& server_options)
      : worker(owner),
        options(server_options),
        connection(std::move(socket), owner.sweeps),
        record(owner, connection),
        buffer(server_options.header_limit) {}

  Worker& worker;
  const HttpServerOptions& options;
  Connection connection;
  ConnectionRecord record;
  // The hard cap on what the connection holds; the reads keep below tighter limits as they go.
  beast::flat_buffer buffer;
  std::string head;  // the answer's head, reused from answer to answer
  bool first_request = true;
  // The memory of a request's head lines, dropped at once when the next request begins.
  HeadMemory head_memory;
  std::optional<RequestParser> parser;  // declared after its memory, which it must not outlive

  // A fresh parser, and the time the head may take: a request's time on a new connection or once
  // some of it has arrived, the keep-alive time while nothing has.
  [[gnu::always_inline]] void begin_request() {
    parser.reset();
    head_memory.reset();
    parser.emplace(&head_memory);
    parser->header_limit(static_cast<std::uint32_t>(options.header_limit));
    // The application sets the body's limit when it reads the body.
    parser->body_limit(boost::none);
    connection.expires_after(first_request || buffer.size() > 0 ? options.request_timeout : options.keep_alive);
  }

  // Parses what has arrived of the head. When more must be received, the connection counts as
  // waiting for a request (the one to close when the server is full) while nothing of it arrived.
  [[gnu::always_inline]] ReadProgress read_arrived_head() {
    const ReadProgress progress = read_arrived(connection, buffer, *parser, false, options);
    if (!progress.finished) {
      if (buffer.size() == 0 && !parser->got_some()) {
        worker.wait_for_request(connection);
      } else {
        worker.request_begun(connection);
      }
    }
    return progress;
  }

  // Takes what a receive of the head brought; the end of the head's reading when it ended it.
  [[gnu::always_inline]] std::optional<boost::system::error_code> take_received_head(
      const boost::system::error_code& failure, std::size_t received) {
    connection.socket.received_later(failure, received);
    return take_received(connection, buffer, *parser, failure, received);
  }

  // The head is read (or its reading failed): the connection holds a request in hand, and the
  // application's own limits bound the rest.
  [[gnu::always_inline]] void end_head() {
    worker.request_begun(connection);
    connection.expires_never();
    first_request = false;
  }

  // Whether the connection stays open after this answer, when known without reading: not when the
  // client or the stop ends it, else as far as the request's body allows. Nothing when the rest of
  // the body must be read (and dropped) first.
  [[gnu::always_inline]] std::optional<bool> keep_alive_now(const Request& request, const ConnectionBody& body) const {
    if (!request.keep_alive() || worker.stopping) return false;
    return body.finished_now();
  }

  void close() {
    boost::system::error_code ignored;
    connection.socket.shutdown(tcp::socket::shutdown_send, ignored);
    connection.socket.close(ignored);
  }
};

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
