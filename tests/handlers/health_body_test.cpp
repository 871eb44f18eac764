/*
 * Tests the pure readiness calculation and the JSON writers for the health and detail bodies.
 * `readiness_status` takes a designated-initializer struct of signals and the caller's `now`. It
 * derives readiness, a snapshot age counted from a stream loss, and a config age in whole seconds.
 * `health_status_code` maps readiness to 200 or 503. `health_response_json` and
 * `health_detail_json` render a fixed field order, filling in the detail body from
 * `HealthDetailFigures`.
 */
#include "handlers/detail/health_body.hpp"

#include <gtest/gtest.h>

namespace quennet::handlers {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// A fixed instant in whole seconds, so every expected age and timestamp below is exact.
const WallTime now = WallTime(seconds(1'741'064'767));  // 2025-03-04T05:06:07Z

// With no stream and no configuration, the body is not ready, every age is null and the source is
// "none".
TEST(HealthBody, NothingLoadedAndNoStreamIsNotReady) {
  const HealthResponse response = readiness_status({.now = now});
  EXPECT_FALSE(response.ready);
  EXPECT_EQ(health_status_code(response), 503u);
  EXPECT_EQ(health_response_json(response),
            R"({"status":"not_ready","streamConnected":false,"snapshotLoaded":false,"snapshotAgeSecs":null,)"
            R"("lastSnapshotAt":null,"configSource":"none","configAgeSecs":null})");
}

// An open stream alone makes the edge ready, even though no snapshot is loaded yet.
TEST(HealthBody, OpenStreamBeforeItsFirstSnapshotIsReady) {
  const HealthResponse response =
      readiness_status({.now = now, .stream_connected = true, .config_source = ConfigSource::none});
  EXPECT_TRUE(response.ready);
  EXPECT_EQ(health_status_code(response), 200u);
  EXPECT_EQ(health_response_json(response),
            R"({"status":"ready","streamConnected":true,"snapshotLoaded":false,"snapshotAgeSecs":null,)"
            R"("lastSnapshotAt":null,"configSource":"none","configAgeSecs":null})");
}

// While the stream is connected, the snapshot age stays 0 even though the sync was 90.25 s ago.
// The config age of 90.25 s prints as 90. The sync time prints with milliseconds (.750) because it
// has a fraction; compare the whole-second time in the file test.
TEST(HealthBody, LiveStreamSnapshot) {
  const HealthResponse response = readiness_status({.now = now,
                                                    .stream_connected = true,
                                                    .synced_at = now - 90s - 250ms,
                                                    .config_age = 90s + 250ms,
                                                    .config_source = ConfigSource::stream});
  EXPECT_EQ(health_response_json(response),
            R"({"status":"ready","streamConnected":true,"snapshotLoaded":true,"snapshotAgeSecs":0,)"
            R"("lastSnapshotAt":"2025-03-04T05:04:36.750+00:00","configSource":"stream","configAgeSecs":90})");
}

// After a loss, the snapshot age counts from the loss: 42.9 s floors to 42. The config age is the
// given hour, 3600 s, and the edge stays ready.
TEST(HealthBody, LostStreamKeepsServingAndAgesFromTheLoss) {
  const HealthResponse response = readiness_status({.now = now,
                                                    .stream_connected = false,
                                                    .synced_at = now - 1h,
                                                    .stream_lost_at = now - 42s - 900ms,
                                                    .config_age = 1h,
                                                    .config_source = ConfigSource::stream});
  EXPECT_TRUE(response.ready);
  EXPECT_EQ(response.snapshot_age_secs, 42u);
  EXPECT_EQ(response.config_age_secs, 3600u);
}

// A loss time later than `now` gives a snapshot age of 0, rather than a negative or wrapped value.
TEST(HealthBody, LossRecordedAfterNowCountsAsNoAge) {
  const HealthResponse response =
      readiness_status({.now = now, .synced_at = now - 1s, .stream_lost_at = now + 5s, .config_age = 0ns});
  EXPECT_EQ(response.snapshot_age_secs, 0u);
}

// For a snapshot file, the sync and loss times are both the generation time, so both ages are 120
// s and the time prints without a fraction.
TEST(HealthBody, SnapshotFile) {
  const WallTime generated = now - 2min;
  const HealthResponse response = readiness_status({.now = now,
                                                    .synced_at = generated,
                                                    .stream_lost_at = generated,
                                                    .config_age = 2min,
                                                    .config_source = ConfigSource::local});
  EXPECT_EQ(health_response_json(response),
            R"({"status":"ready","streamConnected":false,"snapshotLoaded":true,"snapshotAgeSecs":120,)"
            R"("lastSnapshotAt":"2025-03-04T05:04:07+00:00","configSource":"local","configAgeSecs":120})");
}

// Readiness fails only when both an age and a maximum are known and the age exceeds the maximum.
// Equality still counts as ready, and an open stream does not override an exceeded maximum. A zero
// maximum with a zero age is ready.
TEST(HealthBody, ReadinessAtTheAgeLimit) {
  struct Case {
    std::optional<nanoseconds> max_age;
    std::optional<nanoseconds> config_age;
    bool stream_connected;
    bool ready;
  };
  const Case cases[] = {
      {30s, 30s, false, true},        // an age equal to the maximum is still ready
      {30s, 30s + 1ns, true, false},  // one nanosecond past it is not, even with the stream open
      {30s, 30s + 500ms, true, false},
      {30s, 29s + 999'999'999ns, false, true},
      {30s, std::nullopt, false, true},    // no age known: the maximum does not apply
      {std::nullopt, 1000h, false, true},  // no maximum: the age never matters
      {0ns, 0ns, false, true},
  };
  for (const Case& test : cases) {
    const HealthResponse response = readiness_status({.now = now,
                                                      .stream_connected = test.stream_connected,
                                                      .synced_at = now - 1h,
                                                      .config_age = test.config_age,
                                                      .config_source = ConfigSource::bootstrap,
                                                      .ready_max_age = test.max_age});
    // An absent age is printed as -1 in the failure message.
    EXPECT_EQ(response.ready, test.ready) << "age " << (test.config_age ? test.config_age->count() : -1);
    EXPECT_EQ(health_status_code(response), test.ready ? 200u : 503u);
  }
  // The limit applies with no configuration taken as well, and an open stream alone cannot lift it.
  EXPECT_FALSE(readiness_status({.now = now, .stream_connected = true, .config_age = 31s, .ready_max_age = 30s}).ready);
}

// 59.999 s is truncated to 59, not rounded to 60.
TEST(HealthBody, ConfigAgeDropsFractions) {
  const HealthResponse response = readiness_status(
      {.now = now, .synced_at = now, .config_age = 59s + 999ms, .config_source = ConfigSource::stream});
  EXPECT_EQ(response.config_age_secs, 59u);
}

// The `dropped` count is the largest 64-bit unsigned value, which checks that it is written as an
// exact integer. `last_synced_at_ms` is milliseconds since the epoch with a 250 ms fraction.
HealthDetailFigures detail_figures() {
  HealthDetailFigures figures;
  figures.last_synced_at_ms = 1'741'064'767'250;
  figures.feature_count = 12;
  figures.team = "team-a";
  figures.evaluation_events = {.depth = 3, .dropped = 18'446'744'073'709'551'615u};
  figures.assignments = {.depth = 0, .dropped = 7};
  return figures;
}

// With no file generation time, `snapshotGeneratedAt` falls back to the sync time, five seconds
// before `now`. `lastSyncedAt` comes from the millisecond figure. With no relay figures, `relay`
// is null.
TEST(HealthBody, DetailWithoutRelay) {
  const HealthResponse readiness = readiness_status({.now = now,
                                                     .stream_connected = true,
                                                     .synced_at = now - 5s,
                                                     .config_age = 5s,
                                                     .config_source = ConfigSource::stream});
  EXPECT_EQ(
      health_detail_json(readiness, detail_figures()),
      R"({"status":"ready","streamConnected":true,"configSource":"stream","configAgeSecs":5,)"
      R"("lastSyncedAt":"2025-03-04T05:06:07.250+00:00","snapshotGeneratedAt":"2025-03-04T05:06:02+00:00",)"
      R"("featureCount":12,"team":"team-a","queues":{"evaluationEvents":{"depth":3,"dropped":18446744073709551615},)"
      R"("assignments":{"depth":0,"dropped":7}},"relay":null,"version":"2.0.1"})");
}

// Default figures give null times and team, zero counts and queues, and a null relay.
TEST(HealthBody, DetailBeforeAnything) {
  const HealthResponse readiness = readiness_status({.now = now});
  EXPECT_EQ(health_detail_json(readiness, HealthDetailFigures{}),
            R"({"status":"not_ready","streamConnected":false,"configSource":"none","configAgeSecs":null,)"
            R"("lastSyncedAt":null,"snapshotGeneratedAt":null,"featureCount":0,"team":null,)"
            R"("queues":{"evaluationEvents":{"depth":0,"dropped":0},"assignments":{"depth":0,"dropped":0}},)"
            R"("relay":null,"version":"2.0.1"})");
}

// A file generation time, when set, is used for `snapshotGeneratedAt` in place of the sync time;
// the 1 ms offset shows as ".001".
TEST(HealthBody, DetailPrefersTheFileGenerationTime) {
  const HealthResponse readiness = readiness_status(
      {.now = now, .synced_at = now - 10s, .stream_lost_at = now - 10s, .config_source = ConfigSource::bootstrap});
  HealthDetailFigures figures = detail_figures();
  figures.snapshot_generated_at = now - 1h + 1ms;
  const std::string body = health_detail_json(readiness, figures);
  EXPECT_NE(body.find(R"("snapshotGeneratedAt":"2025-03-04T04:06:07.001+00:00")"), std::string::npos) << body;
}

// The team string is JSON-escaped. The relay object lists its keys alphabetically and always
// includes `"enabled":true`. `reason` is left out while empty and appears once it has text.
TEST(HealthBody, DetailRelayObject) {
  const HealthResponse readiness = readiness_status({.now = now, .stream_connected = true});
  HealthDetailFigures figures = detail_figures();
  figures.team = "team \"quoted\"\n";
  figures.relay =
      RelayFigures{.children = 4, .listen = "0.0.0.0:50061", .reason = "", .registered = true, .serves_http = false};
  std::string body = health_detail_json(readiness, figures);
  EXPECT_NE(body.find(R"("team":"team \"quoted\"\n")"), std::string::npos) << body;
  EXPECT_TRUE(body.ends_with(
      R"("relay":{"children":4,"enabled":true,"listen":"0.0.0.0:50061","registered":true,"servesHttp":false},"version":"2.0.1"})"))
      << body;

  // Changing the reason and the registration flag on the same figures shows both fields being read
  // on each call.
  figures.relay->reason = "node limit reached";
  figures.relay->registered = false;
  body = health_detail_json(readiness, figures);
  EXPECT_TRUE(
      body.ends_with(R"("relay":{"children":4,"enabled":true,"listen":"0.0.0.0:50061",)"
                     R"("reason":"node limit reached","registered":false,"servesHttp":false},"version":"2.0.1"})"))
      << body;
}

}  // namespace
}  // namespace quennet::handlers
