#include "http_server/detail/connection_reading.hpp"

#include <string_view>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "http_server/header_text.hpp"

namespace quennet::http_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view continue_answer = "HTTP/1.1 100 Continue\r\n\r\n";

BodyReadResult outcome(const boost::system::error_code& error) {
  if (!error) return BodyReadResult{};
  if (error == http::error::body_limit) return BodyReadResult{BodyReadStatus::too_large, {}};
  return BodyReadResult{BodyReadStatus::failed, error.message()};
}

}  // namespace

std::optional<boost::system::error_code> take_received(Connection& connection, beast::flat_buffer& buffer,
                                                       RequestParser& parser, const boost::system::error_code& failure,
                                                       std::size_t received) {
  buffer.commit(received);
  const auto error = connection.outcome(failure);
  if (error == asio::error::eof) {
    // A message cut short by the close is reported as such; a close between requests is not.
    if (!parser.got_some()) return http::error::end_of_stream;
    boost::system::error_code eof_error;
    parser.put_eof(eof_error);
    return eof_error;
  }
  if (error) return error;
  return std::nullopt;
}

ReadProgress read_arrived(Connection& connection, beast::flat_buffer& buffer, RequestParser& parser, bool whole,
                          const HttpServerOptions& options) {
  for (;;) {
    const ParseStep step = parse_buffered(buffer, parser, whole, options.header_limit);
    if (step.finished) return {true, step.error, {}};
    const auto into = buffer.prepare(step.room);
    boost::system::error_code failure;
    const std::size_t received = connection.socket.receive_now(into, failure);
    if (failure == asio::error::would_block) return {false, {}, into};
    if (auto end = take_received(connection, buffer, parser, failure, received)) return {true, *end, {}};
  }
}

asio::awaitable<boost::system::error_code> read_request(Connection& connection, beast::flat_buffer& buffer,
                                                        RequestParser& parser, bool whole,
                                                        const HttpServerOptions& options) {
  for (;;) {
    const ReadProgress progress = read_arrived(connection, buffer, parser, whole, options);
    if (progress.finished) co_return progress.error;
    auto [failure, received] = co_await connection.socket.receive_later(progress.into);
    connection.socket.received_later(failure, received);
    if (auto end = take_received(connection, buffer, parser, failure, received)) co_return *end;
  }
}

// The result is handed out as it was made and only noted here: copying it whole costs more than the
// rest of the reading of a usual body.
void ConnectionBody::remember(const BodyReadResult& result) {
  status_ = result.status;
  if (result.status == BodyReadStatus::failed) error_ = result.error;
}

BodyReadResult ConnectionBody::remembered() const {
  return BodyReadResult{*status_, *status_ == BodyReadStatus::failed ? error_ : std::string()};
}

std::optional<BodyReadResult> ConnectionBody::read_now(std::uint64_t limit) {
  if (status_) return remembered();
  std::optional<BodyReadResult> result = read_buffered(limit);
  if (result) remember(*result);
  return result;
}

asio::awaitable<BodyReadResult> ConnectionBody::read(std::uint64_t limit) {
  if (status_) co_return remembered();
  std::optional<BodyReadResult> result = read_buffered(limit);
  if (!result) result = co_await read_rest();
  remember(*result);
  co_return std::move(*result);
}

std::optional<bool> ConnectionBody::finished_now() const {
  if (status_) return *status_ == BodyReadStatus::complete;
  if (parser_.is_done()) return true;
  if (expects_continue()) return false;
  return std::nullopt;
}

asio::awaitable<bool> ConnectionBody::finish() {
  if (auto known = finished_now()) co_return *known;
  auto outcome = read_buffered(options_.body_limit);
  if (!outcome) outcome = co_await read_rest();
  co_return outcome->status == BodyReadStatus::complete;
}

bool ConnectionBody::expects_continue() const {
  const auto& header = parser_.get();
  if (header.version() < 11) return false;
  // The first Expect line counts, as Beast's lookup by name would find it.
  const std::optional<std::string_view> expect = first_header_value(header, http::field::expect);
  return expect && beast::iequals(*expect, "100-continue");
}

// Reads the body as far as the connection already holds it; the result once known. A client
// that waits for "100 Continue" is left to read_rest().
std::optional<BodyReadResult> ConnectionBody::read_buffered(std::uint64_t limit) {
  if (parser_.is_done()) return BodyReadResult{};
  if (auto length = parser_.declared_length(); length && *length > limit) {
    return BodyReadResult{BodyReadStatus::too_large, {}};
  }
  if (!started_) {
    started_ = true;
    // A declared length was checked above; a chunked body is counted as it arrives.
    parser_.body_limit(limit);
    parser_.eager(true);
  }
  if (expects_continue()) return std::nullopt;
  const ParseStep step = parse_buffered(buffer_, parser_, true, options_.header_limit);
  if (!step.finished) return std::nullopt;
  return outcome(step.error);
}

// Reads the rest of the body from the connection, once read_buffered() has set the reading up.
asio::awaitable<BodyReadResult> ConnectionBody::read_rest() {
  connection_.expires_after(options_.request_timeout);
  if (expects_continue()) {
    auto [write_error, written] = co_await asio::async_write(
        connection_.socket, asio::buffer(continue_answer.data(), continue_answer.size()), use_tuple);
    if (auto error = connection_.outcome(write_error)) {
      co_return BodyReadResult{BodyReadStatus::failed, error.message()};
    }
  }
  auto error = co_await read_request(connection_, buffer_, parser_, true, options_);
  // The application's own work that follows has no time limit of the server's.
  connection_.expires_never();
  co_return outcome(error);
}

}  // namespace quennet::http_server
