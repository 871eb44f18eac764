#include "http_server/http_server.hpp"

#include <poll.h>
#include <time.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "eventually.hpp"
#include "http_server/detail/injected_faults.hpp"
#include "logging/logging.hpp"
#include "runtime/rate_limited_report.hpp"

namespace quennet::http_server {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::chrono::nanoseconds process_cpu_time() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Captures what the "quennet" logger writes while it exists.
class LogCapture {
 public:
  LogCapture() : logger_(logging::get("quennet")) { logger_->sinks().push_back(sink_); }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines_starting(std::string_view start) {
    std::vector<std::string> found;
    for (const auto& record : sink_->last_raw()) {
      std::string text(record.payload.data(), record.payload.size());
      if (text.starts_with(start)) found.push_back(std::move(text));
    }
    return found;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
};

// Holds "/hold" requests in their handler until the test lets them go.
struct HoldGate {
  std::atomic<int> held{0};  // "/hold" requests that have reached the handler
  std::atomic<bool> released{false};
};

// Answers "/slow" after 300 ms, "/echo" with the request body, "/yield" with its target once the
// worker has been through its event loop (a timer that is due at once still waits for it), "/lines"
// with the count of its head lines and the value of its "x-tag" line, "/hold" once the gate is
// released, everything else with 404.
// `slow_begun`, when given, counts the "/slow" requests that have reached it.
class TestApplication : public Application {
 public:
  explicit TestApplication(asio::any_io_executor executor, std::atomic<int>* slow_begun = nullptr,
                           HoldGate* gate = nullptr)
      : executor_(executor), slow_begun_(slow_begun), gate_(gate) {}
  asio::awaitable<Response> handle(Request& request) override {
    Response response{http::status::not_found, request.version()};
    if (request.target() == "/hold" && gate_ != nullptr) {
      ++gate_->held;
      asio::steady_timer poll(executor_);
      while (!gate_->released.load()) {
        poll.expires_after(5ms);
        co_await poll.async_wait(asio::use_awaitable);
      }
      response.result(http::status::ok);
      response.body() = "held";
    } else if (request.target() == "/slow") {
      if (slow_begun_ != nullptr) ++*slow_begun_;
      asio::steady_timer timer(executor_, 300ms);
      co_await timer.async_wait(asio::use_awaitable);
      response.result(http::status::ok);
      response.body() = "slow";
    } else if (request.target() == "/echo") {
      response.result(http::status::ok);
      response.body() = request.body();
    } else if (request.target() == "/lines") {
      response.result(http::status::ok);
      response.body() =
          std::to_string(std::distance(request.begin(), request.end())) + " " + std::string(request["x-tag"]);
    } else if (request.target().starts_with("/yield")) {
      asio::steady_timer due(executor_, 0ms);
      co_await due.async_wait(asio::use_awaitable);
      response.result(http::status::ok);
      response.body() = request.target();
    }
    co_return response;
  }

 private:
  asio::any_io_executor executor_;
  std::atomic<int>* slow_begun_;
  HoldGate* gate_;
};

// Tells the test when a request reached it, before it asks for the body; then reads the body
// ("/read") or leaves it to the server to drain (any other target). Answers with what it read.
class ObservingApplication : public Application {
 public:
  explicit ObservingApplication(std::function<void()> reached) : reached_(std::move(reached)) {}
  asio::awaitable<Response> handle(Request& request) override { co_return Response{http::status::ok, 11}; }
  asio::awaitable<Response> serve(Request& request, RequestBody& body) override {
    Response response{http::status::ok, request.version()};
    if (request.target() != "/read") {
      reached_();
      response.body() = "unread";
      co_return response;
    }
    // A look without waiting, as an application makes it, before the wait for the rest.
    auto read = body.read_now(body.server_limit());
    reached_();
    if (!read) read = co_await body.read(body.server_limit());
    response.body() = read->status == BodyReadStatus::complete ? "read " + request.body() : "failed " + read->error;
    co_return response;
  }

 private:
  std::function<void()> reached_;
};

class HttpServerTest : public ::testing::Test {
 protected:
  void start(HttpServerOptions options = {}, AppFactory factory = {}) {
    if (options.workers == 0) options.workers = 2;
    options.handle_signals = false;
    if (!factory) {
      factory = [this](asio::any_io_executor executor) {
        ++applications_built_;
        return std::make_unique<TestApplication>(executor, &slow_begun_, &gate_);
      };
    }
    server_ = std::make_unique<HttpServer>(std::move(factory), options);
    ASSERT_FALSE(server_->bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
    port_ = server_->local_endpoint().port();
    outcome_ = std::async(std::launch::async, [this] {
      asio::io_context context;
      std::error_code result = std::make_error_code(std::errc::interrupted);
      asio::co_spawn(context, server_->run(), [&](std::exception_ptr, std::error_code error) { result = error; });
      context.run();
      return result;
    });
  }

  void TearDown() override {
    gate_.released = true;
    if (server_ && outcome_.valid()) {
      server_->stop();
      EXPECT_FALSE(outcome_.get());
    }
  }

  // Keeps the server's port bound once its listeners have closed, never listening on it: a test
  // that dials the port after the stop then meets a refusal, never another test's server.
  tcp::acceptor hold_port() {
    tcp::acceptor holder(client_context_, tcp::v4());
    holder.set_option(tcp::acceptor::reuse_address(true));
    holder.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true));
    holder.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    return holder;
  }

