#pragma once

// grpc-core writes lines of its own (a failed TLS handshake, a connection it could not open) to
// standard error in its own format, past the logging file. Routed, they go through the edge's logging
// under the target below, each with grpc-core's source file and line. grpc-core decides what it
// passes on: ERROR lines only, unless GRPC_VERBOSITY asks for INFO or DEBUG.
//
// A stranger can make grpc-core write a line per connection (a failed TLS handshake), so its ERROR
// and INFO lines are folded as the edge's own lines are (runtime/rate_limited_report.hpp), by shape:
// lines that differ only in numbers, addresses, codes and quoted values fold together.

#include <cstddef>
#include <memory>
#include <string_view>

#include "runtime/time_source.hpp"

namespace quennet::rpc {

inline constexpr std::string_view core_log_target = "quennet::grpc";

// Routes grpc-core's lines from now on. Idempotent; the gRPC layer calls it before its first channel
// or server, so programs need not.
void route_core_logs();

// How many shapes of line are folded each on their own; lines of further shapes fold together.
inline constexpr std::size_t core_line_shapes = 64;

// Folds from now on in a table of its own on `time` (the process's clocks until then). For tests:
// the lines of the table it replaces that are still folded are written at once.
void fold_core_logs_on(std::shared_ptr<const runtime::TimeSource> time);

}  // namespace quennet::rpc
