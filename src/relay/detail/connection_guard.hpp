#pragma once

// Internal to the relay: the guard of each relay connection. A plaintext peer's socket is handed to
// grpc-core itself, its frame headers read within grpc-core's reads and writes of it
// (direct_socket.hpp). With TLS (or a socket that cannot be routed) grpc-core 1.51 is handed the end
// of a local socket pair instead; the guard ends TLS, carries the bytes both ways between the peer
// and the pair's other end and reads the frame headers as they pass (frame_check.hpp). Either way
// the connection is closed with GOAWAY ENHANCE_YOUR_CALM before grpc-core sees a frame past a
// bound, one that opens no stream in time or holds none for the idle time is closed (grpc-core's
// own idle close does not reach handed connections), and everything is let go of as soon as the
// peer goes.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "relay/detail/frame_check.hpp"
#include "startup/startup_checks.hpp"

namespace quennet::relay::detail {

struct GuardSettings {
  // From the hand-over to the peer's first stream.
  std::chrono::milliseconds first_stream_timeout = std::chrono::seconds(10);
  // A connection with no open stream for this long is closed with GOAWAY NO_ERROR.
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(5);
  // How long a closing connection's last server frame and GOAWAY get to go out.
  std::chrono::milliseconds closing_time = std::chrono::seconds(1);
  FrameBounds bounds;
  // The guards' own threads. They carry the bytes of TLS connections (a storm of large snapshots
  // wants more than one thread) and keep every connection's time.
  std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 2);
};

// What the guards of one listener share: the TLS settings and the folded log lines.
class GuardShared;

struct GuardSetup {
  std::shared_ptr<GuardShared> shared;
  std::optional<std::string> error;  // the identity does not make usable TLS settings
};
// With `identity`, the guards end TLS with it (ALPN "h2"); without, the peers speak plaintext.
GuardSetup make_guard_shared(const std::optional<startup::RelayTlsIdentity>& identity, GuardSettings settings);

// The name grpc++ gives a peer at `endpoint`: "ipv4:1.2.3.4:5678", "ipv6:%5B::1%5D:5678",
// "ipv6:%5Bfe80::1%25lo%5D:5678"; an IPv4-mapped peer by its IPv4 address.
std::string grpc_peer_text(const boost::asio::ip::tcp::endpoint& endpoint);

// Gives the server `fd`, the peer's socket or the pair's end (always taken: closed when it cannot
// be served), whose calls report `peer`; false when there is no server.
using HandOver = std::function<bool(int fd, std::string peer)>;

// Moves `peer`, whose opening flight is in, to one of the guards' threads and guards it there until
// the connection ends: the TLS handshake (before `handshake_deadline`), the hand-over, then the
// bytes both ways or, in plaintext, the connection's time. `hand_over` is called there; `on_end` once the connection
// has ended (also when it could not be guarded), on that thread or this one.
void start_guard(boost::asio::ip::tcp::socket peer, std::chrono::steady_clock::time_point handshake_deadline,
                 std::shared_ptr<GuardShared> shared, HandOver hand_over, std::function<void()> on_end);

}  // namespace quennet::relay::detail
