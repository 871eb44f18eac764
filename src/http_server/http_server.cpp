#include "http_server/http_server.hpp"

#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <limits>
#include <list>
#include <optional>
#include <string_view>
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
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "http_server/detail/connection_socket.hpp"
#include "http_server/header_text.hpp"
#include "http_server/detail/request_reading.hpp"
#include "runtime/accept_errors.hpp"
#include "logging/logging.hpp"
#include "text/text.hpp"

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

// A worker's time as counted by its sweep: the number of sweeps so far, one per period. Deadlines
// are set in sweeps rather than read from the clock, so that a request costs no clock reading.
struct SweepCount {
  std::uint64_t sweeps = 0;
  std::chrono::milliseconds period{1};
};

// One open connection of a worker. Its time limit is a deadline that the worker's sweep checks,
// rather than a timer armed around every read and write: moving a deadline costs a store, a
// timer costs a queue insertion, a cancellation and an extra completion per operation.
struct Connection {
  static constexpr std::uint64_t never = std::numeric_limits<std::uint64_t>::max();

  Connection(tcp::socket accepted, const SweepCount& count) : socket(std::move(accepted)), sweeps(count) {}
  ConnectionSocket socket;
  const SweepCount& sweeps;
  std::uint64_t deadline = never;  // the sweep that closes the connection
  bool timed_out = false;  // the sweep closed the socket at the deadline
  bool idle = false;       // waiting for a request with nothing in flight
  std::list<Connection*>::iterator entry;

  // Sweeps come at least a period apart, and the next may come at once: one sweep more than the
  // limit holds whole periods is never early, and late by at most about two periods.
  void expires_after(std::chrono::milliseconds limit) {
    const auto whole = std::max<std::int64_t>(limit.count(), 0) + sweeps.period.count() - 1;
    const auto periods = static_cast<std::uint64_t>(whole / sweeps.period.count());
    deadline = sweeps.sweeps + periods + 1;
  }
  void expires_never() { deadline = never; }
  // The error of an operation that ended because the sweep closed the socket reads as a time-out.
  boost::system::error_code outcome(const boost::system::error_code& error) const {
    if (error && timed_out) return beast::error::timeout;
    return error;
  }
};

// Everything of one worker lives on that worker's thread; only the drain request crosses in, as a
// post to the worker's context.
// The application and the connection bookkeeping are declared before the context so that they
// outlive the coroutines still suspended in the context when the context is destroyed.
struct Worker {
  std::unique_ptr<Application> application;
  std::list<Connection*> connections;
  SweepCount sweeps;
  bool stopping = false;
  asio::io_context context{1};
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;
};

struct HttpServer::Impl {
  AppFactory factory;
  HttpServerOptions options;
  asio::io_context bind_context{1};
  std::vector<tcp::acceptor> listeners;  // one per worker, bound until run() hands them over
  tcp::endpoint bound_endpoint;
  std::vector<std::unique_ptr<Worker>> workers;
  using StopChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::atomic<bool> stop_requested{false};
  std::mutex stop_mutex;
  std::unique_ptr<StopChannel> stop_channel;  // present while run() waits

  // Accept failures are reported at most once per period over all workers, with a count of those
  // left unreported in between.
  std::atomic<std::chrono::steady_clock::rep> next_accept_report{0};
  std::atomic<std::uint64_t> unreported_accept_failures{0};

  asio::awaitable<void> accept_loop(Worker& worker);
  void report_accept_failure(const boost::system::error_code& error);
  asio::awaitable<void> sweep_deadlines(Worker& worker);
  asio::awaitable<void> serve_connection(Worker& worker, tcp::socket socket);
  asio::awaitable<void> drain(Worker& worker);
  void run_worker(Worker& worker);
  void request_stop();
};

