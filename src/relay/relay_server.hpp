#pragma once

// The relay's gRPC server task: serves corvel.FeatureEvaluation to child edges on the listener that
// start-up bound, over TLS when an identity is given, until serving fails. Calls and child streams
// run on the listener's executor.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "rpc/feature_evaluation_server.hpp"
#include "runtime/time_source.hpp"
#include "startup/startup_checks.hpp"
#include "state/app_state.hpp"

namespace quennet::relay {

// What a stranger on the relay's port can make the edge hold, and for how long.
struct RelayListenerLimits {
  // The TLS handshake (when there is one), the HTTP/2 preface and the first SETTINGS; and again,
  // from the hand-over to the server, the first stream: a connection without one is closed.
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(10);
  // A connection without any open stream (a child keeps its update stream open on its own).
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(5);
  // A unary request whole, each message of an assignment stream, the subscription of an update
  // stream (the latter with its own status).
  std::chrono::seconds request_receive_timeout = std::chrono::seconds(10);
  // Calls on one connection: grpc-core's HTTP/2 stream limit, and the same bound counted by the
  // server itself for a peer that never acknowledges its settings.
  int max_concurrent_streams = 100;
  // Calls waiting for their request (counted from the moment the relay is ready to read it). Past
  // the bound in all, the address holding most gives way. Bounds per connection or per peer address
  // would refuse children that share an address or open their streams at once: unset, there are
  // none but the calls per connection.
  std::size_t max_waiting_calls = 1024;
  std::optional<std::size_t> max_waiting_calls_per_connection;
  std::optional<std::size_t> max_waiting_calls_per_address;
  // The bytes held for request messages in flight (as received, inflated, decoded and forwarded),
  // all calls together, and how long a message waits for room before RESOURCE_EXHAUSTED.
  std::size_t request_bytes_in_flight = std::size_t{256} << 20;
  std::chrono::milliseconds request_bytes_wait = std::chrono::seconds(1);
  // grpc-core's buffers and call state of all connections together: past it grpc-core cancels
  // calls and closes connections. The only bound on a message that announces gigabytes and sends
  // them, since grpc-core gathers a message whole before anyone sees it.
  std::size_t transport_memory_bytes = std::size_t{256} << 20;
  // Descriptors left to the backend channel and the HTTP API: a connection accepted when fewer are
  // free is closed at once. Unset: an eighth of the limit, at least 32 and at most 1,024.
  std::optional<std::size_t> descriptor_reserve;
  // Connections of one peer address that have not proven credentials yet (in their opening flight,
  // waiting for their first stream, or with calls none of which the relay admitted with client
  // credentials it verified): past it a new connection from that address is closed at once.
  // Unset: a sixth of the descriptors left after the reserve, since each connection holds three
  // once handed over (its socket and both ends of the local pair to grpc-core), so that one
  // address holds at most half of them.
  std::optional<std::size_t> max_unproven_connections_per_address;
  // After an accept that failed for want of descriptors or memory; doubles while it goes on.
  std::chrono::milliseconds accept_pause = std::chrono::milliseconds(50);
  std::chrono::milliseconds max_accept_pause = std::chrono::seconds(1);
  // The least time between two log lines about refused or failed accepts.
  std::chrono::seconds accept_log_interval = std::chrono::seconds(5);
};

// The relay's server settings: gzip accepted, the subscription within 10 seconds, and `limits`.
rpc::ServerSettings relay_server_settings(const RelayListenerLimits& limits,
                                          std::shared_ptr<const runtime::TimeSource> time);

// Logs "Relay gRPC listening on ..." with the bound address once it serves; a failure to serve is
// logged at ERROR as "Relay gRPC server stopped: {}" and ends the task (the HTTP API goes on). Null
// `time`: the state's.
boost::asio::awaitable<void> run_relay_grpc_server(boost::asio::ip::tcp::acceptor listener,
                                                   std::shared_ptr<state::AppState> state,
                                                   std::optional<startup::RelayTlsIdentity> identity,
                                                   std::shared_ptr<const runtime::TimeSource> time = nullptr,
                                                   RelayListenerLimits limits = {});

// The accept loop of the task above: hands each connection to `server` (started without a listen
// address, plaintext: with `identity` the relay ends TLS itself) through a guard in its byte path
// until the listener fails or is closed, and closes a handed connection that has opened no stream
// within `handshake_timeout` or had none open for `idle_timeout`, and one whose frames pass the
// guard's bounds. Connections that would leave fewer descriptors free than the
// reserve, or pass their address's share of connections without proven credentials, are closed at once; an
// accept that fails for want of descriptors or memory is retried after a pause. Each is logged at
// WARN at most once per `accept_log_interval`.
boost::asio::awaitable<void> serve_relay_listener(boost::asio::ip::tcp::acceptor listener,
                                                  rpc::FeatureEvaluationServer& server, RelayListenerLimits limits,
                                                  std::shared_ptr<const runtime::TimeSource> time,
                                                  std::optional<startup::RelayTlsIdentity> identity = std::nullopt);

}  // namespace quennet::relay
