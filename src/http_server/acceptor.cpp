// A worker's accept loop, and the report of failed accepts.

#include "http_server/detail/http_server_impl.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "runtime/accept_errors.hpp"

namespace quennet::http_server {

namespace {

constexpr std::chrono::milliseconds first_accept_pause{100};
constexpr std::chrono::milliseconds longest_accept_pause{1'000};

}  // namespace

void HttpServer::Impl::report_accept_failure(const boost::system::error_code& error) {
  const std::uint64_t count = failed_accept_report.due(std::chrono::steady_clock::now());
  if (count == 1) {
    server_logger()->warn("HTTP accept failed: {}", error.message());
  } else if (count > 1) {
    server_logger()->warn("HTTP accept failed: {} ({} more failed accepts since the last report)", error.message(),
                          count - 1);
  }
}

asio::awaitable<void> HttpServer::Impl::accept_loop(Worker& worker) {
  asio::steady_timer pause(worker.context);
  std::chrono::milliseconds accept_pause{0};
  while (!worker.stopping) {
    auto [error, socket] = co_await worker.acceptor->async_accept(use_tuple);
    if (worker.stopping) co_return;  // a connection accepted as the stop began closes with its socket
    if (error) {
      if (error == asio::error::operation_aborted || error == asio::error::bad_descriptor) co_return;
      worker.failed_accepts.fetch_add(1, std::memory_order_relaxed);
      report_accept_failure(error);
      // Out of descriptors or memory, every retry fails at once until some are freed: the pauses
      // grow while the shortage lasts, and the connections wait in the backlog meanwhile. Any
      // other failure (a connection that died in the backlog) costs a short pause.
      if (runtime::is_exhaustion(error) && accept_pause.count() > 0) {
        accept_pause = std::min(accept_pause * 2, longest_accept_pause);
      } else {
        accept_pause = first_accept_pause;
      }
      pause.expires_after(accept_pause);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    accept_pause = std::chrono::milliseconds(0);
    worker.accepted.fetch_add(1, std::memory_order_relaxed);
    place(worker, std::move(socket));
  }
}

}  // namespace quennet::http_server
