#pragma once

// Internal to the relay: the guard in each relay connection's byte path. grpc-core 1.51 is handed
// the end of a local socket pair instead of the peer's socket; the guard carries the peer's bytes
// to the pair's other end, and the server's back to the peer (ending TLS itself when the relay has
// an identity), and reads the frame headers as they pass (frame_check.hpp). With a plaintext peer
// grpc-core's writes go straight to the peer's socket while it takes them (direct_writes.hpp): the
// guard carries the server's bytes only when they wait in the pair. It closes the connection with GOAWAY
// ENHANCE_YOUR_CALM before grpc-core sees a frame past a bound, closes one that opens no stream in
// time or holds none for the idle time (grpc-core's own idle close does not reach handed
// connections), and lets go of everything as soon as the peer goes.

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
  // The guards' own threads. One carried bench/relay-load's 1,000 children; a storm of large
  // snapshots, or TLS, wants more than one thread to carry them.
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

// Gives the server the pair's end `fd` (always taken: closed when it cannot be served), whose
// calls report `peer`; false when there is no server.
using HandOver = std::function<bool(int fd, std::string peer)>;

// Moves `peer`, whose opening flight is in, to one of the guards' threads and guards it there until
// the connection ends: the TLS handshake (before `handshake_deadline`), the hand-over, then the
// bytes both ways. `hand_over` is called there; `on_end` once the connection has ended (also when
// it could not be guarded), on that thread or this one.
void start_guard(boost::asio::ip::tcp::socket peer, std::chrono::steady_clock::time_point handshake_deadline,
                 std::shared_ptr<GuardShared> shared, HandOver hand_over, std::function<void()> on_end);

}  // namespace quennet::relay::detail
