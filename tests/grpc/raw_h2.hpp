#pragma once

// Test-only HTTP/2 peers below gRPC: they see and write the exact header blocks and DATA bytes, so
// tests can check the frames our gRPC layer sends (compressed flags, encoding headers) and send
// what no gRPC library would (bad flag bytes, unknown encodings, huge messages).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quennet::testing {

using H2Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of `name`, or nullptr.
const std::string* find_header(const H2Headers& headers, std::string_view name);

// One length-prefixed gRPC message as it travels: its flag byte and its (possibly compressed)
// payload.
struct GrpcFrame {
  std::uint8_t flag = 0;
  std::string payload;
};

// A flag byte, the four-byte big-endian length of `payload`, then `payload`.
std::string grpc_frame(std::string_view payload, std::uint8_t flag = 0);
// Splits a request or answer body into its messages; a trailing partial message is dropped.
std::vector<GrpcFrame> split_grpc_frames(std::string_view body);
std::string gzip(std::string_view bytes);
std::string gunzip(std::string_view bytes);

struct H2Request {
  H2Headers headers;  // pseudo-headers included
  std::string body;   // the DATA bytes as received
};

struct H2Answer {
  H2Headers headers;   // besides ":status" 200; send "content-type" yourself
  std::string body;    // raw DATA bytes
  H2Headers trailers;  // empty: the headers end the stream (trailers-only answer)
};

// Answers every request once its request stream has ended.
class RawH2Server {
 public:
  explicit RawH2Server(std::function<H2Answer(const H2Request&)> answer);
  ~RawH2Server();
  RawH2Server(const RawH2Server&) = delete;
  RawH2Server& operator=(const RawH2Server&) = delete;

  std::uint16_t port() const noexcept;
  std::vector<H2Request> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct H2Exchange {
  bool completed = false;  // false: the stream was reset or the connection lost before the end
  H2Headers headers;       // the response headers (for a trailers-only answer, the only block)
  std::string body;
  H2Headers trailers;
};

// One POST over a plaintext HTTP/2 connection to 127.0.0.1:port with `headers` (pseudo-headers
// and all) and `body` as the request's DATA; waits at most a few seconds for the answer.
H2Exchange raw_h2_call(std::uint16_t port, const H2Headers& headers, std::string body);

// The headers of a gRPC request to `path`, plus `extra`.
H2Headers grpc_request_headers(std::string_view path, const H2Headers& extra = {});

}  // namespace quennet::testing
