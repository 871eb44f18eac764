#pragma once

// One HTTP worker: its thread's runtime, its acceptor, its connections and those of them waiting
// for a request, and the counts the other workers read when they place a new connection.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/intrusive/list.hpp>
#include <boost/system/error_code.hpp>

#include "http_server/application.hpp"
#include "http_server/detail/connection.hpp"

namespace quennet::http_server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The connections of a worker waiting for a request of which nothing has arrived, in the order in
// which they began to wait.
using WaitingList = boost::intrusive::list<
    Connection, boost::intrusive::member_hook<Connection, boost::intrusive::list_member_hook<>, &Connection::waiting_hook>,
    boost::intrusive::constant_time_size<true>>;

// Everything of one worker lives on that worker's thread; only the stop's steps and connections
// handed over by other workers' acceptors cross in, as posts to the worker's context.
// The application and the connection bookkeeping are declared before the context so that they
// outlive the coroutines still suspended in the context when the context is destroyed.
struct Worker {
  std::unique_ptr<Application> application;
  std::list<Connection*> connections;
  WaitingList waiting;
  SweepCount sweeps;
  bool stopping = false;  // accepting has ended; connections close once their request is answered
  // The connections this worker serves, and those on their way to it from another worker's
  // acceptor: read by every worker when it places a new connection.
  std::atomic<std::size_t> open_connections{0};
  // The server's count of them over all workers, which outlives every worker.
  std::atomic<std::size_t>* all_open_connections = nullptr;
  // The size of `waiting`, for the other workers' acceptors when the server is full.
  std::atomic<std::size_t> waiting_connections{0};
  // The application is built: connections may be placed here.
  std::atomic<bool> serving{false};
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> failed_accepts{0};
  std::atomic<std::uint64_t> replaced{0};
  std::atomic<std::uint64_t> refused{0};
  // One thread runs the context, and only that thread touches its sockets: the reactor needs no
  // lock around each socket's operations (the scheduler and the timers keep theirs, since other
  // threads post to the worker).
  asio::io_context context{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  // The context runs until the drain stops it, even when it has nothing else to do (a worker
  // whose application could not be built), so that the stop's steps always reach it.
  asio::executor_work_guard<asio::io_context::executor_type> running{context.get_executor()};
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;

  // A connection of this worker, or one on its way here, has ended.
  void give_back_place() {
    open_connections.fetch_sub(1, std::memory_order_relaxed);
    all_open_connections->fetch_sub(1, std::memory_order_relaxed);
  }
  void wait_for_request(Connection& connection) {
    if (connection.waiting_hook.is_linked()) return;
    waiting.push_back(connection);
    waiting_connections.store(waiting.size(), std::memory_order_relaxed);
  }
  void request_begun(Connection& connection) {
    if (!connection.waiting_hook.is_linked()) return;
    waiting.erase(waiting.iterator_to(connection));
    waiting_connections.store(waiting.size(), std::memory_order_relaxed);
  }
  // Closes the connection that has waited longest; false when none waits.
  bool close_longest_waiting() {
    if (waiting.empty()) return false;
    Connection& oldest = waiting.front();
    request_begun(oldest);
    boost::system::error_code ignored;
    oldest.socket.close(ignored);
    return true;
  }
};

}  // namespace quennet::http_server
