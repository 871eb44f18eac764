#pragma once

// A client connection's socket as the HTTP worker drives it: receives and sends that finish at
// once without a trip through the worker's event loop, and no receive attempt that is known to find
// nothing.

#include <cstddef>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quennet::http_server {

// Used from the worker's thread only.
class ConnectionSocket : public boost::asio::ip::tcp::socket {
 public:
  explicit ConnectionSocket(boost::asio::ip::tcp::socket accepted);

  // Takes what has already arrived. Fails with `would_block` when nothing has, and also when this
  // socket already knows that nothing has: receive_later() then waits.
  std::size_t receive_now(boost::asio::mutable_buffer into, boost::system::error_code& error);

  // Waits until something arrives and takes it.
  auto receive_later(boost::asio::mutable_buffer into) {
    auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    return boost::asio::async_initiate<decltype(token), void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer buffer) {
          async_read_some(buffer, std::move(handler));
          waiting_ = waits_for_readiness();
          wanted_ = buffer.size();
        },
        token, into);
  }
  // To be called with the outcome of each receive_later().
  void received_later(const boost::system::error_code& error, std::size_t received);

  // Sends as much as the socket takes at once; the count sent.
  std::size_t send_now(std::span<const boost::asio::const_buffer> buffers, boost::system::error_code& error);

 private:
  bool watch_close();
  bool waits_for_readiness();
  void mark_drained();
  bool arrived_since_drained();

  bool watches_close_ = false;  // the reactor reports the peer's close among the socket's events
  bool drained_ = false;        // the last receive emptied the socket, and nothing arrived since
  bool waiting_ = false;        // the pending receive_later() waits for readiness
  std::size_t wanted_ = 0;
};

}  // namespace quennet::http_server
