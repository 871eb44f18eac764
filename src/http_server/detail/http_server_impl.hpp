#pragma once

// What the HTTP server shares over its workers: the listeners until the workers take them over,
// the bound on connections over all workers, the stop, and the reports of refused and failed
// accepts; and the server's steps, grouped below by the file that defines them.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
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
  // Where each worker reports a step of the start or the stop as done.
  using DoneChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::atomic<bool> stop_requested{false};
  std::mutex stop_mutex;
  std::unique_ptr<StopChannel> stop_channel;  // present while run() waits

  runtime::RateLimitedReport failed_accept_report{accept_report_period};
  runtime::RateLimitedReport refusal_report{accept_report_period};
  runtime::RateLimitedReport accept_exception_report{accept_report_period};

  // A worker's accept loop and its one step; false when accepting has ended (acceptor.cpp).
  asio::awaitable<void> accept_loop(Worker& worker);
  asio::awaitable<bool> accept_one(Worker& worker, asio::steady_timer& pause, std::chrono::milliseconds& accept_pause);
  void report_accept_failure(const boost::system::error_code& error);
  void report_accept_exception(std::string_view what);
  // Where a new connection goes, within the bound on connections (connection_bound.cpp).
  void place(Worker& own, tcp::socket socket);
  bool take_place();
  Worker& least_loaded(Worker& own);
  Worker* most_waiting(Worker& own);
  void refuse(Worker& own, tcp::socket& socket);
  void admit(Worker& worker, tcp::socket socket, bool replacing);
  // A connection passed to another worker (connection_hand_over.cpp).
  void hand_over(Worker& target, tcp::socket socket, bool replacing);
  // A connection's requests (session.cpp).
  asio::awaitable<void> serve_connection(Worker& worker, tcp::socket socket);
  // A worker's thread, its sweep of deadlines and its share of the drain (worker.cpp).
  void run_worker(Worker& worker);
  asio::awaitable<void> sweep_deadlines(Worker& worker);
  asio::awaitable<void> drain(Worker& worker);
  // The start and the stop (http_server.cpp).
  std::error_code adopt_listeners();
  void start_workers(DoneChannel& finished);
  void stop_accepting(DoneChannel& stopped_accepting);
  void request_stop();
};

}  // namespace quennet::http_server