  tcp::socket connect() {
    tcp::socket socket(client_context_);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    return socket;
  }

  // Reads until the peer closes the connection.
  static std::string read_all(tcp::socket& socket) {
    std::string received;
    boost::system::error_code error;
    asio::read(socket, asio::dynamic_buffer(received), error);
    return received;
  }

  // Several clients send requests whole, split, pipelined and while a handler waits; every answer
  // must come, in order.
  void expect_every_request_answered();

  asio::io_context client_context_;
  // Declared before the server: its applications count here until the server is gone.
  std::atomic<int> slow_begun_{0};
  HoldGate gate_;
  std::unique_ptr<HttpServer> server_;
  std::future<std::error_code> outcome_;
  std::atomic<int> applications_built_{0};
  unsigned short port_ = 0;
};

TEST_F(HttpServerTest, BuildsOneApplicationPerWorkerAndAnswersPipelinedRequestsInOrder) {
  start();
  auto socket = connect();
  std::string requests =
      "GET /missing HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "GET /missing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(requests));
  auto received = read_all(socket);
  auto first = received.find("HTTP/1.1 404");
  auto second = received.find("HTTP/1.1 200", first);
  auto third = received.find("HTTP/1.1 404", second);
  EXPECT_NE(first, std::string::npos) << received;
  EXPECT_NE(second, std::string::npos) << received;
  EXPECT_NE(third, std::string::npos) << received;
  EXPECT_NE(received.find("hello"), std::string::npos);
  server_->stop();
  EXPECT_FALSE(outcome_.get());
  EXPECT_EQ(applications_built_.load(), 2);
}

// Reads whole answers (each with a content-length) until `count` have arrived; fails instead of
// waiting for ever when the server stops answering.
std::vector<std::string> read_answers(tcp::socket& socket, std::size_t count, std::string& held) {
  std::vector<std::string> answers;
  while (answers.size() < count) {
    auto head_end = held.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      auto length_at = held.find("content-length: ");
      std::size_t length = length_at < head_end ? std::stoul(held.substr(length_at + 16, 20)) : 0;
      if (held.size() >= head_end + 4 + length) {
        answers.push_back(held.substr(0, head_end + 4 + length));
        held.erase(0, head_end + 4 + length);
        continue;
      }
    }
    pollfd ready{socket.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, 10'000) != 1) {
      ADD_FAILURE() << "no answer after " << answers.size() << " of " << count;
      break;
    }
    char chunk[65536];
    boost::system::error_code error;
    std::size_t received = socket.read_some(asio::buffer(chunk), error);
    if (error) {
      ADD_FAILURE() << "connection ended: " << error.message();
      break;
    }
    held.append(chunk, received);
  }
  return answers;
}

// Answers every request with the number of the worker whose application it reached.
class WorkerNumberApplication : public Application {
 public:
  explicit WorkerNumberApplication(int number) : number_(number) {}
  asio::awaitable<Response> handle(Request& request) override {
    Response response{http::status::ok, request.version()};
    response.body() = std::to_string(number_);
    co_return response;
  }

 private:
  int number_;
};

