#include "http_server/http_server.hpp"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <list>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "logging/logging.hpp"

namespace quennet::http_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

const std::shared_ptr<spdlog::logger>& server_logger() {
  static const auto logger = logging::get("quennet");
  return logger;
}

}  // namespace

// Everything of one worker lives on that worker's thread; only the drain request crosses in, as a
// post to the worker's context.
// The application is declared first so that it outlives the coroutines still suspended in the
// context when the context is destroyed.
struct Worker {
  std::unique_ptr<Application> application;
  asio::io_context context{1};
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;
  std::size_t active_connections = 0;
  std::list<beast::tcp_stream*> idle_connections;
  bool stopping = false;
};

struct HttpServer::Impl {
  AppFactory factory;
  HttpServerOptions options;
  asio::io_context bind_context{1};
  std::optional<tcp::acceptor> listener;
  tcp::endpoint bound_endpoint;
  std::vector<std::unique_ptr<Worker>> workers;
  using StopChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::atomic<bool> stop_requested{false};
  std::mutex stop_mutex;
  std::unique_ptr<StopChannel> stop_channel;  // present while run() waits

  asio::awaitable<void> accept_loop(Worker& worker);
  asio::awaitable<void> serve_connection(Worker& worker, tcp::socket socket);
  asio::awaitable<void> drain(Worker& worker);
  void run_worker(Worker& worker);
  void request_stop();
};

namespace {

Response plain_status(http::status status, unsigned version) {
  Response response{status, version};
  response.keep_alive(false);
  response.prepare_payload();
  return response;
}

}  // namespace

asio::awaitable<void> HttpServer::Impl::serve_connection(Worker& worker, tcp::socket socket) {
  ++worker.active_connections;
  beast::tcp_stream stream(std::move(socket));
  auto idle_entry = worker.idle_connections.insert(worker.idle_connections.end(), &stream);
  bool idle = true;
  auto set_idle = [&](bool now_idle) {
    if (now_idle == idle) return;
    idle = now_idle;
    if (idle) {
      idle_entry = worker.idle_connections.insert(worker.idle_connections.end(), &stream);
    } else {
      worker.idle_connections.erase(idle_entry);
    }
  };

  beast::flat_buffer buffer;
  bool first_request = true;
  try {
    while (!worker.stopping) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
      parser.body_limit(options.body_limit);

      set_idle(buffer.size() == 0);
      stream.expires_after(first_request || buffer.size() > 0 ? options.request_timeout : options.keep_alive);
      auto [header_error, header_bytes] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
      set_idle(false);
      first_request = false;
      if (header_error) {
        if (header_error == http::error::body_limit) {
          auto response = plain_status(http::status::payload_too_large, 11);
          co_await http::async_write(stream, response, use_tuple);
        } else if (header_error == http::error::header_limit) {
          auto response = plain_status(http::status::request_header_fields_too_large, 11);
          co_await http::async_write(stream, response, use_tuple);
        } else if (header_error != http::error::end_of_stream && header_error != asio::error::operation_aborted &&
                   header_error != beast::error::timeout && header_error != asio::error::connection_reset &&
                   header_error != asio::error::eof) {
          auto response = plain_status(http::status::bad_request, 11);
          co_await http::async_write(stream, response, use_tuple);
        }
        break;
      }

      const auto& header = parser.get();
      if (header.version() >= 11 && beast::iequals(header[http::field::expect], "100-continue")) {
        http::response<http::empty_body> proceed{http::status::continue_, header.version()};
        co_await http::async_write(stream, proceed, use_tuple);
      }

      stream.expires_after(options.request_timeout);
      auto [body_error, body_bytes] = co_await http::async_read(stream, buffer, parser, use_tuple);
      if (body_error) {
        if (body_error == http::error::body_limit) {
          auto response = plain_status(http::status::payload_too_large, header.version());
          co_await http::async_write(stream, response, use_tuple);
        } else if (body_error != beast::error::timeout && body_error != asio::error::operation_aborted) {
          auto response = plain_status(http::status::bad_request, header.version());
          co_await http::async_write(stream, response, use_tuple);
        }
        break;
      }

      Request request = parser.release();
      Response response;
      try {
        response = co_await worker.application->handle(request);
      } catch (const std::exception& error) {
        server_logger()->error("HTTP handler failed: {}", error.what());
        response = plain_status(http::status::internal_server_error, request.version());
      }
      response.version(request.version());
      response.keep_alive(request.keep_alive() && !worker.stopping);
      response.prepare_payload();

      stream.expires_after(options.write_timeout);
      auto [write_error, written] = co_await http::async_write(stream, response, use_tuple);
      if (write_error || !response.keep_alive()) break;
    }
  } catch (const std::exception& error) {
    server_logger()->debug("HTTP connection ended: {}", error.what());
  }
  set_idle(false);
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
  --worker.active_connections;
}

