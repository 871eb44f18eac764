#include "http_server/http_server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include "http_server/detail/http_server_impl.hpp"
#include "logging/logging.hpp"

namespace quennet::http_server {

const std::shared_ptr<spdlog::logger>& server_logger() {
  static const auto logger = logging::get("quennet");
  return logger;
}

void HttpServer::Impl::request_stop() {
  if (!stop_requested.exchange(true) && options.on_stop_requested) options.on_stop_requested();
  std::lock_guard lock(stop_mutex);
  if (stop_channel) stop_channel->try_send(boost::system::error_code{});
}

HttpServer::HttpServer(AppFactory factory, HttpServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->factory = std::move(factory);
  impl_->options = options;
  if (impl_->options.workers == 0) impl_->options.workers = std::max(1u, std::thread::hardware_concurrency());
}

HttpServer::~HttpServer() {
  for (auto& worker : impl_->workers) {
    worker->context.stop();
    if (worker->thread.joinable()) worker->thread.join();
  }
}

namespace {

// An address and port as an operator writes them, IPv6 in brackets.
std::string endpoint_text(const tcp::endpoint& endpoint) {
  const std::string address = endpoint.address().to_string();
  const std::string port = std::to_string(endpoint.port());
  return endpoint.address().is_v6() ? "[" + address + "]:" + port : address + ":" + port;
}

}  // namespace

std::error_code HttpServer::bind(const tcp::endpoint& endpoint) {
  using reuse_port = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
  auto& impl = *impl_;
  impl.listeners.clear();
  boost::system::error_code error;
  // A plain bind first: it fails while anything holds the port, a group of sockets sharing it
  // included, so a taken port is reported here and never silently shared. It also settles the port
  // when the endpoint asks for any.
  tcp::endpoint bound;
  {
    tcp::acceptor probe(impl.bind_context);
    probe.open(endpoint.protocol(), error);
    if (!error) probe.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) probe.bind(endpoint, error);
    if (!error) bound = probe.local_endpoint(error);
    if (error) return error;
  }
  // Then one listening socket per worker on that port: the kernel spreads new connections over
  // them, where workers sharing one socket would take them in bursts, unevenly.
  for (std::size_t index = 0; index < impl.options.workers; ++index) {
    tcp::acceptor listener(impl.bind_context);
    listener.open(bound.protocol(), error);
    if (!error) listener.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) listener.set_option(reuse_port(true), error);
    if (!error) listener.bind(bound, error);
    if (!error) listener.listen(impl.options.listen_backlog, error);
    if (error) {
      impl.listeners.clear();
      return error;
    }
    impl.listeners.push_back(std::move(listener));
  }
  impl.bound_endpoint = bound;
  server_logger()->info("HTTP listener bound to {}", endpoint_text(bound));
  return {};
}

tcp::endpoint HttpServer::local_endpoint() const { return impl_->bound_endpoint; }

void HttpServer::stop() { impl_->request_stop(); }

ConnectionCounts HttpServer::connection_counts() const {
  ConnectionCounts counts;
  for (const auto& worker : impl_->workers) {
    counts.accepted += worker->accepted.load(std::memory_order_relaxed);
    counts.failed_accepts += worker->failed_accepts.load(std::memory_order_relaxed);
    counts.replaced += worker->replaced.load(std::memory_order_relaxed);
    counts.refused += worker->refused.load(std::memory_order_relaxed);
  }
  return counts;
}

// Each worker takes over its own listening socket.
std::error_code HttpServer::Impl::adopt_listeners() {
  for (auto& listener : listeners) {
    auto worker = std::make_unique<Worker>();
    worker->all_open_connections = &open_connections;
    boost::system::error_code error;
    auto protocol = listener.local_endpoint(error).protocol();
    if (!error) {
      auto descriptor = listener.release(error);
      if (!error) worker->acceptor.emplace(worker->context, protocol, descriptor);
    }
    if (error) return std::error_code(error.value(), std::generic_category());
    workers.push_back(std::move(worker));
  }
  listeners.clear();
  return {};
}

void HttpServer::Impl::start_workers(DoneChannel& finished) {
  for (auto& worker : workers) {
    worker->thread = std::thread([this, &finished, raw = worker.get()] {
      run_worker(*raw);
      finished.try_send(boost::system::error_code{});
    });
  }
}

void HttpServer::Impl::stop_accepting(DoneChannel& stopped_accepting) {
  for (auto& worker : workers) {
    asio::post(worker->context, [raw = worker.get(), &stopped_accepting] {
      raw->stopping = true;
      boost::system::error_code ignored;
      if (raw->acceptor) raw->acceptor->close(ignored);
      stopped_accepting.try_send(boost::system::error_code{});
    });
  }
}

asio::awaitable<std::error_code> HttpServer::run() {
  auto& impl = *impl_;
  if (impl.listeners.empty()) co_return std::make_error_code(std::errc::not_connected);
  if (!impl.workers.empty()) co_return std::make_error_code(std::errc::operation_in_progress);
  auto executor = co_await asio::this_coro::executor;

  if (const std::error_code error = impl.adopt_listeners()) co_return error;

  Impl::DoneChannel finished(executor, impl.workers.size());
  {
    std::lock_guard lock(impl.stop_mutex);
    impl.stop_channel = std::make_unique<Impl::StopChannel>(executor, 1);
  }
  // Installed before any worker answers, so a signal never meets the default action while serving.
  std::optional<asio::signal_set> signals;
  if (impl.options.handle_signals) {
    signals.emplace(executor, SIGINT, SIGTERM);
    signals->async_wait([&impl](const boost::system::error_code& error, int) {
      if (!error) impl.request_stop();
    });
  }
  impl.start_workers(finished);

  if (!impl.stop_requested) co_await impl.stop_channel->async_receive(use_tuple);
  if (signals) signals->cancel();

  // The drain in two steps. Every acceptor closes first: a worker still accepting could otherwise
  // hand a connection to one that has already drained and stopped, where it would be neither
  // served nor closed. Only then does each worker wait for its connections, those on their way to
  // it included, to end.
  Impl::DoneChannel stopped_accepting(executor, impl.workers.size());
  impl.stop_accepting(stopped_accepting);
  for (std::size_t done = 0; done < impl.workers.size(); ++done) {
    co_await stopped_accepting.async_receive(use_tuple);
  }
  for (auto& worker : impl.workers) {
    asio::co_spawn(worker->context, impl.drain(*worker), asio::detached);
  }
  for (std::size_t done = 0; done < impl.workers.size(); ++done) {
    co_await finished.async_receive(use_tuple);
  }
  for (auto& worker : impl.workers) {
    if (worker->thread.joinable()) worker->thread.join();
  }
  {
    std::lock_guard lock(impl.stop_mutex);
    impl.stop_channel.reset();
  }
  co_return std::error_code{};
}

}  // namespace quennet::http_server
