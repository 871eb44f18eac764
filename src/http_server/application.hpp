#pragma once

// What an application sees of an HTTP exchange: the request with its head, the body still to be
// read on demand, and the answer it returns.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http_server/answer_memory.hpp"
#include "http_server/head_memory.hpp"

namespace quennet::http_server {

// A request's head lines take their memory from an allocator of their own: the server reads each
// request's lines into memory its connection keeps for one request at a time and drops at once
// when the next begins. A request made any other way (constructed, or copied) takes it from the heap;
// one move-constructed from a request the server read keeps that memory, and must not outlive the
// request (move-assign it to a request of the heap instead, which copies the lines).
using RequestFields = boost::beast::http::basic_fields<HeadAllocator<char>>;
using Request = boost::beast::http::request<boost::beast::http::string_body, RequestFields>;
// An answer's header lines take their memory from the lists of the thread that frees them (see
// AnswerAllocator); an answer may be built, moved and freed on any thread.
using ResponseFields = boost::beast::http::basic_fields<AnswerAllocator<char>>;
using Response = boost::beast::http::response<boost::beast::http::string_body, ResponseFields>;

enum class BodyReadStatus {
  complete,   // the whole body is in the request
  too_large,  // the body is longer than the limit of the read (declared or as it arrived)
  failed,     // the body could not be read (malformed framing, connection lost, time-out)
};

struct BodyReadResult {
  BodyReadStatus status = BodyReadStatus::complete;
  std::string error;  // why the read failed
};

// What an application keeps for a request beyond the call that serves it, let go when the request
// ends.
class RequestHold {
 public:
  virtual void release() noexcept = 0;

 protected:
  ~RequestHold() = default;
};

// The body of the request being served, still to be read when the application is called. The
// server reads nothing of it unless asked, and answers `Expect: 100-continue` only when asked, so an
// application can refuse a request by its header alone.
class RequestBody {
 public:
  RequestBody() = default;
  RequestBody(const RequestBody&) = delete;
  RequestBody& operator=(const RequestBody&) = delete;
  virtual ~RequestBody() { end_hold(); }
  // Keeps `hold` until the request's answer has been awaited (the server then calls end_hold()) or
  // the body ends: an application that hands the server its handler's coroutine as it is keeps the
  // request's own state here.
  void hold_until_end(RequestHold& hold) noexcept {
    end_hold();
    hold_ = &hold;
  }
  void end_hold() noexcept {
    if (hold_) std::exchange(hold_, nullptr)->release();
  }
  // The length the request declared in `Content-Length`, when it did.
  virtual std::optional<std::uint64_t> declared_length() const = 0;
  // The server's own limit, for applications without a limit of their own.
  virtual std::uint64_t server_limit() const = 0;
  // Reads the whole body into the request's body, refusing a body longer than `limit` bytes
  // without reading it when its declared length already says so. Later calls give the first result.
  virtual boost::asio::awaitable<BodyReadResult> read(std::uint64_t limit) = 0;
  // The result read() would give, when it is known without waiting for the connection (the body
  // arrived with the head, or is refused by its declared length); else nothing, and read() goes on
  // from where this left off.
  virtual std::optional<BodyReadResult> read_now(std::uint64_t /*limit*/) { return std::nullopt; }

 private:
  RequestHold* hold_ = nullptr;
};

// What one HTTP worker runs. Each worker owns its own application and calls it only from the
// worker's thread, so an application needs no locks of its own.
class Application {
 public:
  virtual ~Application() = default;
  // Answers a request whose body has been read.
  virtual boost::asio::awaitable<Response> handle(Request& request) = 0;
  // Answers a request whose body is still to be read. By default the body is read up to the server's
  // limit (413 above it, 400 when it cannot be read) and the request goes to handle().
  virtual boost::asio::awaitable<Response> serve(Request& request, RequestBody& body);
};

// Called once per worker, on that worker's thread, with the worker's single-threaded executor.
using AppFactory = std::function<std::unique_ptr<Application>(boost::asio::any_io_executor worker_executor)>;

}  // namespace quennet::http_server
