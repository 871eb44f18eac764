/*
 * Renders the Prometheus text exposition format: each metric gets a HELP line, a TYPE line and one
 * sample line. The configuration age and the relay child count are written only when known. The
 * configuration source is written as one labelled sample per source, with 1 for the current
 * source.
 */
#include "handlers/detail/metrics_text.hpp"

#include "text/text.hpp"

namespace quennet::handlers {

namespace {

// Writes the HELP line and then the TYPE line, each ended by a newline.
void append_header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).push_back(' ');
  out.append(help).push_back('\n');
  out.append("# TYPE ").append(name).push_back(' ');
  out.append(type).push_back('\n');
}

// The value is written unsigned, so callers must clamp negative quantities before passing them.
void append_sample(std::string& out, std::string_view name, std::uint64_t value) {
  out.append(name).push_back(' ');
  text::append_unsigned(out, value);
  out.push_back('\n');
}

void append_single(std::string& out, std::string_view name, std::string_view type, std::string_view help,
                   std::uint64_t value) {
  append_header(out, name, type, help);
  append_sample(out, name, value);
}

}  // namespace

std::string metrics_text(const MetricsFigures& figures) {
  std::string out;
  out.reserve(1280);

  if (figures.config_age) {
    // The age is truncated to whole seconds, and a negative age is written as 0.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*figures.config_age).count();
    append_single(out, "kestrune_edge_config_age_seconds", "gauge", "Seconds old the served configuration is",
                  seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0);
  }

  append_single(out, "kestrune_edge_upstream_connected", "gauge", "1 while the update stream to the backend is open",
                figures.stream_connected ? 1 : 0);

  constexpr std::string_view source_metric = "kestrune_edge_config_source";
  append_header(out, source_metric, "gauge", "1 for the source of the served configuration, 0 for the others");
  // The three sources are written in a fixed order, so the output lines stay stable between
  // scrapes.
  for (const ConfigSource source : {ConfigSource::stream, ConfigSource::local, ConfigSource::bootstrap}) {
    out.append(source_metric).append("{source=\"").append(state::to_text(source)).append("\"} ");
    out.push_back(figures.config_source == source ? '1' : '0');
    out.push_back('\n');
  }

  append_single(out, "kestrune_edge_features", "gauge", "Cached features of the edge's team", figures.feature_count);
  append_single(out, "kestrune_edge_evaluation_events_dropped_total", "counter",
                "Evaluation events dropped because their queue was full", figures.evaluation_events_dropped);
  append_single(out, "kestrune_edge_assignments_dropped_total", "counter",
                "Sticky assignments dropped because their queue was full", figures.assignments_dropped);

  // Written only when a relay exists; without one, the metric is left out rather than reported as
  // 0.
  if (figures.relay_children) {
    append_single(out, "kestrune_edge_relay_children", "gauge", "Child edges with an open stream to this relay",
                  *figures.relay_children);
  }
  return out;
}

}  // namespace quennet::handlers
