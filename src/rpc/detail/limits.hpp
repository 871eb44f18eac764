#pragma once

// Internal to the gRPC layer.

#include <cstddef>

namespace quennet::rpc::detail {

// The header list a client accepts on an answer (headers and trailers each). grpc-core's default
// of 8 KiB would turn a backend status with a long message into a local RESOURCE_EXHAUSTED.
inline constexpr std::size_t max_answer_metadata_bytes = 16 * 1024 * 1024;

}  // namespace quennet::rpc::detail