// The kernel hashes new connections over the workers' listening sockets, which leaves some workers
// with many more than others; each connection is served by a worker serving the fewest, so open
// connections end up spread evenly, and a worker whose connections closed takes the next ones.
TEST_F(HttpServerTest, SpreadsConnectionsEvenlyOverTheWorkers) {
  constexpr int workers = 4;
  HttpServerOptions options;
  options.workers = workers;
  std::atomic<int> numbers{0};
  start(options, [&numbers](asio::any_io_executor) { return std::make_unique<WorkerNumberApplication>(numbers++); });
  // Which worker serves a connection, asked on the connection once it is open: each connection is
  // placed before the next one connects.
  auto worker_of = [](tcp::socket& socket) {
    asio::write(socket, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
    std::string held;
    auto answers = read_answers(socket, 1, held);
    if (answers.empty()) return -1;
    return std::stoi(answers[0].substr(answers[0].find("\r\n\r\n") + 4));
  };
  std::vector<tcp::socket> sockets;
  std::vector<int> served(workers, 0);
  for (int index = 0; index < 4 * workers; ++index) {
    auto& socket = sockets.emplace_back(connect());
    const int worker = worker_of(socket);
    ASSERT_GE(worker, 0);
    ASSERT_LT(worker, workers);
    ++served[static_cast<std::size_t>(worker)];
  }
  EXPECT_EQ(served, std::vector<int>(workers, 4));

  // The connections of one worker close; the next connections go to that worker.
  std::vector<tcp::socket> kept;
  int closed_worker = -1;
  for (auto& socket : sockets) {
    const int worker = worker_of(socket);
    if (closed_worker < 0) closed_worker = worker;
    if (worker == closed_worker) {
      socket.close();
    } else {
      kept.push_back(std::move(socket));
    }
  }
  sockets.clear();
  for (int index = 0; index < 4; ++index) {
    // The server sees a close a moment after the client makes it.
    auto& socket = kept.emplace_back(connect());
    int worker = worker_of(socket);
    for (int attempt = 0; worker != closed_worker && attempt < 200; ++attempt) {
      kept.pop_back();
      std::this_thread::sleep_for(10ms);
      auto& retry = kept.emplace_back(connect());
      worker = worker_of(retry);
    }
    EXPECT_EQ(worker, closed_worker) << "connection " << index;
  }
}

// The worker skips receive attempts it knows would find nothing; whichever way a request's bytes
// arrive (whole, split anywhere, several at once, or while the handler of the one before waits),
// every request must be seen and answered in order.
void HttpServerTest::expect_every_request_answered() {
  constexpr int clients = 4;
  constexpr int rounds = 150;
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int client = 0; client < clients; ++client) {
    threads.emplace_back([this, client, &answered] {
      asio::io_context context;
      tcp::socket socket(context);
      socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
      socket.set_option(tcp::no_delay(true));
      std::mt19937 random(static_cast<unsigned>(client) * 7919u + 1u);
      auto pause = [&] { std::this_thread::sleep_for(std::chrono::microseconds(random() % 300)); };
      std::string held;
      for (int round = 0; round < rounds; ++round) {
        const std::string tag = std::to_string(client) + "-" + std::to_string(round);
        const std::string yield = "GET /yield/" + tag + " HTTP/1.1\r\nHost: x\r\n\r\n";
        const std::string echo =
            "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(tag.size()) + "\r\n\r\n" + tag;
        std::vector<std::string> expected;
        switch (random() % 5) {
          case 0:  // whole
            asio::write(socket, asio::buffer(echo));
            expected = {tag};
            break;
          case 1: {  // split at any byte, the rest a little later
            auto at = 1 + random() % (echo.size() - 1);
            asio::write(socket, asio::buffer(echo.substr(0, at)));
            pause();
            asio::write(socket, asio::buffer(echo.substr(at)));
            expected = {tag};
            break;
          }
          case 2:  // several at once, some of whose handlers wait
            asio::write(socket, asio::buffer(yield + echo + yield));
            expected = {"/yield/" + tag, tag, "/yield/" + tag};
            break;
          case 3:  // the next request arrives while the handler of the first waits
            asio::write(socket, asio::buffer(yield));
            asio::write(socket, asio::buffer(echo));
            expected = {"/yield/" + tag, tag};
            break;
          default: {  // head first, body after a pause
            auto head_end = echo.find("\r\n\r\n") + 4;
            asio::write(socket, asio::buffer(echo.substr(0, head_end)));
            pause();
            asio::write(socket, asio::buffer(echo.substr(head_end)));
            expected = {tag};
            break;
          }
        }
        auto answers = read_answers(socket, expected.size(), held);
        ASSERT_EQ(answers.size(), expected.size()) << tag;
        for (std::size_t index = 0; index < answers.size(); ++index) {
          ASSERT_EQ(answers[index].substr(0, 12), "HTTP/1.1 200") << answers[index];
          ASSERT_TRUE(answers[index].ends_with("\r\n\r\n" + expected[index])) << answers[index];
        }
        answered += static_cast<int>(answers.size());
        if (random() % 4 == 0) pause();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_GE(answered.load(), clients * rounds);
}

TEST_F(HttpServerTest, AnswersEveryRequestOfAConnectionWhicheverWayItsBytesArrive) {
  start();
  expect_every_request_answered();
}

// A connection reads each request's head lines into memory it keeps from request to request: heads
// of thousands of lines, near the header limit, and usual ones arrive back to back in one write,
// and every request sees its own lines, whole.
TEST_F(HttpServerTest, ReadsLargeAndSmallHeadsBackToBackOnOneConnection) {
  start();
  auto socket = connect();
  auto request = [](const std::string& tag, int lines) {
    std::string head = "GET /lines HTTP/1.1\r\nHost: x\r\n";
    for (int line = 0; line < lines; ++line) {
      head += "x-line-" + std::to_string(line) + ": " + std::string(12, static_cast<char>('a' + line % 26)) + "\r\n";
    }
    return head + "x-tag: " + tag + "\r\n\r\n";
  };
  const std::vector<std::pair<std::string, int>> heads = {{"large", 1000},    {"small", 0},   {"large-again", 1000},
                                                          {"small-again", 3}, {"medium", 40}, {"last", 0}};
  std::string requests;
  for (const auto& [tag, lines] : heads) {
    const std::string head = request(tag, lines);
    EXPECT_LT(head.size(), HttpServerOptions{}.header_limit);
    requests += head;
  }
  asio::write(socket, asio::buffer(requests));
  std::string held;
  const auto answers = read_answers(socket, heads.size(), held);
  ASSERT_EQ(answers.size(), heads.size());
  for (std::size_t index = 0; index < heads.size(); ++index) {
    EXPECT_TRUE(
        answers[index].ends_with("\r\n\r\n" + std::to_string(heads[index].second + 2) + " " + heads[index].first))
        << answers[index];
  }
}

// A worker sleeps in the reactor as soon as it has nothing to do: neither after its last request
// nor between the requests of a steady trickle does it keep a CPU busy looking for more.
TEST_F(HttpServerTest, WorkersSleepBetweenRequests) {
  start();
  auto socket = connect();
  std::string held;
  const auto request = std::string("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi");
  asio::write(socket, asio::buffer(request));
  ASSERT_EQ(read_answers(socket, 1, held).size(), 1u);
  std::this_thread::sleep_for(100ms);

  auto before = process_cpu_time();
  std::this_thread::sleep_for(1s);
  // Two workers looking without pause would use about two seconds of CPU in that second.
  EXPECT_LT(process_cpu_time() - before, 300ms);

  // A request every 2 ms for a second: each costs the server microseconds, so its workers are
  // asleep nearly all of the time; a worker that looked for work for a millisecond after each
  // request would use half a second here.
  before = process_cpu_time();
  for (int round = 0; round < 500; ++round) {
    asio::write(socket, asio::buffer(request));
    ASSERT_EQ(read_answers(socket, 1, held).size(), 1u);
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_LT(process_cpu_time() - before, 400ms);
}

// An answer larger than the socket takes at once goes out whole, its rest once the client reads,
// and the connection then carries the next request.
TEST_F(HttpServerTest, SendsAnAnswerLargerThanTheSocketTakesAtOnce) {
  HttpServerOptions options;
  options.body_limit = 16 * 1024 * 1024;
  start(options);
  auto socket = connect();
  std::string body(12 * 1024 * 1024, '\0');
  for (std::size_t index = 0; index < body.size(); ++index) body[index] = static_cast<char>('a' + index % 26);
  asio::write(socket, asio::buffer("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                                   "\r\n\r\n" + body));
  std::string held;
  auto answers = read_answers(socket, 1, held);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(answers[0].ends_with("\r\n\r\n" + body));
  asio::write(socket, asio::buffer(std::string("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nnext")));
  answers = read_answers(socket, 1, held);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].ends_with("\r\n\r\nnext")) << answers[0];
}

TEST_F(HttpServerTest, RefusesOversizedBodiesAndBrokenRequests) {
  HttpServerOptions options;
  options.body_limit = 10;
  start(options);
  struct Case {
    std::string request;
    std::string expected_status;
  };
  const Case cases[] = {
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello world", "HTTP/1.1 413"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nConnection: close\r\n\r\n0123456789", "HTTP/1.1 200"},
      {"NOT A REQUEST\r\n\r\n", "HTTP/1.1 400"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(40'000, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
  };
  for (const auto& c : cases) {
    auto socket = connect();
    asio::write(socket, asio::buffer(c.request));
    EXPECT_EQ(read_all(socket).substr(0, 12), c.expected_status) << c.request.substr(0, 40);
  }
}

// Each time limit closes its connection, and never before the limit has passed since the client
// began: a new connection that sends nothing, one idle after an answer, and one whose head stops
// halfway. The three wait side by side.
TEST_F(HttpServerTest, ClosesConnectionsAtTheirTimeLimitsAndNotBefore) {
  HttpServerOptions options;
  options.keep_alive = 300ms;
  options.request_timeout = 200ms;
  start(options);
  struct Case {
    const char* name;
    std::string sent;
    std::chrono::milliseconds limit;
    std::string answer;  // the start of what the server sends before it closes
  };
  const Case cases[] = {
      {"silent", "", options.request_timeout, ""},
      {"idle after an answer", "GET /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", options.keep_alive,
       "HTTP/1.1 200"},
      {"head cut short", "GET /echo HTTP/1.1\r\nHost: x\r\n", options.request_timeout, ""},
  };
  std::vector<std::future<void>> clients;
  for (const auto& c : cases) {
    clients.push_back(std::async(std::launch::async, [this, &c] {
      asio::io_context context;
      tcp::socket socket(context);
      const auto began = std::chrono::steady_clock::now();
      socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
      if (!c.sent.empty()) asio::write(socket, asio::buffer(c.sent));
      const std::string received = read_all(socket);
      const auto waited = std::chrono::steady_clock::now() - began;
      EXPECT_EQ(received.substr(0, c.answer.size()), c.answer) << c.name;
      EXPECT_GE(waited, c.limit) << c.name;
    }));
  }
  for (auto& client : clients) client.get();
}

TEST_F(HttpServerTest, AnswersExpectContinueBeforeTheBody) {
  start();
  auto socket = connect();
  asio::write(socket,
              asio::buffer(std::string("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n"
                                       "Connection: close\r\n\r\n")));
  std::string interim(25, '\0');
  asio::read(socket, asio::buffer(interim));
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  asio::write(socket, asio::buffer(std::string("ok")));
  EXPECT_NE(read_all(socket).find("\r\n\r\nok"), std::string::npos);
}

TEST_F(HttpServerTest, StopFinishesInFlightRequestsAndClosesIdleConnections) {
  start();
  auto idle = connect();
  auto busy = connect();
  asio::write(busy, asio::buffer(std::string("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n")));
  ASSERT_TRUE(quennet::testing::eventually([&] { return slow_begun_.load() == 1; }));
  auto port_holder = hold_port();
  server_->stop();
  auto answer = read_all(busy);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200");
  EXPECT_NE(answer.find("connection: close"), std::string::npos) << answer;
  EXPECT_EQ(read_all(idle), "");
  EXPECT_FALSE(outcome_.get());
  // New connections are refused once the server has stopped.
  tcp::socket late(client_context_);
  boost::system::error_code error;
  late.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), error);
  EXPECT_TRUE(error);
}

// Reads until the peer closes the connection or `within` has passed; whether it closed.
bool read_until_closed(tcp::socket& socket, std::string& received, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{socket.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const auto got = ::recv(socket.native_handle(), chunk, sizeof chunk, 0);
    if (got <= 0) return true;
    received.append(chunk, static_cast<std::size_t>(got));
  }
}

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A client may send its last request and close its side at once, so that the close comes with the
// request's bytes, or while the server still works on an earlier request. Either way the server
// answers and then sees the close and closes too, rather than holding the connection for the
// keep-alive limit.
TEST_F(HttpServerTest, ClosesOnceAClientThatClosedItsSideIsAnswered) {
  HttpServerOptions options;
  options.keep_alive = 600s;  // far beyond the test's patience: a close comes from the client's close
  options.request_timeout = 600s;
  start(options);
  const std::string echo = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nlast";
  struct Case {
    const char* name;
    std::string before;  // sent first, on its own
    std::string last;    // sent together with the close
    std::size_t answers;
  };
  const Case cases[] = {
      {"a request and the close in one segment", "", echo, 1},
      {"two requests and the close in one segment", "", echo + echo, 2},
      {"the close while an earlier request is served", "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n", echo, 2},
      {"the close after a request split in two", "POST /echo HTTP/1.1\r\nHost: x\r\n", "Content-Length: 4\r\n\r\nlast",
       1},
  };
  for (const auto& c : cases) {
    auto socket = connect();
    // One exchange first, so that the server already waits for the connection's next request.
    asio::write(socket, asio::buffer(std::string("GET /yield/first HTTP/1.1\r\nHost: x\r\n\r\n")));
    std::string held;
    ASSERT_EQ(read_answers(socket, 1, held).size(), 1u) << c.name;
    if (!c.before.empty()) asio::write(socket, asio::buffer(c.before));
    // Corked, the bytes wait for the close and leave with it in one segment.
    const int on = 1;
    ASSERT_EQ(::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on), 0);
    asio::write(socket, asio::buffer(c.last));
    socket.shutdown(tcp::socket::shutdown_send);
    std::string received = held;
    EXPECT_TRUE(read_until_closed(socket, received, 30s)) << c.name << ": still open; received\n" << received;
    EXPECT_EQ(count_of(received, "HTTP/1.1 200"), c.answers) << c.name << "\n" << received;
    EXPECT_TRUE(received.ends_with("\r\n\r\nlast")) << c.name << "\n" << received;
  }
}

// Connections keep arriving while the server stops, on several workers. Whichever worker accepts
// one and whichever is to serve it, each is answered or closed, and run() completes: a worker still
// accepting must not hand a connection to one that has already drained and stopped.
TEST_F(HttpServerTest, StopWhileConnectionsKeepArrivingAnswersOrClosesEachOne) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    HttpServerOptions options;
    options.workers = 4;
    // Connections that never ask close soon before the stop, at once during it.
    options.request_timeout = 200ms;
    start(options);
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port_);
    // The clients dial on after the listeners have closed.
    auto port_holder = hold_port();
    std::atomic<bool> finished{false};
    std::atomic<int> answered{0};
    std::atomic<int> left_open{0};
    std::vector<std::thread> clients;
    for (int client = 0; client < 6; ++client) {
      clients.emplace_back([&, asks = client % 3 != 0] {
        asio::io_context context;
        const std::string request = "GET /yield HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        while (!finished.load()) {
          tcp::socket socket(context);
          boost::system::error_code error;
          socket.connect(endpoint, error);
          if (error) {
            std::this_thread::sleep_for(1ms);
            continue;
          }
          if (asks) asio::write(socket, asio::buffer(request), error);
          std::string received;
          if (!read_until_closed(socket, received, 10s)) {
            ++left_open;
          } else if (received.starts_with("HTTP/1.1 200")) {
            ++answered;
          }
        }
      });
    }
    EXPECT_TRUE(quennet::testing::eventually([&] { return answered.load() >= 20; }));
    server_->stop();
    const bool ran_out = outcome_.wait_for(60s) == std::future_status::ready;
    finished = true;
    for (auto& client : clients) client.join();
    ASSERT_TRUE(ran_out) << "run() did not complete";
    EXPECT_FALSE(outcome_.get());
    ASSERT_EQ(left_open.load(), 0);
    server_.reset();
  }
}

