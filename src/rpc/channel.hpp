#pragma once

// A client channel to one gRPC server with the link settings of the backend endpoint: timeouts,
// keep-alive, the call limit and TLS. Opening a channel makes no connection by itself.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "config/edge_config.hpp"
#include "runtime/time_source.hpp"

namespace quennet::rpc {

struct ChannelSettings {
  // grpc++ target, e.g. "dns:///backend.example:443" or "ipv4:127.0.0.1:50051".
  std::string target;
  // Present: TLS with these PEM roots as the only trusted ones (ALPN "h2", the server's certificate
  // checked against the target's host). Absent: plaintext HTTP/2.
  std::optional<std::string> tls_root_certificates_pem;

  std::chrono::seconds connect_timeout{5};
  // From the call's dispatch until its response begins; a call that exceeds it fails with
  // CANCELLED "Timeout expired". No deadline is sent to the server.
  std::chrono::seconds request_timeout{10};
  std::chrono::seconds tcp_keepalive{30};
  std::chrono::seconds http2_keepalive{20};
  bool keep_alive_while_idle = true;
  std::uint64_t concurrency_limit = 256;
  bool tcp_nodelay = true;
  // What the request timeout is measured on; unset: the process's clocks.
  std::shared_ptr<const runtime::TimeSource> time_source;

  bool operator==(const ChannelSettings&) const = default;
};

enum class ChannelUse {
  // May share its TCP connection with other channels of the process to the same target.
  shared,
  // Has a TCP connection of its own (the update stream must not ride on the shared channel's).
  own_connection,
};

namespace detail {
struct ChannelState;
}

// Copies of the shared pointer share the connection, the call limit and the settings.
class Channel {
 public:
  // `compression` is the client's: gzip makes the calls send gzip-compressed messages. Answers are
  // taken plain or gzip-compressed under either setting.
  static std::shared_ptr<Channel> open(const ChannelSettings& settings, ChannelUse use,
                                       config::GrpcCompression compression);

  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Starts connecting now instead of at the first call.
  void connect_now();

  const ChannelSettings& settings() const noexcept;
  config::GrpcCompression compression() const noexcept;

  // Calls currently holding one of the `concurrency_limit` places.
  std::uint64_t calls_in_flight() const;

  detail::ChannelState& state() const noexcept { return *state_; }

 private:
  explicit Channel(std::unique_ptr<detail::ChannelState> state);

  std::unique_ptr<detail::ChannelState> state_;
};

}  // namespace quennet::rpc