asio::awaitable<void> HttpServer::Impl::accept_loop(Worker& worker) {
  asio::steady_timer pause(worker.context);
  while (!worker.stopping) {
    if (worker.active_connections >= options.max_connections_per_worker) {
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    auto [error, socket] = co_await worker.acceptor->async_accept(use_tuple);
    if (error) {
      if (worker.stopping || error == asio::error::operation_aborted || error == asio::error::bad_descriptor) {
        co_return;
      }
      // Out of descriptors or a connection that died in the backlog: wait a little, keep serving.
      server_logger()->warn("HTTP accept failed: {}", error.message());
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(worker.context, serve_connection(worker, std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> HttpServer::Impl::drain(Worker& worker) {
  worker.stopping = true;
  boost::system::error_code ignored;
  if (worker.acceptor) worker.acceptor->close(ignored);
  auto deadline = std::chrono::steady_clock::now() + options.shutdown_grace;
  asio::steady_timer poll(worker.context);
  for (;;) {
    // Connections waiting for their next request have nothing in flight: close them at once.
    for (auto* stream : worker.idle_connections) stream->socket().cancel(ignored);
    if (worker.active_connections == 0 || std::chrono::steady_clock::now() >= deadline) break;
    poll.expires_after(std::chrono::milliseconds(10));
    co_await poll.async_wait(use_tuple);
  }
  worker.context.stop();
}

void HttpServer::Impl::run_worker(Worker& worker) {
  try {
    worker.application = factory(worker.context.get_executor());
    asio::co_spawn(worker.context, accept_loop(worker), asio::detached);
  } catch (const std::exception& error) {
    server_logger()->error("HTTP worker failed to start: {}", error.what());
    request_stop();
  }
  worker.context.run();
}

void HttpServer::Impl::request_stop() {
  stop_requested = true;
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

std::error_code HttpServer::bind(const tcp::endpoint& endpoint) {
  boost::system::error_code error;
  tcp::acceptor listener(impl_->bind_context);
  listener.open(endpoint.protocol(), error);
  if (!error) listener.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) listener.bind(endpoint, error);
  if (!error) listener.listen(impl_->options.listen_backlog, error);
  if (error) return error;
  impl_->bound_endpoint = listener.local_endpoint(error);
  impl_->listener.emplace(std::move(listener));
  return {};
}

tcp::endpoint HttpServer::local_endpoint() const {
  return impl_->bound_endpoint;
}

void HttpServer::stop() { impl_->request_stop(); }

asio::awaitable<std::error_code> HttpServer::run() {
  auto& impl = *impl_;
  if (!impl.listener) co_return std::make_error_code(std::errc::not_connected);
  if (!impl.workers.empty()) co_return std::make_error_code(std::errc::operation_in_progress);
  auto executor = co_await asio::this_coro::executor;

  // Every worker accepts on its own duplicate of the one listening socket, so a taken port is
  // reported once, by bind(), and no second process can silently share the port.
  for (std::size_t index = 0; index < impl.options.workers; ++index) {
    auto worker = std::make_unique<Worker>();
    int descriptor = ::dup(impl.listener->native_handle());
    if (descriptor < 0) co_return std::error_code(errno, std::generic_category());
    boost::system::error_code error;
    worker->acceptor.emplace(worker->context);
    worker->acceptor->assign(impl.listener->local_endpoint().protocol(), descriptor, error);
    if (error) co_return std::error_code(error.value(), std::generic_category());
    impl.workers.push_back(std::move(worker));
  }
  // The duplicates keep the socket listening; once every worker has closed its own, it is gone.
  impl.listener.reset();

  asio::experimental::concurrent_channel<void(boost::system::error_code)> finished(executor, impl.workers.size());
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
  for (auto& worker : impl.workers) {
    worker->thread = std::thread([&impl, &finished, raw = worker.get()] {
      impl.run_worker(*raw);
      finished.try_send(boost::system::error_code{});
    });
  }

  if (!impl.stop_requested) co_await impl.stop_channel->async_receive(use_tuple);
  if (signals) signals->cancel();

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