// Whether the peer has neither closed the connection nor sent anything.
bool still_open(tcp::socket& socket) {
  pollfd ready{socket.native_handle(), POLLIN | POLLRDHUP, 0};
  return ::poll(&ready, 1, 0) == 0;
}

// At its most connections the server makes room for a new one by closing the connection that has
// waited longest for a request of which nothing has arrived; a connection with a request in hand,
// or with part of one, is never closed for it. With every connection busy, a new one is closed at
// once, and the listener accepts nothing more than what arrives.
TEST_F(HttpServerTest, AtItsMostConnectionsReplacesTheLongestWaitingOrClosesTheNewOne) {
  LogCapture log;
  HttpServerOptions options;
  options.workers = 1;  // one worker: its connections wait in one order
  options.max_connections = 5;
  options.keep_alive = 600s;
  options.request_timeout = 600s;
  start(options);
  const std::string ask = "GET /yield HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string hold = "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n";
  auto holding = connect();
  asio::write(holding, asio::buffer(hold));
  ASSERT_TRUE(quennet::testing::eventually([&] { return gate_.held.load() == 1; }));
  auto halfway = connect();
  asio::write(halfway, asio::buffer(std::string("GET /yield HTTP/1.1\r\nHo")));
  // Three keep-alive connections, answered in turn: each then waits for its next request.
  std::vector<tcp::socket> waiting;
  std::string held;
  for (int index = 0; index < 3; ++index) {
    auto& socket = waiting.emplace_back(connect());
    asio::write(socket, asio::buffer(ask));
    ASSERT_EQ(read_answers(socket, 1, held).size(), 1u) << index;
  }

  // The server is full: each newcomer takes the place of the one that has waited longest.
  std::vector<tcp::socket> newcomers;
  for (int index = 0; index < 2; ++index) {
    auto& socket = newcomers.emplace_back(connect());
    asio::write(socket, asio::buffer(ask));
    ASSERT_EQ(read_answers(socket, 1, held).size(), 1u) << index;
    std::string left;
    EXPECT_TRUE(read_until_closed(waiting[index], left, 20s)) << index;
    EXPECT_EQ(left, "");
  }
  EXPECT_TRUE(still_open(waiting[2]));
  EXPECT_TRUE(still_open(holding));
  EXPECT_TRUE(still_open(halfway));
  EXPECT_EQ(server_->connection_counts().replaced, 2u);

  // Every connection busy: newcomers are closed at once.
  for (auto* socket : {&waiting[2], &newcomers[0], &newcomers[1]}) asio::write(*socket, asio::buffer(hold));
  ASSERT_TRUE(quennet::testing::eventually([&] { return gate_.held.load() == 4; }));
  const ConnectionCounts before = server_->connection_counts();
  for (int index = 0; index < 3; ++index) {
    auto refused = connect();
    boost::system::error_code ignored;
    asio::write(refused, asio::buffer(ask), ignored);
    std::string received;
    EXPECT_TRUE(read_until_closed(refused, received, 20s)) << index;
    EXPECT_EQ(received, "") << index;
  }
  ASSERT_TRUE(quennet::testing::eventually(
      [&] { return server_->connection_counts().refused == before.refused + 3; }));
  // Nothing arrives any more: a listener that retried instead of waiting would count on.
  std::this_thread::sleep_for(300ms);
  const ConnectionCounts after = server_->connection_counts();
  EXPECT_EQ(after.accepted, before.accepted + 3);
  EXPECT_EQ(after.failed_accepts, 0u);
  EXPECT_EQ(after.replaced, 2u);
  EXPECT_EQ(log.lines_starting("HTTP closed 1 new connection(s) at once: the server holds its most connections (5)")
                .size(),
            1u);

  // What was in hand is answered.
  gate_.released = true;
  asio::write(halfway, asio::buffer(std::string("st: x\r\n\r\n")));
  for (auto* socket : {&holding, &halfway, &waiting[2], &newcomers[0], &newcomers[1]}) {
    std::string received;
    const auto answers = read_answers(*socket, 1, received);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].starts_with("HTTP/1.1 200")) << answers[0];
  }
}

