// Where a new connection goes: the bound on connections over all workers, the replacement of the
// connection that has waited longest for a request once the bound is reached, and the balance
// between workers below it.

#include "http_server/detail/http_server_impl.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace quennet::http_server {

// A place among the server's connections, when one is free.
bool HttpServer::Impl::take_place() {
  if (open_connections.fetch_add(1, std::memory_order_relaxed) < options.max_connections) return true;
  open_connections.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

// Below the bound a new connection goes to the worker serving the fewest. At the bound it takes
// the place of a connection that waits for a request with nothing of it received, as a keep-alive
// connection of a client that has nothing more to ask does: the worker holding the most of them
// closes the one that has waited longest. With none waiting, every connection has a request in
// hand, and the new one is closed at once rather than left in the backlog, where its client would
// wait without knowing why.
void HttpServer::Impl::place(Worker& own, tcp::socket socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  bool replacing = false;
  Worker* target = nullptr;
  if (take_place()) {
    target = &least_loaded(own);
  } else {
    target = most_waiting(own);
    if (target == nullptr) {
      refuse(own, socket);
      return;
    }
    // Counted at once: the connection it replaces gives its place back when it closes, and until
    // then later arrivals find the server full too.
    open_connections.fetch_add(1, std::memory_order_relaxed);
    replacing = true;
  }
  target->open_connections.fetch_add(1, std::memory_order_relaxed);
  if (target == &own) {
    admit(own, std::move(socket), replacing);
  } else {
    hand_over(*target, std::move(socket), replacing);
  }
}

void HttpServer::Impl::refuse(Worker& own, tcp::socket& socket) {
  own.refused.fetch_add(1, std::memory_order_relaxed);
  boost::system::error_code ignored;
  socket.close(ignored);
  refusal_report.say([max_connections = options.max_connections](std::uint64_t count) {
    server_logger()->warn(
        "HTTP closed {} new connection(s) at once: the server holds its most connections ({}) and each has a "
        "request in hand",
        count, max_connections);
  });
}

// On the worker's own thread, with the connection already counted as the worker's.
void HttpServer::Impl::admit(Worker& worker, tcp::socket socket, bool replacing) {
  if (worker.stopping) {
    worker.give_back_place();
    return;
  }
  if (replacing) {
    if (!worker.close_longest_waiting()) {
      // Its waiting connections began requests meanwhile.
      worker.give_back_place();
      refuse(worker, socket);
      return;
    }
    worker.replaced.fetch_add(1, std::memory_order_relaxed);
  }
  asio::co_spawn(worker.context, serve_connection(worker, std::move(socket)), asio::detached);
}

// The kernel spreads new connections over the workers' listening sockets by a hash of their
// addresses, which leaves some workers with a fifth more connections than others: those workers
// reach their limit first and their clients wait. A connection goes to the worker serving the
// fewest, its acceptor's own when none serves fewer.
Worker& HttpServer::Impl::least_loaded(Worker& own) {
  Worker* least = &own;
  std::size_t fewest = own.open_connections.load(std::memory_order_relaxed);
  for (const auto& other : workers) {
    if (!other->serving.load(std::memory_order_acquire)) continue;
    const std::size_t count = other->open_connections.load(std::memory_order_relaxed);
    if (count < fewest) {
      least = other.get();
      fewest = count;
    }
  }
  return *least;
}

// The worker holding the most connections that wait for a request, its acceptor's own when none
// holds more; none when no worker holds any.
Worker* HttpServer::Impl::most_waiting(Worker& own) {
  Worker* most = &own;
  std::size_t count_most = own.waiting_connections.load(std::memory_order_relaxed);
  for (const auto& other : workers) {
    if (!other->serving.load(std::memory_order_acquire)) continue;
    const std::size_t count = other->waiting_connections.load(std::memory_order_relaxed);
    if (count > count_most) {
      most = other.get();
      count_most = count;
    }
  }
  return count_most > 0 ? most : nullptr;
}

}  // namespace quennet::http_server
