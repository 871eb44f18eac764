#pragma once

// Test-only HTTP/2 peers below gRPC: they see and write the exact header blocks and DATA bytes, so
// tests can check the frames our gRPC layer sends (compressed flags, encoding headers) and send
// what no gRPC library would (bad flag bytes, unknown encodings, huge messages).

#include <netinet/in.h>

#include <atomic>
#include <chrono>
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

// A plaintext HTTP/2 client connection to 127.0.0.1:port that a test drives step by step, to open
// streams and leave them (or itself) hanging as a hostile peer would. Not thread-safe.
class RawH2Connection {
 public:
  // Connects (from `source`, a loopback address such as "127.0.0.2", when given) and sends the
  // preface and SETTINGS with large windows.
  explicit RawH2Connection(std::uint16_t port, const std::string& source = {});
  // The same over IPv6, from `source` (its port 0: any) to `server`, scope ids and all.
  RawH2Connection(const sockaddr_in6& server, const sockaddr_in6& source);
  ~RawH2Connection();
  RawH2Connection(const RawH2Connection&) = delete;
  RawH2Connection& operator=(const RawH2Connection&) = delete;

  // Opens a stream with `headers`, then sends `body` followed by `zeros` zero bytes as far as the
  // server's windows let it (made as they go, not held); with `end_stream` the request side ends
  // after them, otherwise it stays open. Returns the stream id, or -1.
  std::int32_t open_stream(const H2Headers& headers, std::string body, std::uint64_t zeros = 0, bool end_stream = true);

  // Exchanges frames until `done` holds, the connection ends or `limit` passes; true when `done`
  // held.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
  void pump_for(std::chrono::milliseconds duration);

  // False once the server has closed the connection (or it failed).
  bool open() const noexcept;
  bool got_goaway() const noexcept;
  std::size_t closed_streams() const noexcept;
  // The exchange of one stream as far as it came (completed: closed without an error code).
  const H2Exchange* exchange(std::int32_t stream_id) const;
  // How many body bytes of a stream have gone out so far.
  std::uint64_t sent(std::int32_t stream_id) const;

 private:
  // Sends the preface and SETTINGS on the connected socket.
  void start_session();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A peer that never acknowledges the server's SETTINGS, so that none of the server's limits (its
// stream limit above all) binds it: it connects to 127.0.0.1:port, sends the preface and empty
// SETTINGS, then opens one stream per entry of `requests`, each with `headers` and, when the entry
// is not empty, that body as one DATA frame that ends the stream (an empty entry leaves the stream
// open with its headers alone). Reads and drops whatever the server sends. Not thread-safe.
class SettingsIgnoringPeer {
 public:
  SettingsIgnoringPeer(std::uint16_t port, const H2Headers& headers, const std::vector<std::string>& requests);
  ~SettingsIgnoringPeer();
  SettingsIgnoringPeer(const SettingsIgnoringPeer&) = delete;
  SettingsIgnoringPeer& operator=(const SettingsIgnoringPeer&) = delete;

  // Reads and drops what the server sends for `duration`; false once the connection is gone.
  bool drain_for(std::chrono::milliseconds duration);

 private:
  int fd_ = -1;
};

// The headers of a gRPC request to `path`, plus `extra`.
H2Headers grpc_request_headers(std::string_view path, const H2Headers& extra = {});

}  // namespace quennet::testing
