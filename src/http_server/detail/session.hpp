#pragma once

// One connection of a worker as serve_connection holds it from request to request, and the steps
// of serving a request that never wait.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/none.hpp>
#include <boost/system/error_code.hpp>

#include "http_server/application.hpp"
#include "http_server/detail/connection.hpp"
#include "http_server/detail/connection_reading.hpp"
#include "http_server/detail/request_reading.hpp"
#include "http_server/detail/worker.hpp"
#include "http_server/head_memory.hpp"
#include "http_server/http_server.hpp"

namespace quennet::http_server {

namespace beast = boost::beast;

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

}  // namespace quennet::http_server
