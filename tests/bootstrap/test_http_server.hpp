#pragma once

// A scripted HTTP/1.1 server on 127.0.0.1 (ephemeral port), plain or TLS, answering one connection
// at a time on a thread of its own. Each path gets a canned answer; a streamed answer sends its
// body until the client hangs up, and the server counts what it managed to send.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_certificates.hpp"

namespace quennet::bootstrap::testing {

struct TestResponse {
  TestResponse() = default;
  TestResponse(int status_code, std::string reason_phrase,
               std::vector<std::pair<std::string, std::string>> header_lines = {}, std::string body_bytes = {},
               std::uint64_t streamed = 0, std::shared_future<void> release_when = {})
      : status(status_code),
        reason(std::move(reason_phrase)),
        headers(std::move(header_lines)),
        body(std::move(body_bytes)),
        streamed_bytes(streamed),
        release(std::move(release_when)) {}

  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with Content-Length unless `streamed_bytes` is set
  // When not 0: that many body bytes, without Content-Length, until the client hangs up.
  std::uint64_t streamed_bytes = 0;
  // When valid: the answer waits for it after the request has been recorded.
  std::shared_future<void> release;
};

class TestHttpServer {
 public:
  // With `tls`, serves TLS with the server certificate of `tls`.
  explicit TestHttpServer(const TestCertificates* tls = nullptr);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  // "http://127.0.0.1:PORT/path" or "https://...".
  std::string url(const std::string& path) const;

  // Routes by path; a query is not part of it.
  void route(const std::string& path, TestResponse response);
  // The request heads received, in order ("GET /path", then the header lines).
  std::vector<std::string> requests() const;
  // Blocks until `count` requests have been recorded; false after `timeout`.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  // Body bytes written for streamed answers so far.
  std::uint64_t streamed_bytes_sent() const noexcept { return streamed_sent_.load(); }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
  std::atomic<std::uint64_t> streamed_sent_{0};
};

}  // namespace quennet::bootstrap::testing
