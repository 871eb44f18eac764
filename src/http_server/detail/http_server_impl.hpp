#pragma once

// What the HTTP server shares over its workers: the listeners until the workers take them over,
// the bound on connections over all workers, the stop, and the reports of refused and failed
// accepts. Its steps are defined by what they do: accepting in acceptor.cpp, the bound and the
// placing of a new connection in connection_bound.cpp, the passing of a connection to another
// worker in connection_hand_over.cpp, a connection's requests in session.cpp, a worker's start,
// sweep and drain in worker.cpp.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <spdlog/logger.h>

#include "http_server/detail/worker.hpp"
#include "http_server/http_server.hpp"
#include "runtime/rate_limited_report.hpp"

namespace quennet::http_server {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

const std::shared_ptr<spdlog::logger>& server_logger();

constexpr std::chrono::seconds accept_report_period{5};

struct HttpServer::Impl {
  AppFactory factory;
  HttpServerOptions options;
  asio::io_context bind_context{1};
  std::vector<tcp::acceptor> listeners;  // one per worker, bound until run() hands them over
  tcp::endpoint bound_endpoint;
  // The connections of every worker together, those on their way to a worker included. Declared
  // before the workers, whose connections and hand-overs count here until the last is gone.
  std::atomic<std::size_t> open_connections{0};
  std::vector<std::unique_ptr<Worker>> workers;
  using StopChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::atomic<bool> stop_requested{false};
  std::mutex stop_mutex;
  std::unique_ptr<StopChannel> stop_channel;  // present while run() waits

  runtime::RateLimitedReport failed_accept_report{accept_report_period};
  runtime::RateLimitedReport refusal_report{accept_report_period};

  asio::awaitable<void> accept_loop(Worker& worker);
  void place(Worker& own, tcp::socket socket);
  bool take_place();
  Worker& least_loaded(Worker& own);
  Worker* most_waiting(Worker& own);
  void admit(Worker& worker, tcp::socket socket, bool replacing);
  void hand_over(Worker& target, tcp::socket socket, bool replacing);
  void refuse(Worker& own, tcp::socket& socket);
  void report_accept_failure(const boost::system::error_code& error);
  asio::awaitable<void> sweep_deadlines(Worker& worker);
  asio::awaitable<void> serve_connection(Worker& worker, tcp::socket socket);
  asio::awaitable<void> drain(Worker& worker);
  void run_worker(Worker& worker);
  void request_stop();
};

}  // namespace quennet::http_server
