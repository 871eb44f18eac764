#include "http_server/http_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <limits>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/intrusive/list.hpp>

#include "http_server/detail/answer_writing.hpp"
#include "http_server/detail/connection.hpp"
#include "http_server/detail/connection_reading.hpp"
#include "http_server/detail/request_reading.hpp"
#include "runtime/accept_errors.hpp"
#include "runtime/rate_limited_report.hpp"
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

namespace {

// Keeps the worker's list of connections right however the connection's coroutine ends.
class ConnectionRecord {
 public:
  ConnectionRecord(Worker& worker, Connection& connection) : worker_(worker), connection_(connection) {
    connection_.entry = worker_.connections.insert(worker_.connections.end(), &connection_);
  }
  ~ConnectionRecord() {
    worker_.request_begun(connection_);
    worker_.connections.erase(connection_.entry);
    worker_.give_back_place();
  }
  ConnectionRecord(const ConnectionRecord&) = delete;
  ConnectionRecord& operator=(const ConnectionRecord&) = delete;

 private:
  Worker& worker_;
  Connection& connection_;
};

// The answer that refuses a request's head, if any: too large, malformed or framed ambiguously. A
// connection that ended, was reset or timed out before a whole head arrived goes without one.
[[gnu::always_inline]] inline std::optional<http::status> refusal_of(const boost::system::error_code& header_error,
                                                                    const Request& request) {
  if (!header_error) {
    if (has_ambiguous_framing(request)) return http::status::bad_request;
    return std::nullopt;
  }
  if (header_error == http::error::header_limit) return http::status::request_header_fields_too_large;
  if (header_error == http::error::end_of_stream || header_error == asio::error::operation_aborted ||
      header_error == beast::error::timeout || header_error == asio::error::connection_reset ||
      header_error == asio::error::eof) {
    return std::nullopt;
  }
  return http::status::bad_request;
}

// What one connection keeps from request to request, and the steps of serving a request that never
// wait. serve_connection runs them in order and does the waiting itself, so that a request costs
// no coroutine frame beyond the connection's own; the steps are inlined there, so it costs no call
// either.
struct Session {
  Session(Worker& owner, tcp::socket socket, const HttpServerOptions& server_options)
      : worker(owner),
        options(server_options),
        connection(std::move(socket), owner.sweeps),
        record(owner, connection),
        buffer(server_options.header_limit) {}

  Worker& worker;
  const HttpServerOptions& options;
  Connection connection;
  ConnectionRecord record;
  // The hard cap on what the connection holds; the reads keep below tighter limits as they go.
  beast::flat_buffer buffer;
  std::string head;  // the answer's head, reused from answer to answer
  bool first_request = true;
  // The memory of a request's head lines, dropped at once when the next request begins.
  HeadMemory head_memory;
  std::optional<RequestParser> parser;  // declared after its memory, which it must not outlive

  // A fresh parser, and the time the head may take: a request's time on a new connection or once
  // some of it has arrived, the keep-alive time while nothing has.
  [[gnu::always_inline]] void begin_request() {
    parser.reset();
    head_memory.reset();
    parser.emplace(&head_memory);
    parser->header_limit(static_cast<std::uint32_t>(options.header_limit));
    // The application sets the body's limit when it reads the body.
    parser->body_limit(boost::none);
    connection.expires_after(first_request || buffer.size() > 0 ? options.request_timeout : options.keep_alive);
  }

  // Parses what has arrived of the head. When more must be received, the connection counts as
  // waiting for a request (the one to close when the server is full) while nothing of it arrived.
  [[gnu::always_inline]] ReadProgress read_arrived_head() {
    const ReadProgress progress = read_arrived(connection, buffer, *parser, false, options);
    if (!progress.finished) {
      if (buffer.size() == 0 && !parser->got_some()) {
        worker.wait_for_request(connection);
      } else {
        worker.request_begun(connection);
      }
    }
    return progress;
  }

  // Takes what a receive of the head brought; the end of the head's reading when it ended it.
  [[gnu::always_inline]] std::optional<boost::system::error_code> take_received_head(
      const boost::system::error_code& failure, std::size_t received) {
    connection.socket.received_later(failure, received);
    return take_received(connection, buffer, *parser, failure, received);
  }

  // The head is read (or its reading failed): the connection holds a request in hand, and the
  // application's own limits bound the rest.
  [[gnu::always_inline]] void end_head() {
    worker.request_begun(connection);
    connection.expires_never();
    first_request = false;
  }

  // Whether the connection stays open after this answer, when known without reading: not when the
  // client or the stop ends it, else as far as the request's body allows. Nothing when the rest of
  // the body must be read (and dropped) first.
  [[gnu::always_inline]] std::optional<bool> keep_alive_now(const Request& request, const ConnectionBody& body) const {
    if (!request.keep_alive() || worker.stopping) return false;
    return body.finished_now();
  }

  void close() {
    boost::system::error_code ignored;
    connection.socket.shutdown(tcp::socket::shutdown_send, ignored);
    connection.socket.close(ignored);
  }
};

}  // namespace

