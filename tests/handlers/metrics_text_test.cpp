/*
 * Checks the Prometheus-style text that metrics_text builds from a MetricsFigures by comparing
 * whole strings. expected_text assembles the expected exposition from per-test parts in a fixed
 * order: the config age block (only when given), the upstream gauge, three config-source samples,
 * the features gauge, the two drop counters, and an optional relay block. Any change of order,
 * help text or spacing in metrics_text therefore fails these tests.
 */
#include "handlers/detail/metrics_text.hpp"

#include <gtest/gtest.h>

namespace quennet::handlers {
namespace {

using namespace std::chrono_literals;

// Only the header lines of the age metric, prepended together with a sample when a test expects an
// age; with no age the whole block is absent.
constexpr const char* age_lines =
    "# HELP kestrune_edge_config_age_seconds Seconds old the served configuration is\n"
    "# TYPE kestrune_edge_config_age_seconds gauge\n";

// `connected` is printed as a plain integer (0 or 1). `drops` and `relay` go last in that order,
// and an empty `relay` means no relay block is expected. The features gauge is fixed at 0, so
// tests using this helper must leave feature_count at its default.
std::string expected_text(const std::string& age_sample, int connected, const char* source_samples,
                          const std::string& drops, const std::string& relay) {
  std::string text;
  // An empty age sample means the age metric is left out entirely, not printed as zero.
  if (!age_sample.empty()) {
    text += age_lines + age_sample;
  }
  text +=
      "# HELP kestrune_edge_upstream_connected 1 while the update stream to the backend is open\n"
      "# TYPE kestrune_edge_upstream_connected gauge\n"
      "kestrune_edge_upstream_connected " +
      std::to_string(connected) +
      "\n"
      "# HELP kestrune_edge_config_source 1 for the source of the served configuration, 0 for the others\n"
      "# TYPE kestrune_edge_config_source gauge\n";
  text += source_samples;
  text +=
      "# HELP kestrune_edge_features Cached features of the edge's team\n"
      "# TYPE kestrune_edge_features gauge\n"
      "kestrune_edge_features 0\n";
  text += drops + relay;
  return text;
}

// Both drop counters at zero, as a default MetricsFigures produces them.
const std::string no_drops =
    "# HELP kestrune_edge_evaluation_events_dropped_total Evaluation events dropped because their queue was full\n"
    "# TYPE kestrune_edge_evaluation_events_dropped_total counter\n"
    "kestrune_edge_evaluation_events_dropped_total 0\n"
    "# HELP kestrune_edge_assignments_dropped_total Sticky assignments dropped because their queue was full\n"
    "# TYPE kestrune_edge_assignments_dropped_total counter\n"
    "kestrune_edge_assignments_dropped_total 0\n";

// The three labelled samples come in the order stream, local, bootstrap; ConfigSource::none sets
// all of them to 0.
constexpr const char* all_sources_zero =
    "kestrune_edge_config_source{source=\"stream\"} 0\n"
    "kestrune_edge_config_source{source=\"local\"} 0\n"
    "kestrune_edge_config_source{source=\"bootstrap\"} 0\n";

TEST(MetricsText, BeforeAnyConfiguration) {
  // Default figures give no age block and no relay block. The last test shows that an explicit
  // relay_children of 0 does print a line, so the default differs from zero.
  EXPECT_EQ(metrics_text({}), expected_text("", 0, all_sources_zero, no_drops, ""));
}

TEST(MetricsText, AgeInWholeSeconds) {
  MetricsFigures figures;
  // 12 s + 999 ms is printed as 12: the age is truncated to whole seconds, not rounded to 13.
  figures.config_age = 12s + 999ms;
  figures.stream_connected = true;
  EXPECT_EQ(metrics_text(figures),
            expected_text("kestrune_edge_config_age_seconds 12\n", 1, all_sources_zero, no_drops, ""));
  // A zero age still prints a sample, so a present age of 0 differs from an absent one.
  figures.config_age = 0ns;
  EXPECT_EQ(metrics_text(figures),
            expected_text("kestrune_edge_config_age_seconds 0\n", 1, all_sources_zero, no_drops, ""));
}

TEST(MetricsText, EachConfigSource) {
  struct Case {
    ConfigSource source;
    const char* samples;
  };
  const Case cases[] = {
      {ConfigSource::none, all_sources_zero},
      {ConfigSource::stream,
       "kestrune_edge_config_source{source=\"stream\"} 1\n"
       "kestrune_edge_config_source{source=\"local\"} 0\n"
       "kestrune_edge_config_source{source=\"bootstrap\"} 0\n"},
      {ConfigSource::local,
       "kestrune_edge_config_source{source=\"stream\"} 0\n"
       "kestrune_edge_config_source{source=\"local\"} 1\n"
       "kestrune_edge_config_source{source=\"bootstrap\"} 0\n"},
      {ConfigSource::bootstrap,
       "kestrune_edge_config_source{source=\"stream\"} 0\n"
       "kestrune_edge_config_source{source=\"local\"} 0\n"
       "kestrune_edge_config_source{source=\"bootstrap\"} 1\n"},
  };
  for (const Case& test : cases) {
    MetricsFigures figures;
    figures.config_source = test.source;
    // Streaming the enum's integer into the failure message shows which case failed.
    EXPECT_EQ(metrics_text(figures), expected_text("", 0, test.samples, no_drops, "")) << static_cast<int>(test.source);
  }
}

TEST(MetricsText, DropCountsFeaturesAndRelayChildren) {
  MetricsFigures figures;
  figures.feature_count = 1234;
  figures.evaluation_events_dropped = 18'446'744'073'709'551'615u;  // never in exponent form
  figures.assignments_dropped = 10'000'000'000'000'000'000u;
  figures.relay_children = 0;
  const std::string text = metrics_text(figures);
  // The leading newline in each search makes the match start at the beginning of a line, not
  // inside another metric's name.
  EXPECT_NE(text.find("\nkestrune_edge_features 1234\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nkestrune_edge_evaluation_events_dropped_total 18446744073709551615\n"), std::string::npos);
  EXPECT_NE(text.find("\nkestrune_edge_assignments_dropped_total 10000000000000000000\n"), std::string::npos);
  // The relay block must come last, directly after the assignments counter.
  EXPECT_TRUE(
      text.ends_with("kestrune_edge_assignments_dropped_total 10000000000000000000\n"
                     "# HELP kestrune_edge_relay_children Child edges with an open stream to this relay\n"
                     "# TYPE kestrune_edge_relay_children gauge\n"
                     "kestrune_edge_relay_children 0\n"))
      << text;
}

}  // namespace
}  // namespace quennet::handlers
