#pragma once

// Test-only gRPC peers that bypass the corvel codec: a client that sends arbitrary bytes to any
// path, and a server that answers arbitrary bytes, for the malformed cases the typed peers cannot
// produce.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rpc/call_status.hpp"

namespace quennet::testing {

struct RawCallOptions {
  std::string path;
  std::vector<std::string> messages;  // sent in order, then the request side is closed
  // "gzip" or "deflate": the request messages are compressed with it.
  std::optional<std::string> compression;
  rpc::Metadata metadata;
};

struct RawCallResult {
  rpc::CallStatus status;  // code OK on success; metadata: response headers and trailers
  std::vector<std::string> messages;
};

// A blocking call on a plaintext channel to 127.0.0.1:port.
RawCallResult raw_call(std::uint16_t port, const RawCallOptions& options);

struct RawAnswer {
  std::vector<std::string> messages;
  rpc::CallStatus status{rpc::StatusCode::ok, {}, {}, {}};
};

// Answers every call, whatever its path, by reading the whole request and then sending `answer`.
class RawServer {
 public:
  explicit RawServer(RawAnswer answer);
  ~RawServer();
  std::uint16_t port() const noexcept;
  std::size_t calls() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quennet::testing
