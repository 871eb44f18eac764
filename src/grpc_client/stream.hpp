#pragma once

// The update stream: the task that keeps the feature store in step with the backend over a gRPC
// connection of its own, reconnecting with a doubling delay, with its heartbeat and node-report
// companions; and the handling of one opened stream's updates, which stores and removes flags,
// records sync state and publishes what it applied to relay children. Logs under
// "quennet::grpc_client::stream".

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/edge_config.hpp"
#include "proto/messages.hpp"
#include "runtime/time_source.hpp"
#include "state/app_state.hpp"

namespace quennet::grpc_client {

// The version that heartbeats announce.
inline constexpr const char* edge_version = "2.0.1";
inline constexpr std::chrono::seconds heartbeat_interval{30};
// The shortest time from the end of one connection attempt to the start of the next, whatever the
// configured delays.
inline constexpr std::chrono::milliseconds min_reconnect_spacing{100};

struct UpdateStreamSettings {
  std::string backend_grpc;
  config::GrpcConfig grpc;
  // Whole seconds, as configured (no lower bound).
  std::uint64_t initial_delay_secs = 1;
  std::uint64_t max_delay_secs = 30;
  // Null: the state's.
  std::shared_ptr<const runtime::TimeSource> time;
};

// Runs for ever (until cancelled): connect, resolve the team, subscribe, apply, reconnect.
boost::asio::awaitable<void> run_update_stream(std::shared_ptr<state::AppState> state, UpdateStreamSettings settings);

// The handling of one opened stream, one update at a time in arrival order. Holds what a full
// snapshot needs until its completion marker.
class StreamUpdateHandler {
 public:
  StreamUpdateHandler(std::shared_ptr<state::AppState> state, std::shared_ptr<const runtime::TimeSource> time);
  ~StreamUpdateHandler();
  StreamUpdateHandler(const StreamUpdateHandler&) = delete;
  StreamUpdateHandler& operator=(const StreamUpdateHandler&) = delete;

  // Applies one update; true when the stream must be ended to resynchronise (a lagged marker).
  boost::asio::awaitable<bool> handle(corvel::FeatureUpdate update);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "2s", "250ms", "12.5s", "0s": the largest unit of s, ms, µs, ns that keeps the integer part
// non-zero, the remainder as decimals without trailing zeros.
std::string duration_text(std::chrono::nanoseconds duration);

}  // namespace quennet::grpc_client
