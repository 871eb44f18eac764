#pragma once

// Internal to the relay: grpc-core's writes on a plaintext connection's pair end, carried straight
// to the peer's socket on grpc-core's own thread, as if it had been handed that socket. Only the
// peer's bytes need the guard in their path (grpc-core must not see a frame past a bound); the
// server's need only their frame headers read, and taking them through the pair and the guard's
// thread cost the relay a third more CPU per upsert fanned out to its children.
//
// grpc-core writes with sendmsg() on the descriptor it was handed and closes it with close(); this
// process provides both functions in front of the C library's, and they look the descriptor up in
// a table of routed pair ends (a load from an array for every other descriptor). A route ends when
// its pair end is closed, before the descriptor's number can be given to anything else.

#include <memory>
#include <mutex>

#include "relay/detail/frame_check.hpp"

namespace quennet::relay::detail {

// What grpc-core's writes on one pair end share with the connection's guard, all under `mutex`.
struct DirectWrites {
  std::mutex mutex;
  // The peer's socket; -1 once the guard lets go of it (grpc-core's writes then go to the pair,
  // whose other end the guard has closed).
  int peer = -1;
  // Bytes wait in the pair for the guard to carry them: the peer's socket did not take a write
  // whole, or the connection is closing. Later writes follow them there, in order, until the guard
  // finds the pair empty and clears it (never while closing).
  bool via_pair = false;
  // The connection's frame check, which reads the server's frames as they go to the peer.
  FrameCheck* check = nullptr;
};

// From now until `pair_end` is closed, grpc-core's writes on it go by `writes`. False when the
// descriptor cannot be routed (its writes then go through the pair, as any other's).
bool route_writes(int pair_end, std::shared_ptr<DirectWrites> writes);

}  // namespace quennet::relay::detail