// Reads until the answer's status line has come (whether it is 200) or the peer has closed
// without one (false).
bool answered_before_closed(tcp::socket& socket) {
  std::string received;
  while (received.find("\r\n") == std::string::npos) {
    pollfd ready{socket.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, 20'000) != 1) return false;
    char chunk[4096];
    const auto got = ::recv(socket.native_handle(), chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    received.append(chunk, static_cast<std::size_t>(got));
  }
  return received.starts_with("HTTP/1.1 200");
}

// With several workers, the connection that makes room may be another worker's: the worker that
// holds the most waiting connections closes its longest waiting one.
TEST_F(HttpServerTest, AtItsMostConnectionsReplacesAWaitingConnectionOfAnotherWorker) {
  HttpServerOptions options;
  options.workers = 3;
  options.max_connections = 2;
  options.keep_alive = 600s;
  options.request_timeout = 600s;
  start(options);
  const std::string ask = "GET /yield HTTP/1.1\r\nHost: x\r\n\r\n";
  auto holding = connect();
  asio::write(holding, asio::buffer(std::string("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n")));
  ASSERT_TRUE(quennet::testing::eventually([&] { return gate_.held.load() == 1; }));
  std::string held;
  std::optional<tcp::socket> previous = connect();
  asio::write(*previous, asio::buffer(ask));
  ASSERT_EQ(read_answers(*previous, 1, held).size(), 1u);
  for (int round = 0; round < 8; ++round) {
    // The previous one is marked waiting just after its answer left: a newcomer that comes sooner
    // finds nothing to replace and is closed; it tries again.
    std::optional<tcp::socket> next;
    ASSERT_TRUE(quennet::testing::eventually([&] {
      next.emplace(connect());
      boost::system::error_code ignored;
      asio::write(*next, asio::buffer(ask), ignored);
      return answered_before_closed(*next);
    })) << round;
    std::string left;
    EXPECT_TRUE(read_until_closed(*previous, left, 20s)) << round;
    EXPECT_EQ(left, "") << round;
    previous = std::move(next);
  }
  EXPECT_TRUE(still_open(holding));
  EXPECT_EQ(server_->connection_counts().replaced, 8u);
}

// The bytes of a chunked request may arrive cut anywhere, the final "0\r\n" in one piece and its
// closing line in the next among them; the body reads the same whether the application reads it
// (after a look without waiting) or leaves it to the server to drain before the next request.
TEST_F(HttpServerTest, ReadsChunkedRequestsCutAnywhere) {
  std::mutex mutex;
  std::condition_variable changed;
  int reached = 0;
  start({}, [&](asio::any_io_executor) {
    return std::make_unique<ObservingApplication>([&] {
      std::lock_guard lock(mutex);
      ++reached;
      changed.notify_all();
    });
  });
  struct Case {
    const char* name;
    std::string body;  // as chunks, up to and with the last chunk and the trailers
    std::string read;  // the body as read
  };
  const Case cases[] = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"no chunk before the last", "0\r\n\r\n", ""},
      {"extensions and a trailer", "3;a=1\r\nabc\r\n1\r\nd\r\n0;end\r\nX-T: t\r\n\r\n", "abcd"},
  };
  const std::string after = "GET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (const auto& c : cases) {
    for (const std::string target : {"/read", "/drain"}) {
      const std::string head = "POST " + target + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
      const std::string request = head + c.body;
      for (std::size_t cut = 1; cut < request.size(); ++cut) {
        const std::string where = std::string(c.name) + " to " + target + " cut after " + std::to_string(cut);
        int reached_before = 0;
        {
          std::lock_guard lock(mutex);
          reached_before = reached;
        }
        auto socket = connect();
        socket.set_option(tcp::no_delay(true));
        asio::write(socket, asio::buffer(request.substr(0, cut)));
        if (cut >= head.size()) {
          // The rest comes only once the application has the head and has looked at the body.
          std::unique_lock lock(mutex);
          ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return reached > reached_before; })) << where;
        }
        asio::write(socket, asio::buffer(request.substr(cut) + after));
        std::string received;
        ASSERT_TRUE(read_until_closed(socket, received, 20s)) << where;
        ASSERT_EQ(count_of(received, "HTTP/1.1 200"), 2u) << where << "\n" << received;
        const std::string expected = target == "/read" ? "read " + c.read : "unread";
        EXPECT_NE(received.find("\r\n\r\n" + expected + "HTTP/1.1 200"), std::string::npos) << where << "\n"
                                                                                            << received;
      }
    }
  }
}

