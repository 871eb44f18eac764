// The update stream against the in-process fake backend, with time that only the tests move.

#include "grpc_client/stream.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "captured_log.hpp"
#include "edge_process.hpp"
#include "evaluation_test_support.hpp"
#include "runtime/spawn.hpp"
#include "runtime/time_source.hpp"
#include "snapshot_file/snapshot_codec.hpp"
#include "state/relay_state.hpp"

namespace quennet::grpc_client {
namespace {

using namespace std::chrono_literals;
using corvel::FeatureUpdateAction;
using handlers::testing::edge_client_id;
using handlers::testing::edge_client_secret;
using handlers::testing::EvaluationTestState;
using handlers::testing::make_flag;
using quennet::testing::RefusingLoopbackPort;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Request body sent with every evaluation below, naming the single targeting key the flags are
// evaluated for.
constexpr std::string_view context = R"({"context":{"targetingKey":"user-1"}})";

// Polls `condition` every millisecond against the real steady clock, not the manual time source,
// and gives up after 20s. Test time never moves here, so a condition that needs test time to pass
// must be paired with advance.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Every update carries the same message id. The feature key is copied from the feature only when
// one is given, so removal and the markers set or leave the key themselves.
corvel::FeatureUpdate update_of(FeatureUpdateAction action, std::optional<corvel::FeatureFull> feature = std::nullopt) {
  corvel::FeatureUpdate update;
  update.message_id = "backend-message";
  update.action = static_cast<std::int32_t>(action);
  if (feature) update.feature_key = feature->key;
  update.feature = std::move(feature);
  return update;
}

corvel::FeatureUpdate item(corvel::FeatureFull feature) {
  return update_of(FeatureUpdateAction::SNAPSHOT_ITEM, std::move(feature));
}
corvel::FeatureUpdate upsert(corvel::FeatureFull feature, std::int64_t server_time = 0) {
  auto update = update_of(FeatureUpdateAction::UPSERT, std::move(feature));
  update.server_time_unix_ms = server_time;
  return update;
}
corvel::FeatureUpdate removal(std::string key, std::int64_t server_time = 0) {
  auto update = update_of(FeatureUpdateAction::DELETE);
  update.feature_key = std::move(key);
  update.server_time_unix_ms = server_time;
  return update;
}
corvel::FeatureUpdate completion(std::int64_t server_time = 0) {
  auto update = update_of(FeatureUpdateAction::SNAPSHOT_COMPLETE);
  update.server_time_unix_ms = server_time;
  return update;
}
corvel::FeatureUpdate error_marker(std::string text) {
  auto update = update_of(FeatureUpdateAction::ERROR_MARKER);
  update.error = std::move(text);
  return update;
}

// What a relay child would receive: action and key of each published update.
std::vector<std::string> drain(state::UpdateBroadcast::Receiver& receiver) {
  std::vector<std::string> seen;
  while (auto received = receiver.try_receive()) {
    // An entry without an update stands for updates the receiver fell behind on. It is shown as
    // "lagged N", where N is the missed count.
    if (!received->update) {
      seen.push_back("lagged " + std::to_string(received->missed));
      continue;
    }
    const corvel::FeatureUpdate& update = *received->update;
    // Any action other than UPSERT or DELETE prints as OTHER. Each variant whose control is "on"
    // appends its value, so an upsert of flag-a with value "red" reads UPSERT flag-a="red".
    std::string text = update.action == static_cast<std::int32_t>(FeatureUpdateAction::UPSERT)   ? "UPSERT "
                       : update.action == static_cast<std::int32_t>(FeatureUpdateAction::DELETE) ? "DELETE "
                                                                                                 : "OTHER ";
    text += update.feature_key;
    if (update.feature) {
      for (const auto& variant : update.feature->variants) {
        if (variant.control == "on") text += "=" + variant.value;
      }
    }
    seen.push_back(std::move(text));
  }
  return seen;
}

class UpdateStreamTest : public ::testing::Test {
 protected:
  UpdateStreamTest() { log_target->set_level(spdlog::level::debug); }

  ~UpdateStreamTest() override {
    // The task has to end before anything else goes, because it runs on the executor of the edge
    // held below.
    task.abort();
    EXPECT_TRUE(eventually([&] { return task.is_finished(); }));
    // The stream's companions (heartbeat, node reports) are aborted as the task ends and end on
    // their own strands a moment later: the runtime must not stop before, or their sleeps would
    // keep what they hold alive.
    EXPECT_TRUE(eventually([&] { return time->sleeper_count() == 0; }));
    log_target->set_level(spdlog::level::info);
  }

  // Builds the edge; `relay` turns relay mode on.
  void make_edge(bool relay = false, bool serve_http = true) {
    // Starts from the shared evaluation config and points the local snapshot at `snapshot_dir`. It
    // makes the fake backend answer GetClientInfo for the test client, so team resolution
    // succeeds, and aims the stream settings at that backend. Tests that want an unreachable
    // backend overwrite settings.backend_grpc afterwards.
    config::EdgeConfig config = handlers::testing::evaluation_test_config();
    config.relay.enabled = relay;
    config.relay.serve_http = serve_http;
    config.snapshot.dir = snapshot_dir;
    edge.emplace(config, serve_http);
    edge->backend.get_client_info.answer(handlers::testing::client_info(edge_client_id));
    settings.backend_grpc = edge->backend.address();
  }

  // The local snapshot directory of the next edge made; empty: none.
  std::string snapshot_dir;

  // Builds a default edge only when the test has not made one, so tests that store flags or change
  // the edge first must call make_edge before start.
  void start() {
    if (!edge) make_edge();
    task =
        runtime::spawn_abortable(edge->runtime.executor(), run_update_stream(edge->state, settings), "update stream");
  }

  // The stream of the index-th pass, once its subscription has arrived.
  std::shared_ptr<testing::FakeStreamSession> stream(std::size_t index = 0) {
    // Waits for the index-th stream call, then for its first request, the subscription, then for
    // the edge's connected flag. The index counts stream calls across reconnects: 0 is the first
    // pass, 1 the pass after the first reconnect.
    auto session = edge->backend.wait_for_stream(index);
    EXPECT_NE(session, nullptr);
    if (session) {
      EXPECT_TRUE(session->wait_for_requests(1));
    }
    EXPECT_TRUE(eventually([&] { return edge->state->signals.stream_connected.load(); }));
    return session;
  }

