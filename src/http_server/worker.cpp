// A worker's thread: its start, the sweep of its connections' deadlines, and its share of the drain.

#include "http_server/detail/http_server_impl.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

namespace quennet::http_server {

// Closes the connections whose deadline has passed, a few times per shortest time limit: an
// operation in flight then ends with a time-out.
asio::awaitable<void> HttpServer::Impl::sweep_deadlines(Worker& worker) {
  asio::steady_timer tick(worker.context);
  for (;;) {
    // Armed after the previous sweep's work: sweeps are never closer than a period.
    tick.expires_after(worker.sweeps.period);
    auto [error] = co_await tick.async_wait(use_tuple);
    if (error) co_return;
    const std::uint64_t now = ++worker.sweeps.sweeps;
    for (Connection* connection : worker.connections) {
      if (connection->timed_out || connection->deadline > now) continue;
      connection->timed_out = true;
      worker.request_begun(*connection);
      boost::system::error_code ignored;
      connection->socket.close(ignored);
    }
  }
}

// The drain's second step, once no acceptor of the server hands over connections any more: every
// connection still on its way to this worker arrives (and is closed), connections waiting for a
// request close at once, and requests in flight get the grace time to finish.
asio::awaitable<void> HttpServer::Impl::drain(Worker& worker) {
  const auto deadline = std::chrono::steady_clock::now() + options.shutdown_grace;
  asio::steady_timer poll(worker.context);
  for (;;) {
    while (worker.close_longest_waiting()) {
    }
    if (worker.open_connections.load(std::memory_order_relaxed) == 0 ||
        std::chrono::steady_clock::now() >= deadline) {
      break;
    }
    poll.expires_after(std::chrono::milliseconds(10));
    co_await poll.async_wait(use_tuple);
  }
  worker.context.stop();
}

void HttpServer::Impl::run_worker(Worker& worker) {
  try {
    const auto shortest = std::min({options.keep_alive, options.request_timeout, options.write_timeout});
    worker.sweeps.period = std::clamp(shortest / 8, std::chrono::milliseconds(1), std::chrono::milliseconds(250));
    worker.application = factory(worker.context.get_executor());
    worker.serving.store(true, std::memory_order_release);
    asio::co_spawn(worker.context, accept_loop(worker), [&worker](const std::exception_ptr& escaped) {
      if (!escaped || !worker.acceptor) return;
      // The loop recovers from what escapes one accept; should its recovery fail too, the kernel
      // must stop giving this worker's socket connections that nobody would take.
      boost::system::error_code ignored;
      worker.acceptor->close(ignored);
      server_logger()->error("HTTP worker stopped accepting after an unexpected error and closed its listening socket");
    });
    asio::co_spawn(worker.context, sweep_deadlines(worker), asio::detached);
  } catch (const std::exception& error) {
    server_logger()->error("HTTP worker failed to start: {}", error.what());
    request_stop();
  }
  // Nothing a client sends may stop a worker: an error that still escapes a handler is logged and
  // the worker goes on with its other connections.
  // A worker with nothing to do sleeps in the reactor at once. Looking for work a little longer
  // (spinning, even with yields) spared a wake-up per burst under full load but cost the tail:
  // the scheduler charges the spinning to the worker, so on a machine shared with other busy
  // processes a woken worker then waits behind them, and the spinning takes CPU from the clients
  // next door.
  for (;;) {
    try {
      worker.context.run();
      return;
    } catch (const std::exception& error) {
      server_logger()->error("HTTP worker recovered from an unexpected error: {}", error.what());
    } catch (...) {
      server_logger()->error("HTTP worker recovered from an unexpected error");
    }
  }
}

}  // namespace quennet::http_server
