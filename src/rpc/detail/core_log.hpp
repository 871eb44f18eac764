#pragma once

// grpc-core writes lines of its own (a failed TLS handshake, a connection it could not open) to
// standard error in its own format, past the logging file. Routed, they go through the edge's logging
// under the target below, each with grpc-core's source file and line. grpc-core decides what it
// passes on: ERROR lines only, unless GRPC_VERBOSITY asks for INFO or DEBUG.

#include <string_view>

namespace quennet::rpc {

inline constexpr std::string_view core_log_target = "quennet::grpc";

// Routes grpc-core's lines from now on. Idempotent; the gRPC layer calls it before its first channel
// or server, so programs need not.
void route_core_logs();

}  // namespace quennet::rpc