  // Pushes updates and waits until the edge has handled them (an error marker it logs closes them).
  void push_and_settle(testing::FakeStreamSession& session, std::vector<corvel::FeatureUpdate> updates) {
    // Each call takes a new probe number, so the awaited log line can only come from this batch's
    // own marker. Because updates are handled in order, seeing that line means every update before
    // it has been applied.
    const std::string probe = "probe " + std::to_string(++probes_);
    updates.push_back(error_marker(probe));
    for (auto& update : updates) ASSERT_TRUE(session.push(std::move(update)));
    ASSERT_TRUE(wait_for_line("warning|Received backend stream error marker: " + probe));
  }

  // Counts whole log lines of the form level|message that equal `line`, and waits until there are
  // at least `times` of them. Earlier matches count too, so a repeated wait must pass a higher
  // count.
  bool wait_for_line(const std::string& line, std::size_t times = 1) {
    return eventually([&] { return count_lines(line) >= times; });
  }
  std::size_t count_lines(const std::string& line) const {
    auto lines = log.lines();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }
  std::vector<std::string> lines_with(std::string_view part) const {
    std::vector<std::string> found;
    for (auto& line : log.lines()) {
      if (line.find(part) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  // Waits until `sleepers` tasks are asleep on the manual time source before moving it, so the
  // step is not spent before the code it should wake has started waiting.
  void advance(std::chrono::steady_clock::duration step, std::size_t sleepers = 1) {
    ASSERT_TRUE(time->wait_for_sleepers(sleepers, 20s));
    time->advance(step);
  }

  // Moves time by `step` until `done` holds. For the reconnect wait after a stream: the sleeps of the
  // aborted companions leave the time source a moment after the wait has begun, so a single
  // advance might wake only them.
  void advance_until(std::chrono::steady_clock::duration step, const std::function<bool()>& done) {
    // Runs at most 20 rounds. Each round waits for a sleeper, moves time by `step`, then gives
    // `done` up to 500ms of real time before the next round.
    for (int round = 0; round < 20 && !done(); ++round) {
      ASSERT_TRUE(time->wait_for_sleepers(1, 20s));
      time->advance(step);
      const auto until = std::chrono::steady_clock::now() + 500ms;
      while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(done());
  }
  // Moves test time in 1s steps until the backend has seen `stream_calls` stream calls in total.
  void reconnect(std::size_t stream_calls) {
    advance_until(1s, [&] { return edge->backend.stream_calls() >= stream_calls; });
  }

  handlers::testing::Answer flag(std::string key) {
    return edge->post_as(edge_client_id, edge_client_secret, "/ofrep/v1/evaluate/flags/" + key, std::string(context));
  }
  std::string flag_value(std::string key) {
    // A non-200 answer comes back as its status, such as "404". Otherwise it returns the text from
    // just after "value": up to the next comma, quotes included, so a body containing
    // "value":"red", yields "red" with its quotes.
    auto answer = flag(std::move(key));
    if (answer.status != 200) return std::to_string(answer.status);
    auto value = answer.body.find("\"value\":");
    return answer.body.substr(value + 8, answer.body.find(',', value) - value - 8);
  }
  bool stored(std::string_view key) const { return edge->state->stores.feature_cache->get_entry(key).has_value(); }

  // The constructor turns on debug level for this logger and the destructor sets it back to info,
  // so the debug lines the tests look for are captured.
  std::shared_ptr<spdlog::logger> log_target = logging::get("quennet::grpc_client::stream");
  handlers::testing::CapturedLog log{"quennet::grpc_client::stream"};
  std::optional<EvaluationTestState> edge;
  // After the edge: its sleepers hold timers of the edge's runtime and must go first.
  std::shared_ptr<runtime::ManualTimeSource> time = std::make_shared<runtime::ManualTimeSource>(
      runtime::SteadyTime(1h), runtime::WallTime(std::chrono::seconds(1'800'000'000)));
  // The manual time source starts at wall time 1'800'000'000 s. That is why the first sync reads
  // 1'800'000'000'000 ms and a heartbeat 30s later 1'800'000'030'000. These default settings give
  // the stream that time source and the 1s first retry the log lines below expect.
  UpdateStreamSettings settings{{}, {}, 1, 30, time};
  runtime::AbortHandle task;
  // Numbers the probe markers of push_and_settle. It is never reset, so probe texts stay unique
  // within a test.
  int probes_ = 0;
};

TEST_F(UpdateStreamTest, FollowsTheBackendFromItsSnapshotThroughLiveChanges) {
  start();
  auto session = stream();
  ASSERT_NE(session, nullptr);
  // The session's first request is the subscription: the test client's credentials, no feature
  // keys and role 0, which the edge logs as subscribing to all team features.
  auto subscription = std::get<corvel::SubscribeRequest>(session->received().front().payload);
  EXPECT_EQ(subscription.client_id, edge_client_id);
  EXPECT_EQ(subscription.client_secret, edge_client_secret);
  EXPECT_EQ(subscription.node_id, "test-node");
  EXPECT_EQ(subscription.role, 0);
  EXPECT_TRUE(subscription.feature_keys.empty());
  EXPECT_TRUE(subscription.environment_id.empty());
  EXPECT_EQ(edge->backend.get_client_info.calls(), 1u);
  EXPECT_EQ(edge->state->stores.team_binding->team(), "team-a");
  EXPECT_THAT(log.lines(), Contains("info|Connected to backend gRPC " + edge->backend.address()));
  EXPECT_THAT(log.lines(), Contains("info|Subscribing to all team features (full snapshot)"));
  EXPECT_TRUE(wait_for_line("info|Stream connection established, receiving updates"));

  ASSERT_TRUE(session->push(item(make_flag("id-a", "flag-a"))));
  ASSERT_TRUE(session->push(item(make_flag("id-b", "flag-b", "team-a", "\"green\""))));
  // The completion's server time, 1'799'999'999'000, becomes last_server_time_ms.
  // last_sync_unix_ms takes the manual wall clock instead: 1'800'000'000'000.
  ASSERT_TRUE(session->push(completion(1'799'999'999'000)));
  ASSERT_TRUE(eventually([&] { return edge->state->signals.team_switch->stream_snapshot_done.load(); }));
  EXPECT_THAT(log.lines(), Contains("info|Snapshot complete: removed 0 cached feature(s) missing from it"));
  EXPECT_EQ(edge->state->signals.last_server_time_ms.load(), 1'799'999'999'000);
  EXPECT_EQ(edge->state->signals.last_sync_unix_ms.load(), 1'800'000'000'000);
  EXPECT_TRUE(edge->state->signals.store_changed.marked());
  EXPECT_TRUE(edge->state->signals.store_changed.take_request());
  EXPECT_EQ(edge->state->signals.status->copy().config_source, state::ConfigSource::stream);

  auto bulk = edge->post_as(edge_client_id, edge_client_secret, "/ofrep/v1/evaluate/flags", std::string(context));
  EXPECT_EQ(bulk.status, 200u);
  EXPECT_THAT(bulk.body, HasSubstr(R"({"key":"flag-a","value":"blue")"));
  EXPECT_THAT(bulk.body, HasSubstr(R"({"key":"flag-b","value":"green")"));
  EXPECT_EQ(bulk.header("kestrune-config-source"), "stream");
  EXPECT_EQ(edge->request(boost::beast::http::verb::get, "/health/ready").status, 200u);
  EXPECT_THAT(edge->request(boost::beast::http::verb::get, "/metrics").body,
              HasSubstr("kestrune_edge_upstream_connected 1"));
  EXPECT_EQ(edge->backend.get_feature_by_key.calls(), 0u) << "every flag came with the stream";

  ASSERT_TRUE(session->push(upsert(make_flag("id-a", "flag-a", "team-a", "\"red\""), 1'800'000'000'500)));
  EXPECT_TRUE(eventually([&] { return flag_value("flag-a") == "\"red\""; }));
  EXPECT_EQ(edge->state->signals.last_server_time_ms.load(), 1'800'000'000'500);
  // The removal carries 1'800'000'000'100, which is older than the upsert's 1'800'000'000'500, so
  // last_server_time_ms keeps the larger value.
  ASSERT_TRUE(session->push(removal("flag-b", 1'800'000'000'100)));
  EXPECT_TRUE(eventually([&] { return flag_value("flag-b") == "404"; }));
  EXPECT_EQ(edge->state->signals.last_server_time_ms.load(), 1'800'000'000'500) << "the backend time only rises";

  // An upsert of another team is not the edge's business.
  push_and_settle(*session, {upsert(make_flag("id-z", "flag-z", "team-b"))});
  EXPECT_THAT(log.lines(), Contains("debug|Ignoring update for feature 'flag-z' owned by another team"));
  EXPECT_FALSE(stored("flag-z"));

  // Ending the stream from the backend clears the connected flag, records when the stream was lost
  // and schedules a retry after the 1s initial delay. reconnect(2) then moves time until the
  // second stream call arrives.
  session->finish();
  ASSERT_TRUE(wait_for_line("warning|Stream connection closed, will retry in 1s"));
  EXPECT_FALSE(edge->state->signals.stream_connected.load());
  EXPECT_TRUE(edge->state->signals.status->copy().stream_lost_at.has_value());
  EXPECT_THAT(edge->request(boost::beast::http::verb::get, "/metrics").body,
              HasSubstr("kestrune_edge_upstream_connected 0"));
  // The flags stay served while the stream is away, and it comes back after the delay.
  EXPECT_EQ(flag_value("flag-a"), "\"red\"");
  reconnect(2);
  auto again = stream(1);
  ASSERT_NE(again, nullptr);
}

TEST_F(UpdateStreamTest, SnapshotCompletionRemovesTheTeamFlagsItDidNotName) {
  make_edge();
  edge->store(make_flag("id-x", "flag-x"));
  edge->store(make_flag("id-y", "flag-y"));
  edge->store(make_flag("id-z", "flag-z", "team-b"));
  start();
  auto session = stream();
  ASSERT_NE(session, nullptr);
  // Of the cached team-a flags, an item names flag-x but not flag-y, so completion removes exactly
  // one. flag-z and the item flag-q belong to team-b: the first is left in place and the second is
  // ignored.
  push_and_settle(*session, {item(make_flag("id-x", "flag-x", "team-a", "\"new\"")),
                             item(make_flag("id-q", "flag-q", "team-b")), completion()});
  EXPECT_THAT(log.lines(), Contains("info|Snapshot complete: removed 1 cached feature(s) missing from it"));
  EXPECT_THAT(log.lines(), Contains("debug|Ignoring update for feature 'flag-q' owned by another team"));
  EXPECT_EQ(flag_value("flag-x"), "\"new\"");
  EXPECT_FALSE(stored("flag-y"));
  EXPECT_TRUE(stored("flag-z")) << "flags of other teams are not the snapshot's business";
  EXPECT_FALSE(stored("flag-q"));

  // A second completion on the same stream changes nothing.
  push_and_settle(*session, {item(make_flag("id-w", "flag-w")), completion()});
  EXPECT_THAT(log.lines(), Contains("debug|Ignoring snapshot-complete marker: no snapshot in progress"));
  EXPECT_TRUE(stored("flag-w")) << "after the completion an item is a plain upsert";
  EXPECT_TRUE(stored("flag-x"));
}

TEST_F(UpdateStreamTest, ALaggedMarkerKeepsTheStoreAndResyncsOnTheNextStream) {
  make_edge();
  edge->store(make_flag("id-x", "flag-x"));
  edge->store(make_flag("id-y", "flag-y"));
  start();
  auto session = stream();
  ASSERT_NE(session, nullptr);
  // An empty error marker logs nothing, and "Lagged" with a capital is a plain error marker. Only
  // the lowercase text lagged forces a reconnect, as the next pushes show.
  push_and_settle(*session, {error_marker(""), error_marker("Lagged")});
  EXPECT_THAT(lines_with("error marker"), ElementsAre("warning|Received backend stream error marker: Lagged",
                                                      "warning|Received backend stream error marker: probe 1"));
  ASSERT_TRUE(session->push(item(make_flag("id-x", "flag-x"))));
  ASSERT_TRUE(session->push(error_marker("lagged")));
  ASSERT_TRUE(wait_for_line("warning|Received lagged marker from backend stream; forcing reconnect"));
  ASSERT_TRUE(wait_for_line("warning|Stream connection closed, will retry in 1s"));
  // The item for flag-x came before the lagged marker, but the snapshot never completed, so
  // nothing was removed and flag-y stays.
  EXPECT_TRUE(stored("flag-x"));
  EXPECT_TRUE(stored("flag-y")) << "a snapshot cut short removes nothing";
  EXPECT_FALSE(edge->state->signals.team_switch->stream_snapshot_done.load());

  // The stream call of the next pass is refused: the resync warning repeats until a stream opens.
  edge->backend.refuse_streams(rpc::CallStatus{rpc::StatusCode::unavailable, "busy", {}, {}});
  // The refused pass logs the resync warning once. The second warning comes with the third stream
  // call, which opens. After that resync no further warning appears, so exactly two remain at the
  // end.
  reconnect(2);
  ASSERT_TRUE(wait_for_line("warning|Lagged marker: keeping cache and resyncing"));
  ASSERT_TRUE(wait_for_line(
      "error|Failed to open streaming call: status: Unavailable, message: \"busy\", details: [], metadata: {}"));
  edge->backend.refuse_streams(std::nullopt);
  reconnect(3);
  ASSERT_TRUE(wait_for_line("warning|Lagged marker: keeping cache and resyncing", 2));
  auto resync = stream(2);
  ASSERT_NE(resync, nullptr);
  // This completed snapshot names only flag-x, so flag-y is removed now.
  push_and_settle(*resync, {item(make_flag("id-x", "flag-x")), completion()});
  EXPECT_FALSE(stored("flag-y"));
  EXPECT_EQ(count_lines("warning|Lagged marker: keeping cache and resyncing"), 2u);
}

TEST_F(UpdateStreamTest, TheEndOfALiveStreamWritesTheLocalSnapshot) {
  // A per-process directory under the system temp dir, removed before and after so that an earlier
  // run cannot leave a file behind.
  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() / ("quennet-stream-snapshot-" + std::to_string(::getpid()));
  std::filesystem::remove_all(directory);
  snapshot_dir = directory.string();
  make_edge();
  start();
  auto session = stream();
  ASSERT_NE(session, nullptr);
  push_and_settle(*session, {item(make_flag("id-x", "flag-x")), completion()});
  // snapshot_path is set because snapshot_dir was. Nothing writes the file while the stream is
  // live, so its presence after finish shows that the stream's end wrote it.
  const std::filesystem::path path = *edge->state->stores.snapshot_path;
  EXPECT_FALSE(std::filesystem::exists(path)) << "no periodic writer runs here";
  session->finish();
  ASSERT_TRUE(wait_for_line("warning|Stream connection closed, will retry in 1s"));
  std::ifstream file(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The file is a signed envelope whose payload is itself an encoded snapshot. Both decodes must
  // succeed, and the payload holds only the one streamed flag.
  auto envelope = snapshot_file::decode_signed_edge_snapshot(bytes);
  ASSERT_TRUE(envelope.has_value());
  auto document = snapshot_file::decode_edge_snapshot(envelope->payload);
  ASSERT_TRUE(document.has_value());
  ASSERT_EQ(document->features.size(), 1u);
  EXPECT_EQ(document->features[0].key, "flag-x");
  std::filesystem::remove_all(directory);
}

// Once the process is stopping, the end of the stream is part of the stop (the backend may stop
// with the edge, or the task is stopped itself): nothing is logged as an error, nothing is retried,
// and the task ends.
TEST_F(UpdateStreamTest, AStreamThatEndsDuringAStopIsNeitherAnErrorNorRetried) {
  enum class End { backend_stops, backend_ends, task_stopped };
  struct Case {
    const char* name;
    End end;
  };
  const std::vector<Case> cases = {
      {"the backend cancels its calls", End::backend_stops},
      {"the backend ends the stream", End::backend_ends},
      {"the task is stopped", End::task_stopped},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // The last case's task holds a strand of its edge's runtime: it goes before that edge.
    task = runtime::AbortHandle();
    make_edge();
    start();
    auto session = stream();
    ASSERT_NE(session, nullptr);
    push_and_settle(*session, {item(make_flag("id-x", "flag-x")), completion()});
    // Only lines logged from here on are checked for error or retry wording.
    const std::size_t lines_before = log.lines().size();
    if (test.end == End::task_stopped) {
      task.abort();
    } else {
      // With stop_requested set, both an error status and a clean end from the backend are treated
      // as part of the stop.
      edge->state->signals.stop_requested.store(true);
      session->finish(test.end == End::backend_stops
                          ? rpc::CallStatus{rpc::StatusCode::unavailable, "Cancelling all calls", {}, {}}
                          : rpc::CallStatus{rpc::StatusCode::ok, {}, {}, {}});
    }
    ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
    auto lines = log.lines();
    for (std::size_t index = lines_before; index < lines.size(); ++index) {
      EXPECT_EQ(lines[index].find("error|"), std::string::npos) << lines[index];
      EXPECT_EQ(lines[index].find("retry"), std::string::npos) << lines[index];
    }
    // A single stream call in total shows that no reconnect was attempted.
    EXPECT_EQ(edge->backend.stream_calls(), 1u);
    EXPECT_TRUE(eventually([&] { return time->sleeper_count() == 0; }));
  }
}

TEST_F(UpdateStreamTest, ReconnectDelaysDoubleUpToTheMaximumWhileTheBackendIsUnreachable) {
  make_edge();
  const RefusingLoopbackPort refusing;
  settings.backend_grpc = "http://127.0.0.1:" + std::to_string(refusing.port());
  settings.max_delay_secs = 4;
  start();
  // Delays double from the 1s initial delay and stop at max_delay_secs, 4, giving 1, 2, 4, 4.
  const std::vector<int> delays{1, 2, 4, 4};
  for (std::size_t i = 0; i < delays.size(); ++i) {
    ASSERT_TRUE(eventually([&] { return lines_with("Retrying connection in").size() > i; }));
    EXPECT_EQ(lines_with("Retrying connection in")[i],
              "warning|Retrying connection in " + std::to_string(delays[i]) + "s");
    // Not a moment before the delay is over.
    advance(std::chrono::seconds(delays[i]) - 1ms);
    ASSERT_TRUE(time->wait_for_sleepers(1, 20s));
    // With all but 1ms of the delay gone, the loop is asleep again and has made no new attempt.
    // The final millisecond starts attempt i + 2.
    EXPECT_EQ(lines_with("Failed to connect").size(), i + 1);
    time->advance(1ms);
  }
  auto failures = lines_with("Failed to connect");
  ASSERT_GE(failures.size(), 4u);
  EXPECT_THAT(failures.front(),
              HasSubstr("error|Failed to connect to backend gRPC " + settings.backend_grpc + ": transport error"));
  EXPECT_FALSE(edge->state->signals.stream_connected.load());
  // Having never connected, the edge status still equals a default EdgeStatus.
  EXPECT_EQ(edge->state->signals.status->copy(), state::EdgeStatus{});
}

TEST_F(UpdateStreamTest, AZeroInitialDelayNeverSpinsAndAttemptsStayApart) {
  make_edge();
  const RefusingLoopbackPort refusing;
  settings.backend_grpc = "http://127.0.0.1:" + std::to_string(refusing.port());
  settings.initial_delay_secs = 0;
  start();
  ASSERT_TRUE(wait_for_line("warning|Retrying connection in 0s"));
  // The next attempt waits for time to move.
  ASSERT_TRUE(time->wait_for_sleepers(1, 20s));
  // With a zero delay the attempts are still kept apart: 99ms is not enough for a second attempt,
  // but the 100th millisecond is.
  time->advance(99ms);
  ASSERT_TRUE(time->wait_for_sleepers(1, 20s));
  EXPECT_EQ(lines_with("Failed to connect").size(), 1u);
  time->advance(1ms);
  ASSERT_TRUE(wait_for_line("warning|Retrying connection in 0s", 2)) << "the delay stays 0";
  advance(100ms);
  ASSERT_TRUE(wait_for_line("warning|Retrying connection in 0s", 3));
}

// The spacing runs from the end of an attempt: a stream that lived a while does not shorten the gap
// before the next one opens.
TEST_F(UpdateStreamTest, AZeroInitialDelayOpensTheNextStreamNoSoonerThanTheSpacingAfterTheLastEnded) {
  settings.initial_delay_secs = 0;
  start();
  auto first = stream();
  ASSERT_NE(first, nullptr);
  // The first stream stays open for 80ms of test time before the backend ends it. The spacing is
  // then counted from that end, not from when the stream opened.
  time->advance(80ms);
  const runtime::SteadyTime ended = time->steady_now();
  first->finish();
  ASSERT_TRUE(wait_for_line("warning|Stream connection closed, will retry in 0s"));
  advance_until(20ms, [&] { return edge->backend.stream_calls() >= 2; });
  EXPECT_GE(time->steady_now() - ended, min_reconnect_spacing);
}

TEST_F(UpdateStreamTest, TeamResolutionFailuresAreRetriedAfterTheInitialDelay) {
  make_edge();
  edge->backend.get_client_info.fail(rpc::CallStatus{rpc::StatusCode::unavailable, "backend down", {}, {}});
  start();
  ASSERT_TRUE(wait_for_line("error|Failed to resolve the configured client's team: code=Unavailable msg=backend down"));
  auto empty_team = handlers::testing::client_info(edge_client_id, "");
  // An answer with an empty team is a failure too, and it is retried after the same 1s.
  edge->backend.get_client_info.answer(empty_team);
  advance(1s);
  ASSERT_TRUE(wait_for_line("error|GetClientInfo returned no team for the configured client"));
  // Each connect restarts the series: again one second, not two.
  edge->backend.get_client_info.answer(handlers::testing::client_info(edge_client_id));
  advance(1s);
  auto session = stream();
  ASSERT_NE(session, nullptr);
  // There are three GetClientInfo calls (failed, empty, good) but a single stream call. No
  // "Retrying" line appears: the connect failures in the tests above log one, and these team
  // failures do not.
  EXPECT_EQ(edge->backend.get_client_info.calls(), 3u);
  EXPECT_EQ(edge->backend.stream_calls(), 1u) << "no subscription without a team";
  EXPECT_EQ(lines_with("Retrying").size(), 0u);
}

TEST_F(UpdateStreamTest, ARefusedStreamCallIsRetriedWithoutMarkingTheStreamLost) {
  make_edge();
  start();
  auto session = stream();
  ASSERT_NE(session, nullptr);
  push_and_settle(*session, {item(make_flag("id-a", "flag-a")), completion()});
  // Only stream calls are refused. The closed-stream line is logged once, and the refused reopen
  // leaves stream_lost_at at the time of the first loss.
  edge->backend.refuse_streams(rpc::CallStatus{rpc::StatusCode::permission_denied, "no streams for you", {}, {}});
  session->finish();
  ASSERT_TRUE(wait_for_line("warning|Stream connection closed, will retry in 1s"));
  const auto lost_at = edge->state->signals.status->copy().stream_lost_at;
  ASSERT_TRUE(lost_at);
  reconnect(2);
  ASSERT_TRUE(wait_for_line(
      "error|Failed to open streaming call: status: PermissionDenied, message: \"no streams for you\", details: [], "
      "metadata: {}"));
  EXPECT_FALSE(edge->state->signals.stream_connected.load());
  EXPECT_EQ(edge->state->signals.status->copy().stream_lost_at, lost_at);
  EXPECT_EQ(count_lines("warning|Stream connection closed, will retry in 1s"), 1u);
  edge->backend.refuse_streams(std::nullopt);
  reconnect(3);
  auto again = stream(2);
  ASSERT_NE(again, nullptr);
}

TEST_F(UpdateStreamTest, ARegisteredRelayServesItsOldFlagsUntilTheSnapshotIsComplete) {
  make_edge(/*relay=*/true);
  edge->store(make_flag("id-x", "flag-x", "team-a", "\"old\""));
  edge->store(make_flag("id-z", "flag-z", "team-a", "\"gone\""));
  // Registering the relay before start makes the subscription use role 1 and makes the edge hold
  // snapshot items until completion.
  edge->state->backend.relay->registration.send(state::RelayRegistration{true, ""});
  auto children = edge->state->backend.relay->updates.subscribe();
  start();
  auto session = stream();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(std::get<corvel::SubscribeRequest>(session->received().front().payload).role, 1);

  // Held items change neither the cache nor what relay children receive: flag-x still answers
  // "old" and flag-y is absent.
  push_and_settle(*session,
                  {item(make_flag("id-x", "flag-x", "team-a", "\"new\"")), item(make_flag("id-y", "flag-y"))});
  EXPECT_EQ(flag_value("flag-x"), "\"old\"");
  EXPECT_FALSE(stored("flag-y"));
  EXPECT_TRUE(stored("flag-z"));
  EXPECT_THAT(drain(children), ElementsAre());

  push_and_settle(*session, {completion()});
  EXPECT_EQ(flag_value("flag-x"), "\"new\"");
  EXPECT_EQ(flag_value("flag-y"), "\"blue\"");
  EXPECT_FALSE(stored("flag-z"));
  // At completion the missing flag-z is deleted first, then the held items are applied, and
  // children see them in that order.
  EXPECT_THAT(drain(children), ElementsAre("DELETE flag-z", "UPSERT flag-x=\"new\"", "UPSERT flag-y=\"blue\""));

  // A relay status replaces the registration and asks for a snapshot write.
  auto registration = edge->state->backend.relay->registration.subscribe();
  auto status = update_of(FeatureUpdateAction::RELAY_STATUS);
  // registered=false with reason 'revoked' replaces the registration, and its subscriber sees that
  // as a change.
  status.relay_status = corvel::RelayStatus{false, "revoked"};
  push_and_settle(*session, {status});
  EXPECT_THAT(log.lines(), Contains("info|Relay status from backend: registered=false reason='revoked'"));
  EXPECT_TRUE(registration.has_changed());
  EXPECT_EQ(edge->state->backend.relay->registration.borrow(), (state::RelayRegistration{false, "revoked"}));
}

TEST_F(UpdateStreamTest, LiveUpdatesDuringAHeldSnapshotAreNotUndoneByItsItems) {
  make_edge(/*relay=*/true);
  edge->state->backend.relay->registration.send(state::RelayRegistration{true, ""});
  auto children = edge->state->backend.relay->updates.subscribe();
  start();
  auto session = stream();
  ASSERT_NE(session, nullptr);
  // The live upserts and the removal take effect at once while items are held, so flag-x reads v2
  // and flag-n reads live before completion.
  push_and_settle(*session, {item(make_flag("id-x", "flag-x", "team-a", "\"v1\"")),
                             item(make_flag("id-y", "flag-y", "team-a", "\"v1\"")),
                             upsert(make_flag("id-x", "flag-x", "team-a", "\"v2\"")),
                             upsert(make_flag("id-n", "flag-n", "team-a", "\"live\"")), removal("flag-y")});
  EXPECT_EQ(flag_value("flag-x"), "\"v2\"");
  EXPECT_EQ(flag_value("flag-n"), "\"live\"");
  push_and_settle(*session, {completion()});
  EXPECT_THAT(log.lines(), Contains("info|Snapshot complete: removed 0 cached feature(s) missing from it"));
  EXPECT_EQ(flag_value("flag-x"), "\"v2\"") << "the held item is older than the live upsert";
  EXPECT_EQ(flag_value("flag-n"), "\"live\"") << "a key upserted during the snapshot counts as named";
  EXPECT_FALSE(stored("flag-y")) << "the held item must not bring back a deleted key";
  // Children receive only the two live upserts. The held items add nothing at completion, and the
  // removal of the never-stored flag-y is not published.
  EXPECT_THAT(drain(children), ElementsAre("UPSERT flag-x=\"v2\"", "UPSERT flag-n=\"live\""));
}

TEST_F(UpdateStreamTest, AFlagRenamedByAnUpsertStopsAnsweringUnderItsOldKey) {
  make_edge(/*relay=*/true);
  start();
  auto session = stream();
  ASSERT_NE(session, nullptr);
  push_and_settle(*session, {item(make_flag("id-1", "old-name")), completion()});
  EXPECT_EQ(flag_value("old-name"), "\"blue\"");
  auto children = edge->state->backend.relay->updates.subscribe();
  // The same id, id-1, arrives under a new key. The old key is deleted from the store and from
  // children before the new key is upserted.
  push_and_settle(*session, {upsert(make_flag("id-1", "new-name", "team-a", "\"renamed\""))});
  EXPECT_EQ(flag_value("new-name"), "\"renamed\"");
  EXPECT_FALSE(stored("old-name"));
  EXPECT_EQ(flag_value("old-name"), "404");
  EXPECT_THAT(drain(children), ElementsAre("DELETE old-name", "UPSERT new-name=\"renamed\""));
}

// The heartbeat the session received at `index`; a failure names what came there instead, where
// std::get would abort the whole test program.
std::optional<corvel::Heartbeat> heartbeat_at(const testing::FakeStreamSession& session, std::size_t index) {
  const auto received = session.received();
  if (index >= received.size()) {
    ADD_FAILURE() << "only " << received.size() << " requests received, none at " << index;
    return std::nullopt;
  }
  if (const auto* heartbeat = std::get_if<corvel::Heartbeat>(&received[index].payload)) return *heartbeat;
  ADD_FAILURE() << "request " << index << " is not a heartbeat (alternative " << received[index].payload.index() << ")";
  return std::nullopt;
}

TEST_F(UpdateStreamTest, HeartbeatsReportTheServedConfigurationEveryThirtySeconds) {
  start();
  auto session = stream();
  ASSERT_NE(session, nullptr);
  // Nothing is sent at 29s. The 30th second brings the heartbeat, stamped 30s after the starting
  // wall time.
  advance(29s);
  ASSERT_TRUE(time->wait_for_sleepers(1, 20s));
  EXPECT_EQ(session->received().size(), 1u);
  time->advance(1s);
  ASSERT_TRUE(session->wait_for_requests(2));
  auto heartbeat = heartbeat_at(*session, 1);
  ASSERT_TRUE(heartbeat);
  const corvel::Heartbeat& first = *heartbeat;
  EXPECT_EQ(first.ts_unix_ms, 1'800'000'030'000);
  // Before any snapshot completes, config_age_ms is -1 and config_source is "none".
  EXPECT_EQ(first.config_age_ms, -1);
  EXPECT_EQ(first.config_source, "none");
  EXPECT_EQ(first.edge_version, "2.0.1");
  EXPECT_FALSE(first.pure_relay);

  // The backend reports the age of what it serves; the edge's age adds the time since.
  auto complete = completion();
  complete.config_age_ms = 4000;
  push_and_settle(*session, {complete});
  // The completion reports an age of 4000ms. After 1500ms more of wall time, the heartbeat reports
  // 4000 + 1500 = 5500.
  edge->time->set_wall(edge->time->wall_now() + 1500ms);
  advance(30s);
  ASSERT_TRUE(session->wait_for_requests(3));
  heartbeat = heartbeat_at(*session, 2);
  ASSERT_TRUE(heartbeat);
  const corvel::Heartbeat& second = *heartbeat;
  EXPECT_EQ(second.config_source, "stream");
  EXPECT_EQ(second.config_age_ms, 5500);
}

// Counts the NodeReport requests among everything the session received and, when asked, collects
// the number of children in each one.
std::size_t report_count(const testing::FakeStreamSession& session, std::vector<std::size_t>* sizes = nullptr) {
  std::size_t count = 0;
  for (const auto& request : session.received()) {
    if (auto* report = std::get_if<corvel::NodeReport>(&request.payload)) {
      ++count;
      if (sizes) sizes->push_back(report->children.size());
    }
  }
  return count;
}

TEST_F(UpdateStreamTest, NodeReportsGoUpInPartsAndTheirCursorSurvivesAReconnect) {
  make_edge(/*relay=*/true, /*serve_http=*/false);
  std::vector<state::ChildRegistration> registrations;
  start();
  auto session = stream();
  ASSERT_NE(session, nullptr);

  // No children: nothing is reported.
  advance(60s, 2);
  ASSERT_TRUE(session->wait_for_requests(2));  // the heartbeat
  auto heartbeat = heartbeat_at(*session, 1);
  ASSERT_TRUE(heartbeat);
  EXPECT_TRUE(heartbeat->pure_relay);
  ASSERT_TRUE(time->wait_for_sleepers(2, 20s));
  EXPECT_EQ(report_count(*session), 0u);

  // 25'000 children at 10'000 per part give a cycle of 10'000, 10'000 and 5'000, each part sent
  // 15s after the one before.
  for (int i = 0; i < 25'000; ++i) {
    state::ChildEntry entry;
    entry.client_id = "child-" + std::to_string(i);
    registrations.push_back(*state::insert_child_entry(edge->state->backend.relay->children, entry, 50'000));
  }
  // advance(60s, 2) waits for two sleepers, the heartbeat and the report sender, before moving
  // time.
  advance(60s, 2);
  ASSERT_TRUE(eventually([&] { return report_count(*session) == 1; }));
  advance(15s, 2);
  ASSERT_TRUE(eventually([&] { return report_count(*session) == 2; }));
  advance(15s, 2);
  ASSERT_TRUE(eventually([&] { return report_count(*session) == 3; }));
  // The next cycle starts 60s after the last part: nothing has been sent at 59s, and a fourth
  // report arrives at 60s.
  advance(59s, 2);
  ASSERT_TRUE(time->wait_for_sleepers(2, 20s));
  EXPECT_EQ(report_count(*session), 3u);
  advance(1s, 2);
  ASSERT_TRUE(eventually([&] { return report_count(*session) == 4; }));
  std::vector<std::size_t> sizes;
  report_count(*session, &sizes);
  EXPECT_THAT(sizes, ElementsAre(10'000, 10'000, 5'000, 10'000));
  // Announced after the parts that have a successor: the first two of the first cycle and the first of the next.
  EXPECT_EQ(lines_with("Sent a node report part").size(), 3u);
  EXPECT_THAT(log.lines(), Contains("debug|Sent a node report part of 10000 children; the next follows in 15s"));
  const auto first_received = session->received();
  corvel::NodeReport first_of_cycle;
  for (const auto& request : first_received)
    if (auto* report = std::get_if<corvel::NodeReport>(&request.payload)) first_of_cycle = *report;
  EXPECT_EQ(first_of_cycle.children.front().client_id, "child-0");

  // The stream ends after the first part of the cycle; the next stream's sender goes on from there.
  session->finish();
  ASSERT_TRUE(wait_for_line("warning|Stream connection closed, will retry in 1s"));
  reconnect(2);
  auto again = stream(1);
  ASSERT_NE(again, nullptr);
  advance(60s, 2);
  ASSERT_TRUE(eventually([&] { return report_count(*again) == 1; }));
  // The heartbeat due at the same time may arrive after the report.
  const auto received = again->received();
  const corvel::NodeReport* continued = nullptr;
  for (const auto& request : received)
    if (auto* report = std::get_if<corvel::NodeReport>(&request.payload)) continued = report;
  ASSERT_NE(continued, nullptr);
  // The cycle's first part covered child-0 to child-9999, so the sender on the new stream resumes
  // at child-10000 instead of starting over.
  EXPECT_EQ(continued->children.front().client_id, "child-10000");
}

TEST_F(UpdateStreamTest, SyncMarkersCountOnlyWhileTheStreamIsLive) {
  start();
  auto session = stream();
  ASSERT_NE(session, nullptr);
  auto marker = update_of(FeatureUpdateAction::SYNC_MARKER);
  marker.server_time_unix_ms = 1'800'000'000'000;
  marker.config_age_ms = 4000;
  marker.config_source = "local";
  push_and_settle(*session, {marker});
  // A sync marker that arrives before the stream's snapshot has completed is ignored.
  EXPECT_EQ(edge->state->signals.last_server_time_ms.load(), 0) << "nothing is served from this stream yet";
  push_and_settle(*session, {completion(5), marker});
  // After completion(5) the same marker counts. Its server time replaces 5, and its config source,
  // local, becomes the effective source, which the evaluation header also reports.
  EXPECT_EQ(edge->state->signals.last_server_time_ms.load(), 1'800'000'000'000);
  EXPECT_EQ(edge->state->signals.status->effective_config_source(), state::ConfigSource::local);
  EXPECT_EQ(edge->post_as(edge_client_id, edge_client_secret, "/ofrep/v1/evaluate/flags", std::string(context))
                .header("kestrune-config-source"),
            "local");
}

// Updates that arrive while the task is busy are read ahead and applied as one batch: the task
// waits on the team-switch lock for its first update while the rest come in behind it.
class BatchedUpdateStreamTest : public UpdateStreamTest {
 protected:
  // Holding the team-switch lock keeps the task waiting on its first update. Once the fake session
  // has sent everything, including the optional ending, the lock is released and the task finds
  // the rest already read.
  void push_together(testing::FakeStreamSession& session, std::vector<corvel::FeatureUpdate> updates,
                     std::optional<rpc::CallStatus> ending = std::nullopt) {
    auto held = edge->state->signals.team_switch->lock.try_lock();
    ASSERT_TRUE(held);
    for (auto& update : updates) ASSERT_TRUE(session.push(std::move(update)));
    if (ending) session.finish(*ending);
    ASSERT_TRUE(eventually([&] { return session.unsent() == 0; }));
    held->unlock();
  }
};

TEST_F(BatchedUpdateStreamTest, MarkersInsideABatchActInTheirPlace) {
  make_edge(/*relay=*/true);
  start();
  auto session = stream();
  ASSERT_NE(session, nullptr);
  auto children = edge->state->backend.relay->updates.subscribe();
  push_together(*session,
                {upsert(make_flag("id-a", "flag-a", "team-a", "\"v1\"")), upsert(make_flag("id-b", "flag-b")),
                 error_marker("in between"), upsert(make_flag("id-a", "flag-a", "team-a", "\"v2\"")), removal("flag-b"),
                 error_marker("lagged"), upsert(make_flag("id-c", "flag-c")), completion()});
  // The lagged marker ends the stream in the middle of the batch, so the upsert of flag-c and the
  // completion after it are never applied.
  ASSERT_TRUE(wait_for_line("warning|Stream connection closed, will retry in 1s"));
  // Updates before the lagged marker reach children in their original order, and the error marker
  // between them does not interrupt them.
  EXPECT_THAT(drain(children),
              ElementsAre("UPSERT flag-a=\"v1\"", "UPSERT flag-b=\"blue\"", "UPSERT flag-a=\"v2\"", "DELETE flag-b"));
  EXPECT_THAT(lines_with("marker"),
              ElementsAre("warning|Received backend stream error marker: in between",
                          "warning|Received lagged marker from backend stream; forcing reconnect"));
  EXPECT_EQ(flag_value("flag-a"), "\"v2\"");
  EXPECT_FALSE(stored("flag-b"));
  EXPECT_FALSE(stored("flag-c")) << "what follows a lagged marker is dropped with the stream";
  EXPECT_FALSE(edge->state->signals.team_switch->stream_snapshot_done.load());
  reconnect(2);
  ASSERT_TRUE(wait_for_line("warning|Lagged marker: keeping cache and resyncing"));
}

TEST_F(BatchedUpdateStreamTest, AStreamThatEndsBehindABatchAppliesItAllFirst) {
  make_edge();
  edge->store(make_flag("id-x", "flag-x"));
  start();
  auto session = stream();
  ASSERT_NE(session, nullptr);
  std::vector<corvel::FeatureUpdate> snapshot;
  for (int i = 0; i < 300; ++i)
    snapshot.push_back(item(make_flag("id-" + std::to_string(i), "flag-" + std::to_string(i))));
  snapshot.push_back(completion(1'799'999'999'000));
  snapshot.push_back(upsert(make_flag("id-0", "flag-0", "team-a", "\"live\""), 1'800'000'000'000));
  // The stream ends with an error status right behind 300 items, a completion and a live upsert.
  // All of them are applied before the close is handled.
  push_together(*session, std::move(snapshot), rpc::CallStatus{rpc::StatusCode::unavailable, "restarting", {}, {}});
  ASSERT_TRUE(wait_for_line("warning|Stream connection closed, will retry in 1s"));
  EXPECT_TRUE(edge->state->signals.team_switch->stream_snapshot_done.load());
  // flag-x was cached but none of the 300 items named it, hence one removal and 300 team features.
  EXPECT_THAT(log.lines(), Contains("info|Snapshot complete: removed 1 cached feature(s) missing from it"));
  EXPECT_EQ(state::count_team_features(*edge->state), 300u);
  EXPECT_EQ(flag_value("flag-0"), "\"live\"");
  EXPECT_EQ(flag_value("flag-299"), "\"blue\"");
  // The last server time comes from the trailing upsert, which is later than the completion's.
  EXPECT_EQ(edge->state->signals.last_server_time_ms.load(), 1'800'000'000'000);
  auto errors = lines_with("Stream error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("error|Stream error: status: Unavailable, message: \"restarting\""));
}

TEST(DurationTextTest, PrintsTheLargestUnitThatKeepsAWholePart) {
  // Picks the largest unit in which the value is at least one whole unit and adds a decimal part
  // only when needed: 12500ms prints as 12.5s, 250ms stays 250ms, and zero prints as 0s.
  EXPECT_EQ(duration_text(0s), "0s");
  EXPECT_EQ(duration_text(2s), "2s");
  EXPECT_EQ(duration_text(12500ms), "12.5s");
  EXPECT_EQ(duration_text(250ms), "250ms");
  EXPECT_EQ(duration_text(1500us), "1.5ms");
  EXPECT_EQ(duration_text(7ns), "7ns");
}

}  // namespace
}  // namespace quennet::grpc_client
