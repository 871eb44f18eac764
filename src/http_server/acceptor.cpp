// A worker's accept loop, and the reports of failed accepts and of errors that escape one.

#include "http_server/detail/http_server_impl.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http_server/detail/injected_faults.hpp"
#include "runtime/accept_errors.hpp"
#include "runtime/rate_limited_report.hpp"

namespace quennet::http_server {

namespace {

constexpr std::chrono::milliseconds first_accept_pause{100};
constexpr std::chrono::milliseconds longest_accept_pause{1'000};

}  // namespace

void HttpServer::Impl::report_accept_failure(const boost::system::error_code& error) {
  failed_accept_report.say([error](std::uint64_t count) {
    if (count == 1) {
      server_logger()->warn("HTTP accept failed: {}", error.message());
    } else {
      server_logger()->warn("HTTP accept failed: {} ({} more failed accepts since the last report)", error.message(),
                            count - 1);
    }
  });
}

void HttpServer::Impl::report_accept_exception(std::string_view what) {
  accept_exception_report.say([what = std::string(what)](std::uint64_t count) {
    server_logger()->error("HTTP accept loop recovered from an unexpected error: {}; accepting again after a pause{}",
                           what, runtime::folded_note(count));
  });
}

asio::awaitable<void> HttpServer::Impl::accept_loop(Worker& worker) {
  asio::steady_timer pause(worker.context);
  std::chrono::milliseconds accept_pause{0};
  while (!worker.stopping) {
    // Nothing that escapes the taking of one connection may end the loop: the kernel goes on
    // giving this worker's socket connections, which would wait there unanswered.
    bool escaped = false;
    try {
      const bool go_on = co_await accept_one(worker, pause, accept_pause);
      if (!go_on) co_return;
    } catch (const std::exception& error) {
      report_accept_exception(error.what());
      escaped = true;
    } catch (...) {
      report_accept_exception("unknown error");
      escaped = true;
    }
    if (!escaped) continue;
    // A failure that lasts is retried at this pace, not in a spin.
    pause.expires_after(first_accept_pause);
    co_await pause.async_wait(use_tuple);
  }
}

asio::awaitable<bool> HttpServer::Impl::accept_one(Worker& worker, asio::steady_timer& pause,
                                                   std::chrono::milliseconds& accept_pause) {
  auto [error, socket] = co_await worker.acceptor->async_accept(use_tuple);
  if (worker.stopping) co_return false;  // a connection accepted as the stop began closes with its socket
  if (error) {
    if (error == asio::error::operation_aborted || error == asio::error::bad_descriptor) co_return false;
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
    co_return true;
  }
  accept_pause = std::chrono::milliseconds(0);
  worker.accepted.fetch_add(1, std::memory_order_relaxed);
  if (detail::take_injected_placement_fault()) throw std::runtime_error("injected placement fault");
  place(worker, std::move(socket));
  co_return true;
}

}  // namespace quennet::http_server