// Reads a head, refuses it or hands it to the application, finishes its body, decides keep-alive and
// writes the answer, request after request. The suspensions stay here: each step between them is
// a plain call.
asio::awaitable<void> HttpServer::Impl::serve_connection(Worker& worker, tcp::socket socket) {
  Session session(worker, std::move(socket), options);
  Connection& connection = session.connection;
  try {
    while (!worker.stopping) {
      session.begin_request();
      // The head is read here rather than by read_request(): a coroutine of its own would cost a frame
      // and a resumption per request.
      boost::system::error_code header_error;
      for (;;) {
        const ReadProgress progress = session.read_arrived_head();
        if (progress.finished) {
          header_error = progress.error;
          break;
        }
        auto [failure, received] = co_await connection.socket.receive_later(progress.into);
        if (auto end = session.take_received_head(failure, received)) {
          header_error = *end;
          break;
        }
      }
      session.end_head();

      Request& request = session.parser->get();
      if (const std::optional<http::status> refusal = refusal_of(header_error, request)) {
        const Response refusal_answer = plain_status(*refusal);
        auto buffers = answer_buffers(session.head, refusal_answer, 11, false);
        if (send_at_once(connection, buffers) == asio::error::would_block) {
          co_await send_rest(connection, buffers, options.write_timeout);
        }
        break;
      }
      if (header_error) break;

      ConnectionBody body(connection, session.buffer, *session.parser, options);
      // Constructed from the application's answer rather than assigned to: one message less to build
      // and take apart per request.
      std::optional<Response> response;
      try {
        response.emplace(co_await worker.application->serve(request, body));
      } catch (const std::exception& error) {
        server_logger()->error("HTTP handler failed: {}", error.what());
        response.emplace(plain_status(http::status::internal_server_error));
      }
      // What the application kept for the request goes once it has answered, not after the write.
      body.end_hold();
      std::optional<bool> keep_alive = session.keep_alive_now(request, body);
      if (!keep_alive) keep_alive = co_await body.finish();

      auto buffers = answer_buffers(session.head, *response, request.version(), *keep_alive);
      auto write_error = send_at_once(connection, buffers);
      if (write_error == asio::error::would_block) {
        write_error = co_await send_rest(connection, buffers, options.write_timeout);
      }
      if (write_error || !*keep_alive) break;
    }
  } catch (const std::exception& error) {
    server_logger()->debug("HTTP connection ended: {}", error.what());
  }
  session.close();
}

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
  if (const std::uint64_t count = refusal_report.due(std::chrono::steady_clock::now())) {
    server_logger()->warn(
        "HTTP closed {} new connection(s) at once: the server holds its most connections ({}) and each has a "
        "request in hand",
        count, options.max_connections);
  }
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

namespace {

// A connection's descriptor between the worker that accepted it and the worker that serves it.
// Whatever becomes of the hand-over (the other worker draining, its context gone), the descriptor
// is closed and the other worker's count put right unless a socket took it over.
class HandedConnection {
 public:
  HandedConnection(Worker& target, int descriptor) : target_(&target), descriptor_(descriptor) {}
  HandedConnection(HandedConnection&& other) noexcept
      : target_(other.target_), descriptor_(std::exchange(other.descriptor_, -1)) {}
  HandedConnection& operator=(HandedConnection&&) = delete;
  ~HandedConnection() {
    if (descriptor_ < 0) return;
    ::close(descriptor_);
    target_->give_back_place();
  }
  int descriptor() const { return descriptor_; }
  void taken() { descriptor_ = -1; }

 private:
  Worker* target_;
  int descriptor_;
};

}  // namespace

void HttpServer::Impl::hand_over(Worker& target, tcp::socket socket, bool replacing) {
  boost::system::error_code error;
  const auto protocol = socket.local_endpoint(error).protocol();
  const int descriptor = error ? -1 : socket.release(error);
  if (error || descriptor < 0) {
    // A connection already gone: nothing to serve, nothing to count.
    target.give_back_place();
    return;
  }
  asio::post(target.context,
             [this, &target, protocol, replacing, connection = HandedConnection(target, descriptor)]() mutable {
               if (target.stopping) return;
               boost::system::error_code error;
               tcp::socket socket(target.context);
               socket.assign(protocol, connection.descriptor(), error);
               if (error) return;
               connection.taken();
               admit(target, std::move(socket), replacing);
             });
}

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
    asio::co_spawn(worker.context, accept_loop(worker), asio::detached);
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

asio::awaitable<std::error_code> HttpServer::run() {
  auto& impl = *impl_;
  if (impl.listeners.empty()) co_return std::make_error_code(std::errc::not_connected);
  if (!impl.workers.empty()) co_return std::make_error_code(std::errc::operation_in_progress);
  auto executor = co_await asio::this_coro::executor;

  // Each worker takes over its own listening socket.
  for (auto& listener : impl.listeners) {
    auto worker = std::make_unique<Worker>();
    worker->all_open_connections = &impl.open_connections;
    boost::system::error_code error;
    auto protocol = listener.local_endpoint(error).protocol();
    if (!error) {
      auto descriptor = listener.release(error);
      if (!error) worker->acceptor.emplace(worker->context, protocol, descriptor);
    }
    if (error) co_return std::error_code(error.value(), std::generic_category());
    impl.workers.push_back(std::move(worker));
  }
  impl.listeners.clear();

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

  // The drain in two steps. Every acceptor closes first: a worker still accepting could otherwise
  // hand a connection to one that has already drained and stopped, where it would be neither
  // served nor closed. Only then does each worker wait for its connections, those on their way to
  // it included, to end.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> stopped_accepting(executor,
                                                                                          impl.workers.size());
  for (auto& worker : impl.workers) {
    asio::post(worker->context, [raw = worker.get(), &stopped_accepting] {
      raw->stopping = true;
      boost::system::error_code ignored;
      if (raw->acceptor) raw->acceptor->close(ignored);
      stopped_accepting.try_send(boost::system::error_code{});
    });
  }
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