namespace {

Response plain_status(http::status status) {
  Response response;
  response.result(status);
  return response;
}

bool has_no_body(http::status status) {
  auto code = static_cast<unsigned>(status);
  return (code >= 100 && code < 200) || code == 204 || code == 304;
}

bool is_framing_field(http::field name) {
  return name == http::field::content_length || name == http::field::transfer_encoding ||
         name == http::field::connection;
}

char* put(char* out, std::string_view text) {
  if (text.empty()) return out;  // an empty view may hold no pointer at all
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// Writes the head of the answer into `head`, as Beast's serializer would write it once the framing
// is set: the status line, the answer's fields in their order except its own framing fields, then
// the length and the connection header, named in lower case like every other. Returns whether the
// body goes out after it. The size is counted first so that the head is written with plain copies
// into storage sized once, rather than appended piece by piece.
bool write_head(std::string& head, const Response& response, unsigned version, bool keep_alive) {
  const unsigned code = response.result_int();
  const auto reason = response.reason();
  const bool with_body = !has_no_body(response.result());
  char length_digits[24];
  std::size_t length_size = 0;
  if (with_body) {
    length_size = static_cast<std::size_t>(
        std::to_chars(length_digits, length_digits + sizeof length_digits, response.body().size()).ptr - length_digits);
  }
  constexpr std::string_view length_name = "content-length: ";
  constexpr std::string_view close_line = "connection: close\r\n";
  constexpr std::string_view keep_alive_line = "connection: keep-alive\r\n";
  std::string_view connection_line;
  if (!keep_alive) {
    connection_line = close_line;
  } else if (version < 11) {
    connection_line = keep_alive_line;
  }

  // "HTTP/x.y ddd " and the reason with its line end.
  std::size_t size = 13 + reason.size() + 2;
  for (const auto& field : response) {
    if (is_framing_field(field.name())) continue;
    size += field.name_string().size() + 2 + field.value().size() + 2;
  }
  if (with_body) size += length_name.size() + length_size + 2;
  size += connection_line.size() + 2;

  head.resize(size);
  char* out = head.data();
  out = put(out, "HTTP/");
  *out++ = static_cast<char>('0' + version / 10);
  *out++ = '.';
  *out++ = static_cast<char>('0' + version % 10);
  *out++ = ' ';
  *out++ = static_cast<char>('0' + code / 100);
  *out++ = static_cast<char>('0' + (code / 10) % 10);
  *out++ = static_cast<char>('0' + code % 10);
  *out++ = ' ';
  out = put(out, std::string_view(reason.data(), reason.size()));
  out = put(out, "\r\n");
  for (const auto& field : response) {
    if (is_framing_field(field.name())) continue;
    const auto name = field.name_string();
    const auto value = field.value();
    out = put(out, std::string_view(name.data(), name.size()));
    out = put(out, ": ");
    out = put(out, std::string_view(value.data(), value.size()));
    out = put(out, "\r\n");
  }
  if (with_body) {
    out = put(out, length_name);
    out = put(out, std::string_view(length_digits, length_size));
    out = put(out, "\r\n");
  }
  out = put(out, connection_line);
  out = put(out, "\r\n");
  return with_body;
}

using AnswerBuffers = std::array<asio::const_buffer, 2>;

// The answer as its head and its body, for one gather write.
AnswerBuffers answer_buffers(std::string& head, const Response& response, unsigned version, bool keep_alive) {
  const bool with_body = write_head(head, response, version, keep_alive);
  return {asio::buffer(head), with_body ? asio::buffer(response.body()) : asio::const_buffer()};
}

// Sends what the socket takes at once and drops it from `buffers`; `would_block` when some is left
// for send_rest().
boost::system::error_code send_at_once(Connection& connection, AnswerBuffers& buffers) {
  boost::system::error_code error;
  std::size_t sent = connection.socket.send_now(buffers, error);
  if (error && error != asio::error::would_block) return connection.outcome(error);
  for (auto& buffer : buffers) {
    const std::size_t taken = std::min(sent, buffer.size());
    buffer += taken;
    sent -= taken;
  }
  if (buffers[0].size() > 0 || buffers[1].size() > 0) return asio::error::would_block;
  return {};
}

// Sends the rest once the socket takes it, within the write time limit.
asio::awaitable<boost::system::error_code> send_rest(Connection& connection, AnswerBuffers buffers,
                                                     std::chrono::milliseconds limit) {
  connection.expires_after(limit);
  auto [error, written] = co_await asio::async_write(connection.socket, buffers, use_tuple);
  co_return connection.outcome(error);
}

// Takes the outcome of a receive into `into`, which the buffer prepared; the end of the reading
// when the receive ended it.
std::optional<boost::system::error_code> take_received(Connection& connection, beast::flat_buffer& buffer,
                                                       RequestParser& parser, const boost::system::error_code& failure,
                                                       std::size_t received) {
  buffer.commit(received);
  const auto error = connection.outcome(failure);
  if (error == asio::error::eof) {
    // A message cut short by the close is reported as such; a close between requests is not.
    if (!parser.got_some()) return http::error::end_of_stream;
    boost::system::error_code eof_error;
    parser.put_eof(eof_error);
    return eof_error;
  }
  if (error) return error;
  return std::nullopt;
}

// Feeds the parser from the connection until the head (or, with `whole`, the whole message) is
// parsed, receiving as needed. The head of the next request is read by the same steps inside
// serve_connection, without a coroutine of its own.
asio::awaitable<boost::system::error_code> read_request(Connection& connection, beast::flat_buffer& buffer,
                                                        RequestParser& parser, bool whole,
                                                        const HttpServerOptions& options) {
  for (;;) {
    const ParseStep step = parse_held(buffer, parser, whole, options.header_limit);
    if (step.finished) co_return step.error;
    const auto into = buffer.prepare(step.room);
    boost::system::error_code failure;
    std::size_t received = connection.socket.receive_now(into, failure);
    if (failure == asio::error::would_block) {
      std::tie(failure, received) = co_await connection.socket.receive_later(into);
      connection.socket.received_later(failure, received);
    }
    if (auto end = take_received(connection, buffer, parser, failure, received)) co_return *end;
  }
}

constexpr std::string_view continue_answer = "HTTP/1.1 100 Continue\r\n\r\n";

// The body of the request in hand, read from the connection only when the application asks.
class ConnectionBody final : public RequestBody {
 public:
  ConnectionBody(Connection& connection, beast::flat_buffer& buffer, RequestParser& parser,
                 const HttpServerOptions& options)
      : connection_(connection), buffer_(buffer), parser_(parser), options_(options) {}

  std::optional<std::uint64_t> declared_length() const override { return parser_.declared_length(); }

  std::uint64_t server_limit() const override { return options_.body_limit; }

  std::optional<BodyReadResult> read_now(std::uint64_t limit) override {
    if (!result_) result_ = read_held(limit);
    return result_;
  }

  asio::awaitable<BodyReadResult> read(std::uint64_t limit) override {
    if (!result_) result_ = read_held(limit);
    if (!result_) result_ = co_await read_rest();
    co_return *result_;
  }

  // Whether the connection can carry another request once the answer is written, when that is
  // known without reading: the body was read whole, or there is none, or a client waiting for
  // "100 Continue" never got it (it may or may not send the body).
  std::optional<bool> finished_now() const {
    if (result_) return result_->status == BodyReadStatus::complete;
    if (parser_.is_done()) return true;
    if (expects_continue()) return false;
    return std::nullopt;
  }

  // Otherwise the body is read (and dropped) now.
  asio::awaitable<bool> finish() {
    if (auto known = finished_now()) co_return *known;
    auto outcome = read_held(options_.body_limit);
    if (!outcome) outcome = co_await read_rest();
    co_return outcome->status == BodyReadStatus::complete;
  }

 private:
  bool expects_continue() const {
    const auto& header = parser_.get();
    if (header.version() < 11) return false;
    // The first Expect line counts, as Beast's lookup by name would find it.
    const std::optional<std::string_view> expect = first_header_value(header, http::field::expect);
    return expect && beast::iequals(*expect, "100-continue");
  }

  // Reads the body as far as the connection already holds it; the result once known. A client
  // that waits for "100 Continue" is left to read_rest().
  std::optional<BodyReadResult> read_held(std::uint64_t limit) {
    if (parser_.is_done()) return BodyReadResult{};
    if (auto length = parser_.declared_length(); length && *length > limit) {
      return BodyReadResult{BodyReadStatus::too_large, {}};
    }
    if (!started_) {
      started_ = true;
      // A declared length was checked above; a chunked body is counted as it arrives.
      parser_.body_limit(limit);
      parser_.eager(true);
    }
    if (expects_continue()) return std::nullopt;
    const ParseStep step = parse_held(buffer_, parser_, true, options_.header_limit);
    if (!step.finished) return std::nullopt;
    return outcome(step.error);
  }

  // Reads the rest of the body from the connection, once read_held() has set the reading up.
  asio::awaitable<BodyReadResult> read_rest() {
    connection_.expires_after(options_.request_timeout);
    if (expects_continue()) {
      auto [write_error, written] = co_await asio::async_write(
          connection_.socket, asio::buffer(continue_answer.data(), continue_answer.size()), use_tuple);
      if (auto error = connection_.outcome(write_error)) {
        co_return BodyReadResult{BodyReadStatus::failed, error.message()};
      }
    }
    auto error = co_await read_request(connection_, buffer_, parser_, true, options_);
    // The application's own work that follows has no time limit of the server's.
    connection_.expires_never();
    co_return outcome(error);
  }

  static BodyReadResult outcome(const boost::system::error_code& error) {
    if (error == http::error::body_limit) return BodyReadResult{BodyReadStatus::too_large, {}};
    if (error) return BodyReadResult{BodyReadStatus::failed, error.message()};
    return BodyReadResult{};
  }

  Connection& connection_;
  beast::flat_buffer& buffer_;
  RequestParser& parser_;
  const HttpServerOptions& options_;
  std::optional<BodyReadResult> result_;
  bool started_ = false;  // the parser was set up for the body
};

// A head whose framing or target another hop could read differently: a transfer coding other than
// a lone "chunked" (the body's end would be guessed), or an HTTP/1.1 request without exactly one
// Host. Such a request is refused and the connection closed, so that no byte after it is taken as
// a request of its own. The head's lines are read in one walk along them: a head has few, and each
// search of Beast's index by name costs more than the whole walk.
bool has_ambiguous_framing(const Request& request) {
  std::size_t hosts = 0;
  std::size_t codings = 0;
  std::string_view coding;
  for (const auto& line : request) {
    if (line.name() == http::field::host) {
      ++hosts;
    } else if (line.name() == http::field::transfer_encoding) {
      ++codings;
      coding = line.value();
    }
  }
  if (hosts > 1 || (request.version() >= 11 && hosts == 0)) return true;
  if (codings == 0) return false;
  if (request.version() < 11 || codings > 1) return true;
  return !beast::iequals(text::trim_blanks(coding), "chunked");
}

// Keeps the worker's list of connections right however the connection's coroutine ends.
class ConnectionRecord {
 public:
  ConnectionRecord(Worker& worker, Connection& connection) : worker_(worker), connection_(connection) {
    connection_.entry = worker_.connections.insert(worker_.connections.end(), &connection_);
  }
  ~ConnectionRecord() { worker_.connections.erase(connection_.entry); }
  ConnectionRecord(const ConnectionRecord&) = delete;
  ConnectionRecord& operator=(const ConnectionRecord&) = delete;

 private:
  Worker& worker_;
  Connection& connection_;
};

}  // namespace

asio::awaitable<void> HttpServer::Impl::serve_connection(Worker& worker, tcp::socket socket) {
  Connection connection(std::move(socket), worker.sweeps);
  ConnectionRecord record(worker, connection);
  // The hard cap on what the connection holds; the reads keep below tighter limits as they go.
  beast::flat_buffer buffer(options.header_limit);
  std::string head;  // the answer's head, reused from answer to answer
  bool first_request = true;
  std::optional<RequestParser> parser;
  try {
    while (!worker.stopping) {
      parser.emplace();
      parser->header_limit(static_cast<std::uint32_t>(options.header_limit));
      // The application sets the body's limit when it reads the body.
      parser->body_limit(boost::none);

      connection.idle = buffer.size() == 0;
      connection.expires_after(first_request || buffer.size() > 0 ? options.request_timeout : options.keep_alive);
      // The head is read here rather than by read_request(): one coroutine less per request.
      boost::system::error_code header_error;
      for (;;) {
        const ParseStep step = parse_held(buffer, *parser, false, options.header_limit);
        if (step.finished) {
          header_error = step.error;
          break;
        }
        const auto into = buffer.prepare(step.room);
        boost::system::error_code failure;
        std::size_t received = connection.socket.receive_now(into, failure);
        if (failure == asio::error::would_block) {
          std::tie(failure, received) = co_await connection.socket.receive_later(into);
          connection.socket.received_later(failure, received);
        }
        if (auto end = take_received(connection, buffer, *parser, failure, received)) {
          header_error = *end;
          break;
        }
      }
      connection.idle = false;
      connection.expires_never();
      first_request = false;
      std::optional<http::status> refusal;
      if (header_error) {
        if (header_error == http::error::header_limit) {
          refusal = http::status::request_header_fields_too_large;
        } else if (header_error != http::error::end_of_stream && header_error != asio::error::operation_aborted &&
                   header_error != beast::error::timeout && header_error != asio::error::connection_reset &&
                   header_error != asio::error::eof) {
          refusal = http::status::bad_request;
        }
      } else if (has_ambiguous_framing(parser->get())) {
        refusal = http::status::bad_request;
      }
      if (header_error || refusal) {
        if (refusal) {
          const Response refusal_answer = plain_status(*refusal);
          auto buffers = answer_buffers(head, refusal_answer, 11, false);
          if (send_at_once(connection, buffers) == asio::error::would_block) {
            co_await send_rest(connection, buffers, options.write_timeout);
          }
        }
        break;
      }

      Request& request = parser->get();
      ConnectionBody body(connection, buffer, *parser, options);
      Response response;
      try {
        response = co_await worker.application->serve(request, body);
      } catch (const std::exception& error) {
        server_logger()->error("HTTP handler failed: {}", error.what());
        response = plain_status(http::status::internal_server_error);
      }
      bool keep_alive = request.keep_alive() && !worker.stopping;
      if (keep_alive) {
        if (auto known = body.finished_now()) {
          keep_alive = *known;
        } else {
          keep_alive = co_await body.finish();
        }
      }
      auto buffers = answer_buffers(head, response, request.version(), keep_alive);
      auto write_error = send_at_once(connection, buffers);
      if (write_error == asio::error::would_block) {
        write_error = co_await send_rest(connection, buffers, options.write_timeout);
      }
      if (write_error || !keep_alive) break;
    }
  } catch (const std::exception& error) {
    server_logger()->debug("HTTP connection ended: {}", error.what());
  }
  boost::system::error_code ignored;
  connection.socket.shutdown(tcp::socket::shutdown_send, ignored);
  connection.socket.close(ignored);
}

namespace {

constexpr std::chrono::milliseconds first_accept_pause{100};
constexpr std::chrono::milliseconds longest_accept_pause{1'000};
constexpr std::chrono::seconds accept_report_period{5};

}  // namespace

void HttpServer::Impl::report_accept_failure(const boost::system::error_code& error) {
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  auto due = next_accept_report.load(std::memory_order_relaxed);
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(accept_report_period).count();
  if (now < due || !next_accept_report.compare_exchange_strong(due, now + period, std::memory_order_relaxed)) {
    unreported_accept_failures.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const std::uint64_t unreported = unreported_accept_failures.exchange(0, std::memory_order_relaxed);
  if (unreported == 0) {
    server_logger()->warn("HTTP accept failed: {}", error.message());
  } else {
    server_logger()->warn("HTTP accept failed: {} ({} more failed accepts since the last report)", error.message(),
                          unreported);
  }
}

asio::awaitable<void> HttpServer::Impl::accept_loop(Worker& worker) {
  asio::steady_timer pause(worker.context);
  std::chrono::milliseconds accept_pause{0};
  while (!worker.stopping) {
    if (worker.connections.size() >= options.max_connections_per_worker) {
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    auto [error, socket] = co_await worker.acceptor->async_accept(use_tuple);
    if (error) {
      if (worker.stopping || error == asio::error::operation_aborted || error == asio::error::bad_descriptor) {
        co_return;
      }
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
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(worker.context, serve_connection(worker, std::move(socket)), asio::detached);
  }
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
      boost::system::error_code ignored;
      connection->socket.close(ignored);
    }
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
    for (Connection* connection : worker.connections) {
      if (connection->idle) connection->socket.cancel(ignored);
    }
    if (worker.connections.empty() || std::chrono::steady_clock::now() >= deadline) break;
    poll.expires_after(std::chrono::milliseconds(10));
    co_await poll.async_wait(use_tuple);
  }
  worker.context.stop();
}

namespace {

// Runs the worker's runtime until it stops. After each piece of work the worker polls for more for
// `busy_wait` before it sleeps in the reactor; an idle worker therefore sleeps as before, and one
// under load spares most of its sleeps and wake-ups. Between looks it yields its CPU to any other
// thread that is ready to run there (the clients next door, the other workers): looking must never
// keep a ready thread waiting.
void run_until_stopped(asio::io_context& context, std::chrono::microseconds busy_wait) {
  if (busy_wait <= std::chrono::microseconds::zero()) {
    context.run();
    return;
  }
  using clock = std::chrono::steady_clock;
  auto awake_until = clock::now() + busy_wait;
  for (;;) {
    if (context.poll() > 0) {
      awake_until = clock::now() + busy_wait;
      continue;
    }
    if (context.stopped()) return;
    if (clock::now() < awake_until) {
      sched_yield();
      continue;
    }
    if (context.run_one() == 0) return;
    awake_until = clock::now() + busy_wait;
  }
}

}  // namespace

void HttpServer::Impl::run_worker(Worker& worker) {
  try {
    const auto shortest = std::min({options.keep_alive, options.request_timeout, options.write_timeout});
    worker.sweeps.period = std::clamp(shortest / 8, std::chrono::milliseconds(1), std::chrono::milliseconds(250));
    worker.application = factory(worker.context.get_executor());
    asio::co_spawn(worker.context, accept_loop(worker), asio::detached);
    asio::co_spawn(worker.context, sweep_deadlines(worker), asio::detached);
  } catch (const std::exception& error) {
    server_logger()->error("HTTP worker failed to start: {}", error.what());
    request_stop();
  }
  // Nothing a client sends may stop a worker: an error that still escapes a handler is logged and
  // the worker goes on with its other connections.
  for (;;) {
    try {
      run_until_stopped(worker.context, options.busy_wait);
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

tcp::endpoint HttpServer::local_endpoint() const {
  return impl_->bound_endpoint;
}

void HttpServer::stop() { impl_->request_stop(); }

asio::awaitable<std::error_code> HttpServer::run() {
  auto& impl = *impl_;
  if (impl.listeners.empty()) co_return std::make_error_code(std::errc::not_connected);
  if (!impl.workers.empty()) co_return std::make_error_code(std::errc::operation_in_progress);
  auto executor = co_await asio::this_coro::executor;

  // Each worker takes over its own listening socket.
  for (auto& listener : impl.listeners) {
    auto worker = std::make_unique<Worker>();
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
