#pragma once

// The bodies of the health endpoints as functions of plain figures: the handlers gather the
// figures from the shared state, these functions decide readiness and write the JSON text.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "state/edge_status.hpp"

namespace quennet::handlers {

// The status record's types; its `state::to_text` names a configuration source.
using state::ConfigSource;
using state::WallTime;

// What the readiness rule reads, each figure taken from the shared state at the request.
struct HealthFigures {
  WallTime now{};                                           // the wall clock
  bool stream_connected = false;                            // stream-open flag
  std::optional<WallTime> synced_at{};                      // EdgeStatus.synced_at
  std::optional<WallTime> stream_lost_at{};                 // EdgeStatus.stream_lost_at
  std::optional<std::chrono::nanoseconds> config_age{};     // config_age, computed once
  ConfigSource config_source = ConfigSource::none;          // effective_config_source
  std::optional<std::chrono::nanoseconds> ready_max_age{};  // none: no maximum
};

// The record behind the body of /health, /health/ready and /health/live.
struct HealthResponse {
  bool ready = false;
  bool stream_connected = false;
  bool snapshot_loaded = false;
  std::optional<std::uint64_t> snapshot_age_secs{};
  std::optional<WallTime> last_snapshot_at{};
  ConfigSource config_source = ConfigSource::none;
  std::optional<std::uint64_t> config_age_secs{};
};

// The readiness rule: ready when the stream is open or a configuration has been taken, and the
// configuration age (when known) is at most the maximum (when set), compared to the nanosecond.
HealthResponse readiness_status(const HealthFigures& figures);

// 200 when ready, else 503: the status of /health and /health/ready (/health/live is always 200).
unsigned health_status_code(const HealthResponse& response);

// The compact JSON body, members in the documented order.
std::string health_response_json(const HealthResponse& response);

struct QueueFigures {
  std::uint64_t depth = 0;
  std::uint64_t dropped = 0;
};

// Present only when the edge runs a relay.
struct RelayFigures {
  std::uint64_t children = 0;
  std::string listen{};
  std::string reason{};  // the member is left out when empty
  bool registered = false;
  bool serves_http = true;
};

// What /health/detail reads besides the readiness record.
struct HealthDetailFigures {
  std::uint64_t last_synced_at_ms = 0;              // last-sync cell; below 1: never synced
  std::optional<WallTime> snapshot_generated_at{};  // EdgeStatus.snapshot_generated_at
  std::uint64_t feature_count = 0;                  // count_team_features
  std::optional<std::string> team{};                // TeamBinding; none until bound
  QueueFigures evaluation_events{};
  QueueFigures assignments{};
  std::optional<RelayFigures> relay{};
};

// The compact JSON body of /health/detail. Its snapshot generation time falls back on the
// readiness record's last snapshot time (the stream's completed snapshot).
std::string health_detail_json(const HealthResponse& readiness, const HealthDetailFigures& figures);

// The version text that the detail and the API document report.
inline constexpr std::string_view edge_version = "2.0.1";

}  // namespace quennet::handlers
