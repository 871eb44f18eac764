#pragma once

// The HTTP/1.1 server: worker threads, each with its own listening socket, runtime and
// application; limits, keep-alive, pipelining and a graceful stop.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http_server/application.hpp"

namespace quennet::http_server {

struct HttpServerOptions {
  std::size_t workers = 0;  // 0: one per hardware thread
  int listen_backlog = 2048;
  // The connections held open at once over all workers. Past it a new connection takes the place
  // of the one that has waited longest for a request of which nothing has arrived, or is closed at
  // once when every connection has a request in hand.
  std::size_t max_connections = 10'000;
  std::size_t header_limit = 32 * 1024;
  std::uint64_t body_limit = 2 * 1024 * 1024;
  std::chrono::milliseconds keep_alive{5'000};       // idle time allowed between requests
  std::chrono::milliseconds request_timeout{5'000};  // time to read one request once it has begun
  std::chrono::milliseconds write_timeout{30'000};
  std::chrono::milliseconds shutdown_grace{30'000};
  bool handle_signals = true;  // stop gracefully on SIGINT and SIGTERM
  // Called once, at the moment the stop is requested (a signal, stop(), or a worker that could not
  // start), on the requesting thread, before the server drains: the rest of the process learns of
  // the stop before its peers' reactions to the same signal reach it.
  std::function<void()> on_stop_requested;
};

// What the workers' listeners did with new connections, over all workers, since the server began.
struct ConnectionCounts {
  std::uint64_t accepted = 0;         // accepts that gave a connection
  std::uint64_t failed_accepts = 0;   // accepts that failed (out of descriptors, among others)
  std::uint64_t replaced = 0;         // waiting connections closed to make room for a new one
  std::uint64_t refused = 0;          // new connections closed at once for want of room
};

// The HTTP server: worker threads, each with its own single-threaded runtime, its own application
// and its own listening socket on the one port.
class HttpServer {
 public:
  explicit HttpServer(AppFactory factory, HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens, and logs the address bound (with the port chosen when the endpoint asked
  // for any); the error of the bind when the address is taken (also by sockets that would share it)
  // or not permitted.
  std::error_code bind(const boost::asio::ip::tcp::endpoint& endpoint);
  boost::asio::ip::tcp::endpoint local_endpoint() const;

  // Starts the workers and completes once the server has stopped: after a termination signal (or
  // stop()), accepting ends, idle connections close and in-flight requests get shutdown_grace to
  // finish. Completes with an error only when serving failed.
  boost::asio::awaitable<std::error_code> run();

  // Requests the graceful stop; callable from any thread.
  void stop();

  // Callable from any thread, while the server runs and after.
  ConnectionCounts connection_counts() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quennet::http_server
