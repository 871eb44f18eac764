#pragma once

// Internal to the relay: a plaintext connection's socket handed to grpc-core itself, its bytes read
// by the frame check inside grpc-core's own reads and writes. A local pair between grpc-core and
// the peer, with the guard's thread carrying the bytes, cost the relay 1.2 to 1.4 times the CPU per
// upsert fanned out to 1,000 children in bench/relay-load; read here, 1.01 to 1.06 times what
// grpc-core alone spent. The guard's thread only keeps the connection's time.
//
// Invariant relied on: grpc-core closes a socket only once no read or write of its is under way,
// so a route is never deleted under a call that uses it.
//
// grpc-core reads with recvmsg(), writes with sendmsg() and closes with close(); this process
// provides the three in front of the C library's, and they look the descriptor up in a table of
// routed sockets (a load from an array for every other descriptor). A route ends when grpc-core
// closes its socket, before the descriptor's number can be given to anything else.
//
// - grpc-core reads no byte past a frame that breaks a bound: the read ends before it, and the
//   connection closes with a GOAWAY.
// - Once closing, grpc-core's writes go on to the end of the frame in progress, then the GOAWAY
//   and the end of the peer's side go out and grpc-core's later writes are dropped; what the peer
//   sends is read and dropped until it closes or the closing time is up, and then grpc-core reads
//   the end of the connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "relay/detail/frame_check.hpp"

namespace quennet::relay::detail {

// What grpc-core's calls on one socket share with the connection's guard, all under `mutex`.
struct DirectSocket {
  DirectSocket(int fd, FrameCheck check) : fd(fd), check(std::move(check)) {}

  std::mutex mutex;
  const int fd;
  FrameCheck check;
  // Calls the guard back after one of the changes below; empty once the guard has ended (the
  // socket's calls are then passed on unread).
  std::function<void()> wake;
  // The first frame fault of the peer's bytes.
  FrameFault fault = FrameFault::none;
  // Closing with this GOAWAY code, since `closing_since`.
  std::optional<std::uint32_t> goaway;
  std::chrono::steady_clock::time_point closing_since;
  // The GOAWAY and the end of the peer's side have gone out: grpc-core's writes are dropped.
  bool written_out = false;
  // grpc-core's reads end the connection: the peer closed, or the closing time is up.
  bool read_out = false;
  bool peer_gone = false;
  // grpc-core closed the socket (it does so once a read ends the connection).
  bool server_closed = false;
  // The peer's bytes read and dropped while closing.
  std::size_t dropped = 0;

  // Begins closing with `code`; the GOAWAY goes out now if the server is between frames. Under
  // `mutex`.
  void close_with(std::uint32_t code, std::chrono::steady_clock::time_point now);
  // The closing time is up: nothing more goes out, and grpc-core reads the end of the connection.
  // Under `mutex`.
  void cut_off();
};

// From now until grpc-core closes `socket->fd`, grpc-core's calls on it go by `socket`. False when
// the descriptor cannot be routed.
bool route_socket(const std::shared_ptr<DirectSocket>& socket);

// Closes a descriptor past this process's close(), which grpc-core's sockets go through.
int close_unrouted(int fd);

}  // namespace quennet::relay::detail
