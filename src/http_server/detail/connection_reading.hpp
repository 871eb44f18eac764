#pragma once

// Reading a request from a connection: its head before the application is called, its body only
// when the application asks for it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>

#include "http_server/application.hpp"
#include "http_server/detail/connection.hpp"
#include "http_server/http_server.hpp"
#include "http_server/detail/request_reading.hpp"

namespace quennet::http_server {

// How far reading got without waiting for the connection: finished (with its error, if any), or
// the room the buffer prepared for a receive that has to wait.
struct ReadProgress {
  bool finished = false;
  boost::system::error_code error;
  boost::asio::mutable_buffer into;
};

// Feeds the parser what the connection holds and what it has already received, until the head (or,
// with `whole`, the whole message) is parsed or a receive would have to wait. Most heads are
// read here whole, with no coroutine of their own.
ReadProgress read_arrived(Connection& connection, boost::beast::flat_buffer& buffer, RequestParser& parser, bool whole,
                          const HttpServerOptions& options);

// Takes the outcome of a receive that waited into the buffer; the end of the reading when the
// receive ended it.
std::optional<boost::system::error_code> take_received(Connection& connection, boost::beast::flat_buffer& buffer,
                                                       RequestParser& parser, const boost::system::error_code& failure,
                                                       std::size_t received);

// Feeds the parser from the connection until the head (or, with `whole`, the whole message) is
// parsed, receiving as needed.
boost::asio::awaitable<boost::system::error_code> read_request(Connection& connection,
                                                               boost::beast::flat_buffer& buffer, RequestParser& parser,
                                                               bool whole, const HttpServerOptions& options);

// The body of the request in hand, read from the connection only when the application asks.
class ConnectionBody final : public RequestBody {
 public:
  ConnectionBody(Connection& connection, boost::beast::flat_buffer& buffer, RequestParser& parser,
                 const HttpServerOptions& options)
      : connection_(connection), buffer_(buffer), parser_(parser), options_(options) {}

  std::optional<std::uint64_t> declared_length() const override { return parser_.declared_length(); }
  std::uint64_t server_limit() const override { return options_.body_limit; }
  std::optional<BodyReadResult> read_now(std::uint64_t limit) override;
  boost::asio::awaitable<BodyReadResult> read(std::uint64_t limit) override;

  // Whether the connection can carry another request once the answer is written, when that is
  // known without reading: the body was read whole, or there is none, or a client waiting for
  // "100 Continue" never got it (it may or may not send the body).
  std::optional<bool> finished_now() const;

  // Otherwise the body is read (and dropped) now.
  boost::asio::awaitable<bool> finish();

 private:
  bool expects_continue() const;
  std::optional<BodyReadResult> read_buffered(std::uint64_t limit);
  boost::asio::awaitable<BodyReadResult> read_rest();
  void remember(const BodyReadResult& result);
  BodyReadResult remembered() const;

  Connection& connection_;
  boost::beast::flat_buffer& buffer_;
  RequestParser& parser_;
  const HttpServerOptions& options_;
  // The first result read_now() or read() gave.
  std::optional<BodyReadStatus> status_;
  std::string error_;
  bool started_ = false;  // the parser was set up for the body
};

}  // namespace quennet::http_server
