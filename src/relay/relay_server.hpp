#pragma once

// The relay's gRPC server task: serves corvel.FeatureEvaluation to child edges on the listener that
// start-up bound, over TLS when an identity is given, until serving fails. Calls and child streams
// run on the listener's executor.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "runtime/time_source.hpp"
#include "startup/startup_checks.hpp"
#include "state/app_state.hpp"

namespace quennet::relay {

// Logs "Relay gRPC listening on ..." once it serves; a failure to serve is logged at ERROR as
// "Relay gRPC server stopped: {}" and ends the task (the HTTP API goes on). Null `time`: the state's.
boost::asio::awaitable<void> run_relay_grpc_server(boost::asio::ip::tcp::acceptor listener,
                                                   std::shared_ptr<state::AppState> state,
                                                   std::optional<startup::RelayTlsIdentity> identity,
                                                   std::shared_ptr<const runtime::TimeSource> time = nullptr);

}  // namespace quennet::relay
