#pragma once

// The Prometheus text (format 0.0.4) of /metrics, written by hand so that the families keep
// their order and large counters stay plain integers.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "handlers/detail/health_body.hpp"

namespace quennet::handlers {

inline constexpr std::string_view metrics_content_type = "text/plain; version=0.0.4; charset=utf-8";

// The figures of one /metrics answer, each read from the shared state at the request.
struct MetricsFigures {
  std::optional<std::chrono::nanoseconds> config_age{};  // none: the age metric is left out
  bool stream_connected = false;
  ConfigSource config_source = ConfigSource::none;  // effective_config_source
  std::uint64_t feature_count = 0;                  // count_team_features
  std::uint64_t evaluation_events_dropped = 0;
  std::uint64_t assignments_dropped = 0;
  std::optional<std::uint64_t> relay_children{};  // none: the edge runs no relay
};

std::string metrics_text(const MetricsFigures& figures);

}  // namespace quennet::handlers
