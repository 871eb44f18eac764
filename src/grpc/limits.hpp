#pragma once

// Internal to the gRPC layer.

#include <cstddef>

namespace quennet::rpc::detail {

// grpc-core's own per-message receive cap on both sides. The layer checks the 4 MiB limit itself
// (with its own status); grpc-core's cap sits above it only to bound the memory one message takes.
inline constexpr std::size_t core_receive_limit_bytes = 16 * 1024 * 1024;

}  // namespace quennet::rpc::detail
