#pragma once

// The edge's run from start-up to the end of its orderly shutdown.

#include <optional>
#include <string>

namespace quennet {

// Runs the edge: start-up, every background task and the HTTP server, until the server stops.
// Returns the process exit status; the start-up error has already been written to standard error.
int run_edge();

}  // namespace quennet
