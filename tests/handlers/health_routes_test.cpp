// The health, readiness, liveness, detail and metrics routes and the API page routes, answered
// through the route table by the in-memory application, over a state built as start-up builds it
// (with a backend client that never connects and clocks that move only when told to).

#include "handlers/detail/health_routes.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/field.hpp>
#include <gtest/gtest.h>

#include "runtime/time_source.hpp"
#include "rpc/feature_evaluation_client.hpp"
#include "handlers/detail/api_page.hpp"
#include "handlers/openapi_document.hpp"
#include "http_server/framework.hpp"
#include "proto/messages.hpp"
#include "state/app_state.hpp"

namespace quennet::handlers {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using http_server::Request;
using http_server::Response;
using state::ConfigSource;
using state::WallTime;
using namespace std::chrono_literals;

// 2023-11-14T22:13:20+00:00.
const WallTime start_time{std::chrono::seconds(1'700'000'000)};

// A plain copy of a response, so tests can compare status, headers and body as ordinary values.
struct Answer {
  unsigned status = 0;
  // Headers are kept in the order the response lists them, so tests can also check how many there
  // are.
  std::vector<std::pair<std::string, std::string>> headers;  // name as sent, value
  std::string body;

  // Returns the first header whose name matches exactly, case included. A missing header reads as
  // "<absent>", so it cannot be mistaken for an empty value.
  std::string header(std::string_view name) const {
    for (const auto& [field, value] : headers) {
      if (field == name) return value;
    }
    return "<absent>";
  }
};

// Builds an HTTP/1.1 GET or other request with a Host header and runs the handler coroutine on a
// private io_context until it finishes. The completion handler rethrows any exception from the
// handler, so a failure surfaces in the test instead of leaving an empty default response.
Answer run(http_server::RoutedApplication& application, http::verb method, std::string target) {
  Request request{method, target, 11};
  request.set(http::field::host, "edge.test");
  asio::io_context context;
  Response response;
  asio::co_spawn(context, application.handle(request), [&](std::exception_ptr error, Response answer) {
    if (error) std::rethrow_exception(error);
    response = std::move(answer);
  });
  // `run` returns once the only spawned coroutine has completed, so `response` is filled by the
  // time it is read.
  context.run();
  Answer answer;
  answer.status = response.result_int();
  for (const auto& field : response)
    answer.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  answer.body = response.body();
  return answer;
}

// A `ready_max_age_secs` of 0 means no maximum, as the test without a maximum shows. Setting
// `relay` turns on the relay section of the configuration.
struct StateSettings {
  std::uint64_t ready_max_age_secs = 0;
  bool relay = false;
};

// A state as build_app_state makes it, the application with the API page and health routes in the
// order of the route table, and the clocks the state reads.
class EdgeUnderTest {
 public:
  // Builds the configuration, then the state through `build_app_state`, then a router holding the
  // API page routes followed by the health routes. A failed build throws, so the test fails at
  // construction.
  explicit EdgeUnderTest(StateSettings settings = {}) {
    config::EdgeConfig config;
    config.backend_grpc = "http://127.0.0.1:1";
    config.http_addr = "127.0.0.1:0";
    config.client_id = "edge-client";
    config.client_secret = "edge-secret";
    config.resilience.ready_max_age_secs = settings.ready_max_age_secs;
    // A capacity of 8 leaves room for the three events the queue test sends.
    config.flush.evaluation_event_queue_capacity = 8;
    if (settings.relay) {
      config.relay.enabled = true;
      config.relay.grpc_addr = "127.0.0.1:50061";
      config.relay.serve_http = false;
    }
    state::AppStateOptions options;
    // The opener hands back a client built from nullptr, so no backend channel is set up.
    options.open_backend_client = [](const config::EdgeConfig&) {
      return state::BackendClientOpening{std::make_shared<const rpc::FeatureEvaluationClient>(nullptr), {}};
    };
    // `time` has a default member initializer and is declared before `built`, so it is already
    // constructed when the constructor body reads it here.
    options.time = time;
    built = state::build_app_state(config, "node-1", std::move(options));
    if (built.error) throw std::runtime_error(*built.error);

    http_server::Router router;
    register_api_page_routes(router,
                             std::make_shared<const std::string>(openapi_document_text(build_openapi_document())));
    register_health_routes(router, built.state);
    application = std::make_unique<http_server::RoutedApplication>(std::move(router));
  }

  // Valid only after construction succeeded; `built.state` is set by `build_app_state`.
  state::AppState& state() { return *built.state; }
  Answer get(std::string target) { return run(*application, http::verb::get, std::move(target)); }

  // Moves the manual clock the state reads; without a call here, no ages grow.
  void advance(std::chrono::nanoseconds step) { time->advance(step); }

  // What the update stream records when it completes a snapshot.
  void complete_stream_snapshot() {
    // The connected flag is set before the status, and the status is then reset to a fresh stream
    // snapshot: synced now, with no loss, file time or upstream age. Both ages therefore start
    // from zero.
    state().signals.stream_connected = true;
    const WallTime now = time->wall_now();
    // `now` is read outside the lambda and captured by value, so the modification does not read
    // the clock itself.
    state().signals.status->modify([now](state::EdgeStatus& status) {
      status.synced_at = now;
      status.stream_lost_at.reset();
      status.snapshot_generated_at.reset();
      status.upstream_age.reset();
      status.config_source = ConfigSource::stream;
    });
  }

  // What the update stream records when it loses the stream.
  void lose_stream() {
    // After this, the snapshot and config ages grow from the loss time, as the lost-stream test
    // shows.
    state().signals.stream_connected = false;
    state().signals.status->mark_stream_lost();
  }

  // The clock starts at one hour of steady time and at `start_time` on the wall clock.
  std::shared_ptr<runtime::ManualTimeSource> time =
      std::make_shared<runtime::ManualTimeSource>(runtime::SteadyTime(std::chrono::hours(1)), start_time);
  state::BuildAppStateResult built;
  std::unique_ptr<http_server::RoutedApplication> application;
};

// Assembles an expected /health body in its fixed field order. The two ages and the snapshot time
// are passed as raw JSON text, so callers supply "null" or a quoted time string themselves.
std::string health_body(std::string_view status, bool stream, bool loaded, std::string_view snapshot_age,
                        std::string_view last_snapshot, std::string_view source, std::string_view config_age) {
  return std::string("{\"status\":\"") + std::string(status) + "\",\"streamConnected\":" + (stream ? "true" : "false") +
         ",\"snapshotLoaded\":" + (loaded ? "true" : "false") + ",\"snapshotAgeSecs\":" + std::string(snapshot_age) +
         ",\"lastSnapshotAt\":" + std::string(last_snapshot) + ",\"configSource\":\"" + std::string(source) +
         "\",\"configAgeSecs\":" + std::string(config_age) + "}";
}

// /health and /health/ready: 200 when ready, else 503; /health/live: always 200; all three with
// the same body and only a JSON content type (no CORS or configuration headers).
void expect_health(EdgeUnderTest& edge, unsigned readiness_status, const std::string& body) {
  // The three paths share the body, and only the liveness path ignores readiness.
  for (const char* path : {"/health", "/health/ready", "/health/live"}) {
    SCOPED_TRACE(path);
    const Answer answer = edge.get(path);
    EXPECT_EQ(answer.status, std::string_view(path) == "/health/live" ? 200u : readiness_status);
    EXPECT_EQ(answer.body, body);
    // Exactly one header, the content type, must be present.
    ASSERT_EQ(answer.headers.size(), 1u);
    EXPECT_EQ(answer.headers[0].first, "content-type");
    EXPECT_EQ(answer.headers[0].second, "application/json");
  }
}

// Returns the first newline-separated line that starts with `prefix`, or "<absent>". Callers end
// the prefix with a space or a closing brace, so a metric name does not match a longer name that
// begins with it.
std::string metric_line(const std::string& metrics, std::string_view prefix) {
  for (std::size_t start = 0; start < metrics.size();) {
    const std::size_t end = metrics.find('\n', start);
    const std::string line = metrics.substr(start, end - start);
    if (line.starts_with(prefix)) return line;
    // A final line without a newline is still examined, because `substr` with npos takes the rest
    // of the text.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "<absent>";
}

// With nothing loaded, /health/detail still answers 200 while /health answers 503. The metrics
// carry no config-age line because no age is known, and no relay gauge because the relay is off.
TEST(HealthRoutes, NothingLoadedAndNoStream) {
  EdgeUnderTest edge;
  expect_health(edge, 503, health_body("not_ready", false, false, "null", "null", "none", "null"));

  const Answer detail = edge.get("/health/detail");
  EXPECT_EQ(detail.status, 200u);
  EXPECT_EQ(detail.headers, (std::vector<std::pair<std::string, std::string>>{{"content-type", "application/json"}}));
  EXPECT_EQ(detail.body,
            R"({"status":"not_ready","streamConnected":false,"configSource":"none","configAgeSecs":null,)"
            R"("lastSyncedAt":null,"snapshotGeneratedAt":null,"featureCount":0,"team":null,)"
            R"("queues":{"evaluationEvents":{"depth":0,"dropped":0},"assignments":{"depth":0,"dropped":0}},)"
            R"("relay":null,"version":"2.0.1"})");

  const Answer metrics = edge.get("/metrics");
  EXPECT_EQ(metrics.status, 200u);
  EXPECT_EQ(
      metrics.headers,
      (std::vector<std::pair<std::string, std::string>>{{"content-type", "text/plain; version=0.0.4; charset=utf-8"}}));
  EXPECT_EQ(
      metrics.body,
      "# HELP kestrune_edge_upstream_connected 1 while the update stream to the backend is open\n"
      "# TYPE kestrune_edge_upstream_connected gauge\n"
      "kestrune_edge_upstream_connected 0\n"
      "# HELP kestrune_edge_config_source 1 for the source of the served configuration, 0 for the others\n"
      "# TYPE kestrune_edge_config_source gauge\n"
      "kestrune_edge_config_source{source=\"stream\"} 0\n"
      "kestrune_edge_config_source{source=\"local\"} 0\n"
      "kestrune_edge_config_source{source=\"bootstrap\"} 0\n"
      "# HELP kestrune_edge_features Cached features of the edge's team\n"
      "# TYPE kestrune_edge_features gauge\n"
      "kestrune_edge_features 0\n"
      "# HELP kestrune_edge_evaluation_events_dropped_total Evaluation events dropped because their queue was full\n"
      "# TYPE kestrune_edge_evaluation_events_dropped_total counter\n"
      "kestrune_edge_evaluation_events_dropped_total 0\n"
      "# HELP kestrune_edge_assignments_dropped_total Sticky assignments dropped because their queue was full\n"
      "# TYPE kestrune_edge_assignments_dropped_total counter\n"
      "kestrune_edge_assignments_dropped_total 0\n");
}

// Setting only the connected flag is enough to make /health ready and the upstream gauge read 1.
TEST(HealthRoutes, OpenStreamBeforeItsFirstSnapshotIsReady) {
  EdgeUnderTest edge;
  edge.state().signals.stream_connected = true;
  expect_health(edge, 200, health_body("ready", true, false, "null", "null", "none", "null"));
  EXPECT_EQ(metric_line(edge.get("/metrics").body, "kestrune_edge_upstream_connected "),
            "kestrune_edge_upstream_connected 1");
}

// A live stream, then its loss: the edge stays ready on what it loaded and the ages grow from the
// loss. Each request reads the state afresh.
TEST(HealthRoutes, StreamLiveThenLost) {
  // The team binding is team-a, and one of the three cached features belongs to team-b, so
  // `featureCount` and the features gauge report 2.
  EdgeUnderTest edge;
  state::check_reported_team(*edge.state().stores.team_binding, "team-a", true);
  for (const auto& [id, key, team] : std::vector<std::array<std::string, 3>>{
           {"f1", "alpha", "team-a"}, {"f2", "beta", "team-a"}, {"f3", "gamma", "team-b"}}) {
    auto feature = std::make_shared<corvel::FeatureFull>();
    feature->id = id;
    feature->key = key;
    feature->team_id = team;
    edge.state().stores.feature_cache->cache_feature(feature);
  }
  edge.complete_stream_snapshot();
  // 250 ms past `start_time`, so `lastSyncedAt` shows ".250".
  edge.state().signals.last_sync_unix_ms = 1'700'000'000'250;
  // 5.25 s pass, yet both ages read 0: the stream is open and no upstream age was reported.
  edge.advance(5250ms);

  expect_health(edge, 200, health_body("ready", true, true, "0", R"("2023-11-14T22:13:20+00:00")", "stream", "0"));
  EXPECT_EQ(edge.get("/health/detail").body,
            R"({"status":"ready","streamConnected":true,"configSource":"stream","configAgeSecs":0,)"
            R"("lastSyncedAt":"2023-11-14T22:13:20.250+00:00","snapshotGeneratedAt":"2023-11-14T22:13:20+00:00",)"
            R"("featureCount":2,"team":"team-a",)"
            R"("queues":{"evaluationEvents":{"depth":0,"dropped":0},"assignments":{"depth":0,"dropped":0}},)"
            R"("relay":null,"version":"2.0.1"})");
  std::string metrics = edge.get("/metrics").body;
  EXPECT_EQ(metric_line(metrics, "kestrune_edge_config_age_seconds "), "kestrune_edge_config_age_seconds 0");
  EXPECT_EQ(metric_line(metrics, "kestrune_edge_upstream_connected "), "kestrune_edge_upstream_connected 1");
  EXPECT_EQ(metric_line(metrics, "kestrune_edge_config_source{source=\"stream\"}"),
            "kestrune_edge_config_source{source=\"stream\"} 1");
  EXPECT_EQ(metric_line(metrics, "kestrune_edge_features "), "kestrune_edge_features 2");

  // After the loss, 90.999 s later both ages floor to 90. The snapshot time stays at the sync
  // time, and the upstream gauge drops to 0.
  edge.lose_stream();
  edge.advance(90'999ms);
  expect_health(edge, 200, health_body("ready", false, true, "90", R"("2023-11-14T22:13:20+00:00")", "stream", "90"));
  metrics = edge.get("/metrics").body;
  EXPECT_EQ(metric_line(metrics, "kestrune_edge_config_age_seconds "), "kestrune_edge_config_age_seconds 90");
  EXPECT_EQ(metric_line(metrics, "kestrune_edge_upstream_connected "), "kestrune_edge_upstream_connected 0");
}

// The file was generated 120.75 s before loading, so both ages floor to 120 and the snapshot time
// is the generation time. The millisecond figure is the same instant: 1'700'000'000'000 − 120'750
// = 1'699'999'879'250. `lastSyncedAt` stays null because no stream sync was recorded.
TEST(HealthRoutes, SnapshotFileLoaded) {
  EdgeUnderTest edge;
  // Generated 120.75 s before it was loaded.
  edge.state().signals.status->set_snapshot_loaded(ConfigSource::local, start_time - 120'750ms);
  edge.state().signals.loaded_snapshot_generated_ms = 1'699'999'879'250;
  expect_health(edge, 200,
                health_body("ready", false, true, "120", R"("2023-11-14T22:11:19.250+00:00")", "local", "120"));
  const Answer detail = edge.get("/health/detail");
  EXPECT_NE(detail.body.find(R"("configSource":"local","configAgeSecs":120,"lastSyncedAt":null,)"
                             R"("snapshotGeneratedAt":"2023-11-14T22:11:19.250+00:00","featureCount":0,"team":null,)"),
            std::string::npos)
      << detail.body;
  EXPECT_EQ(metric_line(edge.get("/metrics").body, "kestrune_edge_config_source{source=\"local\"}"),
            "kestrune_edge_config_source{source=\"local\"} 1");
}

// A generation time an hour ahead gives a config age of 0. The snapshot age counts the 2 s since
// loading, and `lastSnapshotAt` shows the loading time.
TEST(HealthRoutes, SnapshotFileFromTheFutureCountsFromItsLoading) {
  EdgeUnderTest edge;
  edge.state().signals.status->set_snapshot_loaded(ConfigSource::bootstrap, start_time + 1h);
  edge.advance(2s);
  expect_health(edge, 200, health_body("ready", false, true, "2", R"("2023-11-14T22:13:20+00:00")", "bootstrap", "0"));
  // The detail reports the file's own time.
  EXPECT_NE(edge.get("/health/detail").body.find(R"("snapshotGeneratedAt":"2023-11-14T23:13:20+00:00")"),
            std::string::npos);
}

// Readiness compares the age with the maximum to the nanosecond, the stream being open or not.
TEST(HealthRoutes, ReadinessAtTheAgeLimitAndJustPastIt) {
  // Each case builds a fresh edge with a 30 s maximum. In the stream case, the upstream reports 25
  // 000 ms and then 5 s pass. In the file case, the snapshot was generated 30 s before start.
  // `past_limit` is then added to either.
  struct Case {
    const char* name;
    bool stream;  // a live stream whose upstream reported an age, else a snapshot file
    std::chrono::nanoseconds past_limit;
    unsigned status;
  };
  for (const Case& test : {Case{"stream at the limit", true, 0ns, 200}, Case{"stream 1 ns past", true, 1ns, 503},
                           Case{"file at the limit", false, 0ns, 200}, Case{"file 0.5 s past", false, 500ms, 503}}) {
    SCOPED_TRACE(test.name);
    EdgeUnderTest edge({.ready_max_age_secs = 30});
    if (test.stream) {
      edge.complete_stream_snapshot();
      // The upstream's age (25 000 ms) and its own source are recorded on top of the fresh stream
      // snapshot.
      edge.state().signals.status->note_upstream_config_source(25'000, "bootstrap");
      edge.advance(5s + test.past_limit);
    } else {
      edge.state().signals.status->set_snapshot_loaded(ConfigSource::local, start_time - 30s);
      edge.advance(test.past_limit);
    }
    for (const char* path : {"/health", "/health/ready"}) {
      const Answer answer = edge.get(path);
      EXPECT_EQ(answer.status, test.status) << path;
      EXPECT_TRUE(answer.body.starts_with(test.status == 200 ? R"({"status":"ready")" : R"({"status":"not_ready")"))
          << answer.body;
    }
    // Liveness and detail stay 200 whatever the readiness.
    EXPECT_EQ(edge.get("/health/live").status, 200u);
    const Answer detail = edge.get("/health/detail");
    EXPECT_EQ(detail.status, 200u);
    EXPECT_TRUE(detail.body.starts_with(test.status == 200 ? R"({"status":"ready")" : R"({"status":"not_ready")"));
    // 30 s plus 1 ns or plus 0.5 s still prints 30, so only the status shows that the limit was
    // passed.
    EXPECT_NE(detail.body.find(R"("configAgeSecs":30,)"), std::string::npos) << detail.body;
    if (test.stream) {
      // The upstream's own source is what the edge reports.
      EXPECT_NE(detail.body.find(R"("streamConnected":true,"configSource":"bootstrap")"), std::string::npos);
      EXPECT_EQ(metric_line(edge.get("/metrics").body, "kestrune_edge_config_source{source=\"bootstrap\"}"),
                "kestrune_edge_config_source{source=\"bootstrap\"} 1");
    }
  }
}

// With no maximum, a file 3650 days old is ready; its age is 3650 × 86 400 = 315 360 000 s.
TEST(HealthRoutes, WithoutAMaximumTheAgeNeverMatters) {
  EdgeUnderTest edge({.ready_max_age_secs = 0});
  edge.state().signals.status->set_snapshot_loaded(ConfigSource::local, start_time - 24h * 3650);
  const Answer answer = edge.get("/health/ready");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_NE(answer.body.find(R"("configAgeSecs":315360000})"), std::string::npos) << answer.body;
}

// Three events are accepted into the capacity-8 queue and one assignment row is pushed. The
// dropped counters are set directly, one to the largest 64-bit value. Taking two events and
// popping the row then shows that depth and counters are read afresh at each request.
TEST(HealthRoutes, DetailAndMetricsReadTheQueuesAndCountersAtEachRequest) {
  EdgeUnderTest edge;
  for (int index = 0; index < 3; ++index) {
    state::QueuedEvaluationEvent event;
    event.feature_key = "alpha";
    ASSERT_EQ(edge.state().backend.evaluation_events->try_send(std::move(event)), runtime::SendResult::accepted);
  }
  state::push_assignment_row(*edge.state().stores.assignment_queue, {"user-1", "f1", "env-1", std::nullopt, true});
  edge.state().counters.evaluation_events_dropped = 7;
  edge.state().counters.assignments_dropped = 18'446'744'073'709'551'615ull;

  EXPECT_NE(edge.get("/health/detail")
                .body.find(R"("queues":{"evaluationEvents":{"depth":3,"dropped":7},)"
                           R"("assignments":{"depth":1,"dropped":18446744073709551615}})"),
            std::string::npos);
  std::string metrics = edge.get("/metrics").body;
  EXPECT_EQ(metric_line(metrics, "kestrune_edge_evaluation_events_dropped_total "),
            "kestrune_edge_evaluation_events_dropped_total 7");
  EXPECT_EQ(metric_line(metrics, "kestrune_edge_assignments_dropped_total "),
            "kestrune_edge_assignments_dropped_total 18446744073709551615");

  edge.state().counters.evaluation_events_dropped = 8;
  // Takes up to two events through the receiver that `build_app_state` returned, leaving one event
  // in the queue.
  std::vector<state::WeighedEvent> taken;
  (void)edge.built.evaluation_receiver.queue().take(taken, 2, UINT64_MAX);
  (void)state::pop_assignment_row(*edge.state().stores.assignment_queue);
  EXPECT_NE(edge.get("/health/detail")
                .body.find(R"("queues":{"evaluationEvents":{"depth":1,"dropped":8},)"
                           R"("assignments":{"depth":0,"dropped":18446744073709551615}})"),
            std::string::npos);
  EXPECT_EQ(metric_line(edge.get("/metrics").body, "kestrune_edge_evaluation_events_dropped_total "),
            "kestrune_edge_evaluation_events_dropped_total 8");
}

// The children count is the number of entries in the children map, which is changed under its
// mutex. Each `registration.send` publishes a registered flag and a reason. The relay object and
// the children gauge, which is the last metric, reflect both changes at the next request.
TEST(HealthRoutes, RelayObjectAndChildrenMetric) {
  EdgeUnderTest edge({.relay = true});
  state::RelayState& relay = *edge.state().backend.relay;
  {
    std::lock_guard lock(relay.children->mutex);
    relay.children->entries[1].client_id = "child-1";
    relay.children->entries[2].client_id = "child-2";
  }
  // Registered, with an empty reason, so `reason` is left out of the object.
  relay.registration.send({true, ""});
  auto detail = edge.get("/health/detail").body;
  EXPECT_TRUE(detail.ends_with(
      R"("relay":{"children":2,"enabled":true,"listen":"127.0.0.1:50061","registered":true,"servesHttp":false},)"
      R"("version":"2.0.1"})"))
      << detail;
  auto metrics = edge.get("/metrics").body;
  EXPECT_TRUE(
      metrics.ends_with("# HELP kestrune_edge_relay_children Child edges with an open stream to this relay\n"
                        "# TYPE kestrune_edge_relay_children gauge\n"
                        "kestrune_edge_relay_children 2\n"))
      << metrics;

  // Once the reason has text it appears, JSON-escaped, and `registered` turns false.
  relay.registration.send({false, "relay \"quota\" reached"});
  {
    std::lock_guard lock(relay.children->mutex);
    relay.children->entries.erase(1);
  }
  detail = edge.get("/health/detail").body;
  EXPECT_TRUE(detail.ends_with(R"("relay":{"children":1,"enabled":true,"listen":"127.0.0.1:50061",)"
                               R"("reason":"relay \"quota\" reached","registered":false,"servesHttp":false},)"
                               R"("version":"2.0.1"})"))
      << detail;
  EXPECT_EQ(metric_line(edge.get("/metrics").body, "kestrune_edge_relay_children "), "kestrune_edge_relay_children 1");
}

// Only GET with an exact, case-sensitive path is routed. Other methods, trailing slashes and extra
// segments get 404 with no headers and an empty body.
TEST(HealthRoutes, OnlyGetIsRoutedAndPathsAreExact) {
  EdgeUnderTest edge;
  for (const auto& [method, target] :
       std::vector<std::pair<http::verb, std::string>>{{http::verb::options, "/health"},
                                                       {http::verb::post, "/health/ready"},
                                                       {http::verb::head, "/metrics"},
                                                       {http::verb::get, "/health/"},
                                                       {http::verb::get, "/Health"},
                                                       {http::verb::get, "/metrics/"},
                                                       {http::verb::get, "/health/detail/x"}}) {
    const Answer answer = run(*edge.application, method, target);
    EXPECT_EQ(answer.status, 404u) << target;
    EXPECT_TRUE(answer.headers.empty()) << target;
    EXPECT_EQ(answer.body, "") << target;
  }
  // A query string does not change the route.
  EXPECT_EQ(edge.get("/health/live?probe=1").status, 200u);
}

// The page is served at "/docs/" and "/docs/index.html", with or without a query. Each file is
// served with a content type matching its extension and a body equal to the embedded asset. The
// page names the initializer script, and the script names the document path, which ties the three
// routes together.
TEST(ApiPageRoutes, ThePageItsFilesAndTheDocument) {
  EdgeUnderTest edge;
  // An empty name looks up the page itself.
  const std::string page(find_api_page_asset("")->body);
  struct Case {
    const char* target;
    const char* content_type;
    std::string_view body;
  };
  for (const Case& test : {
           Case{"/docs/", "text/html; charset=utf-8", page},
           Case{"/docs/index.html", "text/html; charset=utf-8", page},
           Case{"/docs/?url=elsewhere", "text/html; charset=utf-8", page},
           Case{"/docs/swagger-ui.css", "text/css; charset=utf-8", find_api_page_asset("swagger-ui.css")->body},
           Case{"/docs/swagger-ui-bundle.js", "text/javascript; charset=utf-8",
                find_api_page_asset("swagger-ui-bundle.js")->body},
           Case{"/docs/swagger-initializer.js", "text/javascript; charset=utf-8",
                find_api_page_asset("swagger-initializer.js")->body},
           Case{"/docs/favicon-32x32.png", "image/png", find_api_page_asset("favicon-32x32.png")->body},
           Case{"/docs/LICENSE", "text/plain; charset=utf-8", find_api_page_asset("LICENSE")->body},
       }) {
    SCOPED_TRACE(test.target);
    const Answer answer = edge.get(test.target);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.headers, (std::vector<std::pair<std::string, std::string>>{{"content-type", test.content_type}}));
    // Comparing with `==` inside EXPECT_TRUE keeps a mismatch from printing the whole asset.
    EXPECT_TRUE(answer.body == test.body);
    EXPECT_FALSE(answer.body.empty());
  }
  EXPECT_NE(page.find("swagger-initializer.js"), std::string::npos);
  EXPECT_NE(edge.get("/docs/swagger-initializer.js").body.find("/api-doc/openapi.json"), std::string::npos);

  const Answer document = edge.get("/api-doc/openapi.json");
  EXPECT_EQ(document.status, 200u);
  EXPECT_EQ(document.headers, (std::vector<std::pair<std::string, std::string>>{{"content-type", "application/json"}}));
  EXPECT_EQ(document.body, openapi_document_text(build_openapi_document()));
}

// Only exact names are served. "/docs" without a slash, unknown files, dot segments,
// subdirectories and trailing slashes all get a bare 404, and every method other than GET is
// refused.
TEST(ApiPageRoutes, AnythingElseUnderDocsIsNotFound) {
  EdgeUnderTest edge;
  for (const char* target :
       {"/docs", "/docs/missing.js", "/docs/index.htm", "/docs/index.html/", "/docs/../metrics",
        "/docs/dist/index.html", "/docs/openapi.json", "/api-doc/openapi.json/", "/api-doc/", "/api-doc"}) {
    const Answer answer = edge.get(target);
    EXPECT_EQ(answer.status, 404u) << target;
    EXPECT_TRUE(answer.headers.empty()) << target;
    EXPECT_EQ(answer.body, "") << target;
  }
  for (http::verb method : {http::verb::post, http::verb::head, http::verb::options}) {
    EXPECT_EQ(run(*edge.application, method, "/docs/").status, 404u);
    EXPECT_EQ(run(*edge.application, method, "/api-doc/openapi.json").status, 404u);
  }
}

// When the document text is null, the route still serves the text of the built document.
TEST(ApiPageRoutes, WithoutADocumentTextTheDocumentIsStillServed) {
  http_server::Router router;
  register_api_page_routes(router, nullptr);
  http_server::RoutedApplication application(std::move(router));
  const Answer document = run(application, http::verb::get, "/api-doc/openapi.json");
  EXPECT_EQ(document.status, 200u);
  EXPECT_EQ(document.body, openapi_document_text(build_openapi_document()));
}

}  // namespace
}  // namespace quennet::handlers