// Restores the process's descriptor limit however the test ends.
class DescriptorLimit {
 public:
  DescriptorLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
  ~DescriptorLimit() { restore(); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

  // Lowers the limit to the lowest free descriptor number: every descriptor below it is in use, so
  // no new one can be had.
  bool exhaust() {
    const int lowest_free = ::dup(0);
    if (lowest_free < 0) return false;
    ::close(lowest_free);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    return ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  void restore() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// Out of descriptors, a worker cannot take the connections waiting in its backlog. It says so now
// and then rather than on every retry, pauses between retries rather than spinning, and takes the
// waiting connections once descriptors are free again.
TEST_F(HttpServerTest, PausesAcceptingWhileOutOfDescriptorsAndResumesAfter) {
  LogCapture log;
  start();
  // Once through accepting and serving first: the sanitizers' first look at a type needs
  // descriptors of its own. The warm-up connections stay open until the end: a server side closed
  // once the limit is lowered would free a descriptor and let a worker accept after all.
  std::vector<tcp::socket> warm_ups;
  for (int warm_up = 0; warm_up < 4; ++warm_up) {
    auto& socket = warm_ups.emplace_back(connect());
    asio::write(socket, asio::buffer(std::string("GET /missing HTTP/1.1\r\nHost: x\r\n\r\n")));
    std::string head;
    asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n");
    ASSERT_EQ(head.substr(0, 12), "HTTP/1.1 404");
  }
  {
    // A line folded and left for the flusher, whose thread and shared state are met here first.
    runtime::RateLimitedReport report(1h);
    for (int occurrence = 0; occurrence < 2; ++occurrence) report.say([](std::uint64_t) {});
  }
  std::vector<tcp::socket> clients;
  for (int index = 0; index < 4; ++index) clients.emplace_back(client_context_, tcp::v4());
  const std::string request = "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  DescriptorLimit limit;
  ASSERT_TRUE(limit.exhaust());
  // The kernel completes the connections; the workers cannot accept them.
  for (auto& client : clients) {
    client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    asio::write(client, asio::buffer(request));
  }
  const auto before = process_cpu_time();
  std::this_thread::sleep_for(1500ms);
  const auto used = process_cpu_time() - before;
  const auto failures = log.lines_starting("HTTP accept failed: Too many open files");
  limit.restore();

  // Retrying at once would keep a CPU busy for most of that time; a pause between tries keeps
  // next to none.
  EXPECT_LT(used, 500ms);
  // Reported once for a shortage of a second and a half, whichever worker met it first.
  EXPECT_EQ(failures.size(), 1u);
  for (auto& client : clients) {
    std::string received;
    EXPECT_TRUE(read_until_closed(client, received, 20s));
    EXPECT_TRUE(received.starts_with("HTTP/1.1 200")) << received;
  }
}

// Whatever escapes the taking of one connection, the worker goes on accepting: its listening socket
// keeps being given connections, which would otherwise wait there unanswered.
TEST_F(HttpServerTest, AnErrorThatEscapesAnAcceptIsLoggedAndAcceptingGoesOn) {
  LogCapture log;
  HttpServerOptions options;
  options.workers = 1;
  start(options);
  detail::injected_placement_faults = 1;
  const std::string request = "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  // The first connection meets the fault and is closed unanswered.
  auto faulted = connect();
  boost::system::error_code closed_early;  // the server may have closed it already
  asio::write(faulted, asio::buffer(request), closed_early);
  std::string nothing;
  EXPECT_TRUE(read_until_closed(faulted, nothing, 20s));
  EXPECT_EQ(nothing, "");
  auto served = connect();
  asio::write(served, asio::buffer(request));
  std::string received;
  EXPECT_TRUE(read_until_closed(served, received, 20s));
  EXPECT_TRUE(received.starts_with("HTTP/1.1 200")) << received;
  EXPECT_EQ(log.lines_starting("HTTP accept loop recovered from an unexpected error: injected placement fault; "
                               "accepting again after a pause"),
            std::vector<std::string>{"HTTP accept loop recovered from an unexpected error: injected placement fault; "
                                     "accepting again after a pause"});
}

TEST(HttpServerBind, LogsTheAddressItBound) {
  LogCapture log;
  HttpServer server([](asio::any_io_executor executor) { return std::make_unique<TestApplication>(executor); });
  ASSERT_FALSE(server.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
  const auto port = std::to_string(server.local_endpoint().port());
  EXPECT_EQ(log.lines_starting("HTTP listener bound to "),
            std::vector<std::string>{"HTTP listener bound to 127.0.0.1:" + port});

  LogCapture log6;
  HttpServer server6([](asio::any_io_executor executor) { return std::make_unique<TestApplication>(executor); });
  if (server6.bind(tcp::endpoint(asio::ip::make_address("::1"), 0))) GTEST_SKIP() << "no IPv6 loopback";
  const auto port6 = std::to_string(server6.local_endpoint().port());
  EXPECT_EQ(log6.lines_starting("HTTP listener bound to "),
            std::vector<std::string>{"HTTP listener bound to [::1]:" + port6});
}

TEST(HttpServerBind, ReportsATakenPort) {
  asio::io_context context;
  tcp::acceptor occupant(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  HttpServer server([](asio::any_io_executor executor) { return std::make_unique<TestApplication>(executor); });
  auto error = server.bind(occupant.local_endpoint());
  EXPECT_EQ(error, std::errc::address_in_use);
}

// The workers' sockets share their port among themselves; an occupant that offers to share its
// port (as another running edge would) must still be reported, not joined.
TEST(HttpServerBind, ReportsAPortHeldBySocketsThatShareIt) {
  using reuse_port = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
  asio::io_context context;
  tcp::acceptor occupant(context, tcp::v4());
  occupant.set_option(reuse_port(true));
  occupant.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  occupant.listen();
  HttpServerOptions options;
  options.workers = 2;
  HttpServer server([](asio::any_io_executor executor) { return std::make_unique<TestApplication>(executor); },
                    options);
  EXPECT_EQ(server.bind(occupant.local_endpoint()), std::errc::address_in_use);

  // Nor does a second server join one that is bound.
  HttpServer first([](asio::any_io_executor executor) { return std::make_unique<TestApplication>(executor); }, options);
  ASSERT_FALSE(first.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
  EXPECT_EQ(server.bind(first.local_endpoint()), std::errc::address_in_use);
}

}  // namespace
}  // namespace quennet::http_server
