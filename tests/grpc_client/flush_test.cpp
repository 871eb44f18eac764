#include "grpc_client/flush.hpp"
#include "grpc_client/evaluation_flush.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend_test_state.hpp"
#include "evaluation_queue_test_support.hpp"
#include "proto/codec.hpp"
#include "captured_log.hpp"
#include "turn_taking_producers.hpp"
#include "runtime/spawn.hpp"
#include "runtime/time_source.hpp"
#include "state/assignments.hpp"

namespace quennet::grpc_client {
namespace {

using namespace std::chrono_literals;
using quennet::testing::eventually;
using quennet::testing::Gate;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

constexpr std::string_view flush_target = "quennet::grpc_client::flush";

state::QueuedEvaluationEvent event(std::string key, std::uint8_t origin = 0) {
  state::QueuedEvaluationEvent queued;
  queued.feature_key = std::move(key);
  queued.environment_id = "env-1";
  queued.context.targeting_key = "user-1";
  queued.context.environment_id = "env-1";
  queued.user_context = "user-1";
  queued.evaluated_at = state::WallTime(std::chrono::milliseconds(1'700'000'000'123));
  queued.evaluation_result = true;
  queued.origin = origin;
  return queued;
}

state::AssignmentRow row(std::string user, std::string feature, std::string environment = "env-1",
                         std::optional<std::string> variant = std::string("on")) {
  return state::AssignmentRow{std::move(user), std::move(feature), std::move(environment), std::move(variant), true};
}

std::vector<std::string> keys_of(const corvel::PushEvaluationEventsRequest& request) {
  std::vector<std::string> keys;
  for (const auto& sent : request.events) keys.push_back(sent.feature_key);
  return keys;
}

std::vector<std::string> users_of(const std::vector<corvel::UserFlagAssignment>& rows) {
  std::vector<std::string> users;
  for (const auto& sent : rows) users.push_back(sent.user_id);
  return users;
}

rpc::CallStatus status(rpc::StatusCode code, std::string message = "refused") {
  return rpc::CallStatus{code, std::move(message), {}, {}};
}

// An AppState on the fake backend whose queues the test fills and whose loops run on manual time.
class FlushFixture {
 public:
  // With `real_time`, the state and the loops run on the system's clocks instead of the manual time.
  explicit FlushFixture(config::EdgeConfig config = configured(), bool real_time = false) {
    state::AppStateOptions options;
    options.open_backend_client = [this](const config::EdgeConfig&) {
      return state::BackendClientOpening{backend.connect(), {}};
    };
    options.blocking_executor = runtime.blocking_executor();
    if (real_time) {
      options.time = runtime::system_time_source();
    } else {
      options.time = time;
    }
    auto built = state::build_app_state(config, "test-node", std::move(options));
    EXPECT_FALSE(built.error);
    state = std::move(built.state);
    receiver = std::move(built.evaluation_receiver);
  }
  ~FlushFixture() {
    close_flush_queues(*state);
    for (auto* loop : {&evaluation_loop, &assignment_loop}) {
      if (loop->valid()) {
        EXPECT_EQ(loop->wait_for(20s), std::future_status::ready);
      }
    }
  }

  static config::EdgeConfig configured() {
    config::EdgeConfig config = quennet::testing::backend_test_config();
    config.retry.max_attempts = 0;
    config.flush.evaluation_event_queue_capacity = 10;
    config.flush.evaluation_flush_batch_size = 2;
    config.flush.evaluation_flush_secs = 30;
    config.flush.assignment_flush_secs = 10;
    config.flush.assignment_flush_batch_size = 1000;
    return config;
  }

  // The loops take the state's time source.
  FlushOptions options() { return FlushOptions{nullptr, shutdown_budget}; }

  void start_evaluation() {
    evaluation_loop = boost::asio::co_spawn(
        runtime.executor(), run_evaluation_flush_loop(state, std::move(receiver), options()), boost::asio::use_future);
  }
  void start_assignments() {
    assignment_loop =
        boost::asio::co_spawn(runtime.executor(), run_assignment_flush_loop(state, options()), boost::asio::use_future);
  }
  std::chrono::nanoseconds shutdown_budget = 3s;

  void queue(state::QueuedEvaluationEvent queued) {
    ASSERT_EQ(state->backend.evaluation_events->try_send(std::move(queued)), runtime::SendResult::accepted);
  }
  void queue_events(int count, int first = 0) {
    for (int i = first; i < first + count; ++i) {
      // Appended rather than put in front: g++ warns of a false memcpy overlap on the latter.
      std::string key = "e";
      key += std::to_string(i);
      queue(event(key));
    }
  }

  // Moves time once the loop sleeps (with its one pending sleep).
  void advance_when_asleep(std::chrono::steady_clock::duration step) {
    ASSERT_TRUE(time->wait_for_sleepers(1, 20s));
    time->advance(step);
  }

  std::vector<corvel::PushEvaluationEventsRequest> event_requests() const {
    std::vector<corvel::PushEvaluationEventsRequest> requests;
    for (auto& request : backend.push_evaluation_events.requests()) requests.push_back(request.message);
    return requests;
  }
  std::vector<std::vector<corvel::UserFlagAssignment>> assignment_calls() const {
    std::vector<std::vector<corvel::UserFlagAssignment>> calls;
    for (auto& request : backend.push_user_assignments.requests()) calls.push_back(request.message);
    return calls;
  }

  bool loop_ends(std::future<void>& loop) { return loop.wait_for(20s) == std::future_status::ready; }

  quennet::testing::FakeBackend backend;
  // One worker: the manual time source wakes a sleeper by posting to the sleeper's executor, and
  // that wake-up must not run while the sleeper is still starting its wait on another thread.
  runtime::MainRuntime runtime{1, 1};
  std::shared_ptr<runtime::ManualTimeSource> time = std::make_shared<runtime::ManualTimeSource>();
  std::shared_ptr<state::AppState> state;
  state::EvaluationEventReceiver receiver;
  std::future<void> evaluation_loop;
  std::future<void> assignment_loop;
};

bool has_line(const handlers::testing::CapturedLog& log, const std::string& line) {
  auto lines = log.lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Lets the backend's waiting handlers go before the backend is torn down (declared after it).
struct OpenAtEnd {
  Gate& gate;
  ~OpenAtEnd() { gate.open(); }
};

// ---------------------------------------------------------------------------------------------
// The event mapping

TEST(BackendEvent, CarriesTheEventTheCredentialsAndTheContextAsTexts) {
  state::QueuedEvaluationEvent queued = event("flag-a", 0);
  queued.context.targeting_key = "";
  queued.context.attributes =
      boost::json::parse(R"({"b":true,"n":2.5,"i":-7,"s":"plain \"text\"","z":null,"a":[1,"x"],"o":{"y":1,"x":[]}})")
          .as_object();
  queued.variant = "blue";
  queued.variant_value = boost::json::parse(R"({"k":[1,2.0]})");
  queued.prior_assignment = true;

  const corvel::FeatureEvaluationEvent sent = to_backend_event(queued, "client-1", "secret-1");
  EXPECT_EQ(sent.feature_key, "flag-a");
  EXPECT_EQ(sent.environment_id, "env-1");
  EXPECT_EQ(sent.client_id, "client-1");
  EXPECT_EQ(sent.client_secret, "secret-1");
  EXPECT_TRUE(sent.evaluation_result);
  EXPECT_TRUE(sent.prior_assignment);
  EXPECT_EQ(sent.user_context, "user-1");
  EXPECT_EQ(sent.evaluated_at_unix_ms, 1'700'000'000'123);
  EXPECT_EQ(sent.variant, "blue");
  EXPECT_EQ(sent.variant_value, R"({"k":[1,2.0]})");
  EXPECT_EQ(sent.source, 1);
  ASSERT_FALSE(sent.evaluation_context.empty());
  // First, and present although the targeting key is empty.
  EXPECT_EQ(sent.evaluation_context.front(), (corvel::Context{"bucketingKey", ""}));
  std::vector<corvel::Context> attributes(sent.evaluation_context.begin() + 1, sent.evaluation_context.end());
  EXPECT_THAT(attributes, ::testing::UnorderedElementsAre(
                              corvel::Context{"b", "true"}, corvel::Context{"n", "2.5"}, corvel::Context{"i", "-7"},
                              corvel::Context{"s", "plain \"text\""}, corvel::Context{"z", "null"},
                              corvel::Context{"a", "[1,\"x\"]"}, corvel::Context{"o", R"({"x":[],"y":1})"}));
}

TEST(BackendEvent, SourceAndTimeEdges) {
  struct Case {
    std::uint8_t origin;
    state::WallTime evaluated_at;
    std::int32_t source;
    std::int64_t unix_ms;
  };
  const std::vector<Case> cases = {
      {0, state::WallTime(std::chrono::milliseconds(1500)), 1, 1500},
      {1, state::WallTime(std::chrono::milliseconds(0)), 2, 0},
      {7, state::WallTime(-std::chrono::milliseconds(1)), 2, 0},
      {0, state::WallTime(-std::chrono::hours(24 * 365)), 1, 0},
  };
  for (const auto& c : cases) {
    state::QueuedEvaluationEvent queued = event("f", c.origin);
    queued.evaluated_at = c.evaluated_at;
    queued.user_context.reset();
    const auto sent = to_backend_event(queued, "id", "secret");
    EXPECT_EQ(sent.source, c.source) << int(c.origin);
    EXPECT_EQ(sent.evaluated_at_unix_ms, c.unix_ms) << int(c.origin);
    EXPECT_EQ(sent.user_context, "");
    EXPECT_EQ(sent.variant, "");
    EXPECT_EQ(sent.variant_value, "");
  }
}

// The flush writes requests straight from the queued events: the bytes must be those of the
// codec writing the backend form of each event.
TEST(BackendEvent, RequestsAreWrittenAsTheCodecWritesTheBackendForm) {
  std::vector<state::QueuedEvaluationEvent> events;
  events.push_back(state::QueuedEvaluationEvent{});
  events.push_back(event("flag-a", 0));
  state::QueuedEvaluationEvent rich = event("flag-\u00e9", 1);
  rich.context.targeting_key = std::string(200, 't');
  rich.context.attributes =
      boost::json::parse(R"({"b":false,"n":2.5,"i":-7,"u":18446744073709551615,"s":"","z":null,"a":[1,"x"],)"
                         R"("o":{"y":1,"x":[]},"":"empty name","t":true})")
          .as_object();
  rich.context.attributes["long"] = std::string(300, 'v');
  // A name and a text of 123 bytes together still have one-byte lengths; of 124, no longer.
  rich.context.attributes["k123"] = std::string(119, 'w');
  rich.context.attributes["k124"] = std::string(120, 'w');
  rich.variant = "blue";
  rich.variant_value = boost::json::parse(R"({"k":[1,2.0]})");
  rich.prior_assignment = true;
  rich.evaluation_result = false;
  rich.evaluated_at = state::WallTime(-std::chrono::milliseconds(5));
  events.push_back(rich);
  state::QueuedEvaluationEvent empty_variant = event("flag-b", 0);
  empty_variant.variant = "";
  empty_variant.variant_value = boost::json::value("");
  empty_variant.user_context.reset();
  events.push_back(empty_variant);

  struct Credentials {
    std::string id;
    std::string secret;
  };
  for (const auto& credentials :
       {Credentials{"client-1", "secret-1"}, Credentials{"", ""}, Credentials{std::string(130, 'c'), "s"}}) {
    std::vector<state::WeighedEvent> queued;
    corvel::PushEvaluationEventsRequest expected;
    for (const auto& one : events) {
      queued.push_back(state::WeighedEvent{state::EncodedEvaluationEvent(state::view_of(one)), 0});
      expected.events.push_back(to_backend_event(one, credentials.id, credentials.secret));
    }
    std::string expected_bytes;
    corvel::encode(expected, expected_bytes);
    EXPECT_EQ(
        encode_evaluation_events_request(queued, state::encoded_event_credentials(credentials.id, credentials.secret)),
        expected_bytes)
        << credentials.id;
  }
  EXPECT_EQ(encode_evaluation_events_request({}, state::encoded_event_credentials("id", "secret")), "");
}

// ---------------------------------------------------------------------------------------------
// The evaluation loop

TEST(EvaluationFlushLoop, TimedFlushSendsEverythingWithTheCredentialsAndReports) {
  handlers::testing::CapturedLog log{flush_target};
  FlushFixture edge;
  edge.backend.push_evaluation_events.answer(corvel::PushEvaluationEventsResponse{"m", 1});
  edge.start_evaluation();
  edge.queue(event("e0"));
  // The endpoints counted two refusals meanwhile.
  edge.state->counters.evaluation_events_dropped += 2;
  edge.advance_when_asleep(30s);
  ASSERT_TRUE(eventually([&] { return edge.backend.push_evaluation_events.calls() == 1; }));
  auto requests = edge.event_requests();
  ASSERT_EQ(requests[0].events.size(), 1u);
  EXPECT_EQ(requests[0].events[0].client_id, quennet::testing::backend_test_config().client_id);
  EXPECT_EQ(requests[0].events[0].client_secret, "edge-secret");
  ASSERT_TRUE(eventually([&] {
    return has_line(log,
                    "info|Successfully pushed 1 evaluation events in 1 batch(es) (1 processed) in the last "
                    "30000 ms: 0 ms pushing (0 ms building requests), 0 buffered");
  }));
  EXPECT_TRUE(
      has_line(log, "warning|Dropped 2 evaluation events due to full queue (capacity=10, 2 dropped since start)"));

  // Nothing new: neither the drop WARN nor the summary repeats.
  const auto lines_before = log.lines().size();
  edge.advance_when_asleep(30s);
  edge.state->counters.evaluation_events_dropped += 1;
  edge.advance_when_asleep(30s);
  ASSERT_TRUE(eventually([&] {
    return has_line(log, "warning|Dropped 1 evaluation events due to full queue (capacity=10, 3 dropped since start)");
  }));
  EXPECT_EQ(log.lines().size(), lines_before + 1);
  EXPECT_EQ(edge.backend.push_evaluation_events.calls(), 1u);
}

TEST(EvaluationFlushLoop, EarlyFlushesSendWholeRequestsAndLeaveTheRest) {
  FlushFixture edge;
  edge.queue_events(5);
  edge.start_evaluation();
  ASSERT_TRUE(eventually([&] { return edge.backend.push_evaluation_events.calls() == 2; }));
  edge.advance_when_asleep(30s);
  ASSERT_TRUE(eventually([&] { return edge.backend.push_evaluation_events.calls() == 3; }));
  auto requests = edge.event_requests();
  EXPECT_THAT(keys_of(requests[0]), ElementsAre("e0", "e1"));
  EXPECT_THAT(keys_of(requests[1]), ElementsAre("e2", "e3"));
  EXPECT_THAT(keys_of(requests[2]), ElementsAre("e4"));
}

TEST(EvaluationFlushLoop, WhenTheDeadlineAndAFullRequestAreReadyTogetherTheDeadlineWins) {
  Gate gate;  // outlives the backend, whose handler may still be leaving it
  FlushFixture edge;
  edge.backend.push_evaluation_events.answer_with([&](const auto&) {
    gate.wait();
    return rpc::CallResult<corvel::PushEvaluationEventsResponse>(rpc::Response<corvel::PushEvaluationEventsResponse>{});
  });
  edge.start_evaluation();
  edge.queue_events(2);
  ASSERT_TRUE(eventually([&] { return edge.backend.push_evaluation_events.calls() == 1; }));
  // While the early flush is in flight, a full request and a remainder gather and the period ends.
  edge.queue_events(3, 2);
  edge.time->advance(30s);
  gate.open();
  // A timed flush sends everything, the remainder included, without any further time.
  ASSERT_TRUE(eventually([&] { return edge.backend.push_evaluation_events.calls() == 3; }));
  auto requests = edge.event_requests();
  EXPECT_THAT(keys_of(requests[1]), ElementsAre("e2", "e3"));
  EXPECT_THAT(keys_of(requests[2]), ElementsAre("e4"));
}

TEST(EvaluationFlushLoop, AfterAFailedPushOnlyTimedFlushesRunAndTheEventsStay) {
  handlers::testing::CapturedLog log{flush_target};
  FlushFixture edge;
  edge.backend.push_evaluation_events.fail(status(rpc::StatusCode::unavailable, "down"));
  edge.queue_events(2);
  edge.start_evaluation();
  ASSERT_TRUE(eventually([&] { return edge.backend.push_evaluation_events.calls() == 1; }));
  ASSERT_TRUE(eventually([&] { return has_line(log, "warning|Will retry on next flush cycle (30s)"); }));
  EXPECT_TRUE(has_line(log,
                       "error|Failed to push evaluation events after retries: status: Unavailable, message: "
                       "\"down\", details: [], metadata: {}"));
  // A full request's worth more does not start an early flush while the last one failed.
  edge.queue_events(2, 2);
  edge.backend.push_evaluation_events.answer(corvel::PushEvaluationEventsResponse{});
  edge.advance_when_asleep(30s);
  ASSERT_TRUE(eventually([&] { return edge.backend.push_evaluation_events.calls() == 3; }));
  auto requests = edge.event_requests();
  EXPECT_THAT(keys_of(requests[1]), ElementsAre("e0", "e1"));
  EXPECT_THAT(keys_of(requests[2]), ElementsAre("e2", "e3"));
  EXPECT_EQ(edge.state->counters.evaluation_events_dropped.load(), 0u);
}

TEST(EvaluationFlushLoop, APeriodOfManyYearsIsAwaitedNotWrappedIntoThePast) {
  auto config = FlushFixture::configured();
  config.flush.evaluation_flush_secs = 1'000'000'000'000'000;
  FlushFixture edge(config);
  edge.start_evaluation();
  edge.queue_events(1);
  ASSERT_TRUE(edge.time->wait_for_sleepers(1, 20s));
  EXPECT_EQ(edge.backend.push_evaluation_events.calls(), 0u);
  close_flush_queues(*edge.state);
  ASSERT_TRUE(edge.loop_ends(edge.evaluation_loop));
  EXPECT_EQ(edge.backend.push_evaluation_events.calls(), 1u);
}

// The second of three requests fails: the first counts, the buffer holds the failed request's events,
// the untried ones and what stayed, in that order, trimmed from the oldest end to the capacity.
TEST(EvaluationFlush, RequeuesInOrderAndTrimsTheOldestToTheCapacity) {
  handlers::testing::CapturedLog log{flush_target};
  struct Case {
    std::size_t buffered;
    std::vector<std::string> kept;
    std::uint64_t dropped;
  };
  const std::vector<Case> cases = {
      {5, {"e2", "e3", "e4"}, 0},
      {14, {"e9", "e10", "e11", "e12", "e13"}, 7},
  };
  for (const auto& c : cases) {
    auto config = FlushFixture::configured();
    config.flush.evaluation_event_queue_capacity = 5;
    FlushFixture edge(config);
    int call = 0;
    edge.backend.push_evaluation_events.answer_with([&](const auto&) {
      if (++call == 2) return rpc::CallResult<corvel::PushEvaluationEventsResponse>(status(rpc::StatusCode::internal));
      return rpc::CallResult<corvel::PushEvaluationEventsResponse>(
          rpc::Response<corvel::PushEvaluationEventsResponse>{corvel::PushEvaluationEventsResponse{"m", 2}, {}});
    });
    std::vector<state::WeighedEvent> buffer;
    for (std::size_t i = 0; i < c.buffered; ++i) {
      std::string key = "e";  // appended: g++ warns of a false overlapping copy on "e" + text
      key += std::to_string(i);
      state::EncodedEvaluationEvent queued(state::view_of(event(key)));
      const auto bytes = state::estimated_event_bytes(queued);
      buffer.push_back({std::move(queued), bytes});
    }
    // Whole requests only: with 5 buffered the fifth event stays behind the untried request.
    const bool push_all = c.buffered != 5;
    EvaluationFlushOutcome result =
        boost::asio::co_spawn(edge.runtime.executor(),
                              flush_evaluation_events(buffer, edge.state, push_all, *edge.time),
                              boost::asio::use_future)
            .get();
    EXPECT_TRUE(result.failed);
    EXPECT_EQ(result.pushed, 2u);
    EXPECT_EQ(result.processed, 2u);
    EXPECT_EQ(result.batches, 1u);
    EXPECT_EQ(result.dropped, c.dropped);
    std::vector<std::string> kept;
    for (const auto& entry : buffer)
      kept.push_back(corvel::decode<corvel::FeatureEvaluationEvent>(entry.item.head())->feature_key);
    EXPECT_EQ(kept, c.kept) << c.buffered;
    EXPECT_EQ(edge.backend.push_evaluation_events.calls(), 2u);
  }
  EXPECT_TRUE(has_line(log, "warning|Dropped 7 evaluation events while requeueing (buffer limit=5)"));
}

// Producers on several threads take turns, each send following the one before it on another
// thread; the first push fails, so its events are requeued in front of those that came meanwhile.
// What reaches the backend, request after request, is the order of the sends.
TEST(EvaluationFlushLoop, EventsReachTheBackendInTheOrderTheyWereQueuedAlsoAfterARequeue) {
  auto config = FlushFixture::configured();
  config.flush.evaluation_event_queue_capacity = 100;
  config.flush.evaluation_flush_batch_size = 10;
  FlushFixture edge(config);
  std::atomic<int> calls{0};
  edge.backend.push_evaluation_events.answer_with([&](const auto&) {
    if (calls.fetch_add(1) == 0) {
      return rpc::CallResult<corvel::PushEvaluationEventsResponse>(status(rpc::StatusCode::unavailable));
    }
    return rpc::CallResult<corvel::PushEvaluationEventsResponse>(
        rpc::Response<corvel::PushEvaluationEventsResponse>{});
  });
  edge.start_evaluation();
  constexpr int producers = 3;
  constexpr int total = 60;
  quennet::testing::TurnTakingProducers(producers, total, [&](int i) {
    std::string key = "t";
    key += std::to_string(i);
    EXPECT_EQ(edge.state->backend.evaluation_events->try_send(event(key)), runtime::SendResult::accepted);
  }).join();
  ASSERT_TRUE(eventually([&] { return calls.load() >= 1; }));
  // After the failure only timed flushes run.
  std::vector<std::string> pushed;
  for (int period = 0; period < 10 && pushed.size() < static_cast<std::size_t>(total); ++period) {
    edge.advance_when_asleep(30s);
    (void)eventually([&] {
      pushed.clear();
      const auto requests = edge.event_requests();
      for (std::size_t r = 1; r < requests.size(); ++r) {
        for (auto& key : keys_of(requests[r])) pushed.push_back(key);
      }
      return pushed.size() == static_cast<std::size_t>(total);
    });
  }
  std::vector<std::string> expected;
  for (int i = 0; i < total; ++i) expected.push_back("t" + std::to_string(i));
  EXPECT_EQ(pushed, expected);
  ASSERT_GE(edge.event_requests().size(), 1u);
  const auto first = keys_of(edge.event_requests()[0]);
  EXPECT_EQ(first, std::vector<std::string>(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(first.size())));
}

TEST(EvaluationFlushLoop, ShutdownDeliversWhatIsQueuedOrSaysWhatIsLost) {
  {
    FlushFixture edge;
    edge.start_evaluation();
    edge.queue_events(1);
    ASSERT_TRUE(edge.time->wait_for_sleepers(1, 20s));
    close_flush_queues(*edge.state);
    ASSERT_TRUE(edge.loop_ends(edge.evaluation_loop));
    ASSERT_EQ(edge.backend.push_evaluation_events.calls(), 1u);
    EXPECT_THAT(keys_of(edge.event_requests()[0]), ElementsAre("e0"));
    EXPECT_EQ(edge.state->backend.evaluation_events->try_send(event("late")), runtime::SendResult::closed);
  }
  {
    handlers::testing::CapturedLog log{flush_target};
    FlushFixture edge;
    edge.backend.push_evaluation_events.fail(status(rpc::StatusCode::unavailable));
    edge.start_evaluation();
    edge.queue(event("e0"));
    ASSERT_TRUE(edge.time->wait_for_sleepers(1, 20s));
    close_flush_queues(*edge.state);
    ASSERT_TRUE(edge.loop_ends(edge.evaluation_loop));
    EXPECT_TRUE(has_line(log, "warning|Dropped 1 evaluation events at shutdown after a failed push"));
  }
  {
    // A backend that does not answer: the final push ends with the budget.
    handlers::testing::CapturedLog log{flush_target};
    Gate gate;  // outlives the backend, whose handler may still be leaving it
    FlushFixture edge;
    edge.backend.push_evaluation_events.answer_with([&](const auto&) {
      gate.wait();
      return rpc::CallResult<corvel::PushEvaluationEventsResponse>(status(rpc::StatusCode::unavailable));
    });
    edge.start_evaluation();
    edge.queue(event("e0"));
    ASSERT_TRUE(edge.time->wait_for_sleepers(1, 20s));
    close_flush_queues(*edge.state);
    ASSERT_TRUE(eventually([&] { return edge.backend.push_evaluation_events.calls() == 1; }));
    edge.advance_when_asleep(3s);
    ASSERT_TRUE(edge.loop_ends(edge.evaluation_loop));
    gate.open();
    EXPECT_TRUE(has_line(log, "warning|Dropped 1 evaluation events at shutdown after a failed push"));
  }
}

// Producers keep offering events while the queues close: the final push delivers every event that
// was reported accepted, and says nothing was dropped when nothing was.
TEST(EvaluationFlushLoop, ClosingWhileProducersSendDeliversEveryAcceptedEventAndMisreportsNothing) {
  constexpr int rounds = 25;
  constexpr int producers = 4;
  for (int round = 0; round < rounds; ++round) {
    handlers::testing::CapturedLog log{flush_target};
    auto config = FlushFixture::configured();
    config.flush.evaluation_event_queue_capacity = 100'000;
    config.flush.evaluation_flush_batch_size = 500;
    FlushFixture edge(config);
    edge.start_evaluation();
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&, p] {
        started.fetch_add(1);
        for (int i = 0;; ++i) {
          const auto result =
              edge.state->backend.evaluation_events->try_send(event(std::to_string(p) + ":" + std::to_string(i)));
          if (result == runtime::SendResult::closed) return;
          if (result == runtime::SendResult::accepted) accepted.fetch_add(1);
        }
      });
    }
    while (started.load() < producers || accepted.load() < static_cast<std::uint64_t>(round * 20)) {
      std::this_thread::yield();
    }
    close_flush_queues(*edge.state);
    // Joined before any assertion: one that failed with the producers still joinable would end
    // the process instead of reporting. They stop by themselves once the queue is closed.
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(edge.loop_ends(edge.evaluation_loop));

    std::uint64_t delivered = 0;
    for (const auto& request : edge.event_requests()) delivered += request.events.size();
    ASSERT_EQ(delivered, accepted.load()) << "round " << round;
    for (const auto& line : log.lines()) ASSERT_EQ(line.find("Dropped"), std::string::npos) << line;
  }
}

// The events' byte budget covers the queue and the loop's buffer together: with a backend that
// refuses every push, huge events fill the budget once (not once in the queue and once more in the
// buffer), later ones are refused as full, and a push that succeeds gives the room back.
TEST(EvaluationFlushLoop, HugeEventsStayWithinOneByteBudgetForTheQueueAndTheBuffer) {
  handlers::testing::CapturedLog log{flush_target};
  const std::string huge(400'000, 'k');
  auto sized = [&](std::string key) {
    state::QueuedEvaluationEvent queued = event(std::move(key));
    queued.context.targeting_key = huge;
    queued.user_context = huge;
    return queued;
  };
  const std::uint64_t weight = quennet::testing::queued_event_bytes(sized("e00"));
  auto config = FlushFixture::configured();
  config.flush.evaluation_event_queue_capacity = 1'000;
  config.flush.evaluation_event_queue_max_bytes = 4 * weight;
  FlushFixture edge(config);
  edge.backend.push_evaluation_events.fail(status(rpc::StatusCode::unavailable, "down"));
  auto& queue = *edge.state->backend.evaluation_events;
  state::EvaluationEventQueue& events = edge.receiver.queue();
  auto queue_and_buffer = [&] { return events.bytes() + events.in_flight_bytes(); };
  edge.start_evaluation();

  int sent = 0;
  std::uint64_t accepted = 0;
  for (int burst = 0; burst < 3; ++burst) {
    for (int i = 0; i < 6; ++i) {
      char key[16];  // room for any int, so that the key is never cut
      std::snprintf(key, sizeof key, "e%02d", sent++);
      if (queue.try_send(sized(key)) == runtime::SendResult::accepted) ++accepted;
      ASSERT_LE(queue_and_buffer(), config.flush.evaluation_event_queue_max_bytes);
    }
    // The loop takes what is queued into its buffer, where it still weighs; pushes keep failing.
    edge.advance_when_asleep(30s);
    ASSERT_TRUE(
        eventually([&] { return edge.backend.push_evaluation_events.calls() >= static_cast<std::size_t>(burst + 1); }));
    ASSERT_LE(queue_and_buffer(), config.flush.evaluation_event_queue_max_bytes);
  }
  EXPECT_EQ(accepted, 4u);
  EXPECT_EQ(queue_and_buffer(), 4 * weight);

  // Delivered, the events leave the budget and room is made for new ones.
  edge.backend.push_evaluation_events.answer(corvel::PushEvaluationEventsResponse{});
  edge.advance_when_asleep(30s);
  ASSERT_TRUE(eventually([&] { return queue_and_buffer() == 0; }));
  EXPECT_EQ(queue.try_send(sized("late")), runtime::SendResult::accepted);
}

// The backend refuses a request above its largest message for good: requests are cut before they
// pass it, whatever the batch size, and an event that alone would pass it is dropped and said.
TEST(EvaluationFlush, RequestsStayWithinTheLargestMessageAndAnEventLargerIsDropped) {
  handlers::testing::CapturedLog log{flush_target};
  auto config = FlushFixture::configured();
  config.flush.evaluation_flush_batch_size = 10;
  FlushFixture edge(config);
  struct Item {
    std::string key;
    std::size_t targeting_key_bytes;
  };
  // The targeting key goes into the event twice (as bucketingKey and as the user context).
  const std::vector<Item> items = {
      {"small-1", 10}, {"big-1", 1'500'000}, {"big-2", 1'500'000}, {"too-big", 2'200'000}, {"small-2", 10}};
  std::vector<state::WeighedEvent> buffer;
  for (const auto& item : items) {
    state::QueuedEvaluationEvent queued = event(item.key);
    queued.context.targeting_key.assign(item.targeting_key_bytes, 'k');
    queued.user_context = queued.context.targeting_key;
    state::EncodedEvaluationEvent encoded(state::view_of(queued));
    const auto bytes = state::estimated_event_bytes(encoded);
    buffer.push_back({std::move(encoded), bytes});
  }
  EvaluationFlushOutcome result =
      boost::asio::co_spawn(edge.runtime.executor(), flush_evaluation_events(buffer, edge.state, true, *edge.time),
                            boost::asio::use_future)
          .get();
  EXPECT_FALSE(result.failed);
  EXPECT_EQ(result.pushed, 4u);
  EXPECT_EQ(result.batches, 2u);
  EXPECT_EQ(result.dropped, 1u);
  EXPECT_TRUE(buffer.empty());
  auto requests = edge.event_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(keys_of(requests[0]), ElementsAre("small-1", "big-1"));
  EXPECT_THAT(keys_of(requests[1]), ElementsAre("big-2", "small-2"));
  const auto lines = log.lines();
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& line) {
                      return line.starts_with("warning|Dropped an evaluation event of ") &&
                             line.ends_with(" bytes: larger than a request to the backend may be (4194304 bytes)");
                    }),
      1);
}

// In the loop, an event too large for any request is counted once: in the drop counter with the
// line of its own, not again in the next timed flush's line on the full queue.
TEST(EvaluationFlushLoop, AnEventTooLargeForAnyRequestIsNotReportedAgainAsRefusedByAFullQueue) {
  handlers::testing::CapturedLog log{flush_target};
  FlushFixture edge;
  edge.start_evaluation();
  state::QueuedEvaluationEvent huge = event("too-big");
  huge.context.targeting_key.assign(2'200'000, 'k');
  huge.user_context = huge.context.targeting_key;
  edge.queue(huge);
  edge.advance_when_asleep(30s);
  ASSERT_TRUE(eventually([&] { return edge.state->counters.evaluation_events_dropped.load() == 1; }));
  // A refusal of the full queue afterwards is reported with the total, which includes the first.
  edge.state->counters.evaluation_events_dropped.add(1);
  edge.advance_when_asleep(30s);
  ASSERT_TRUE(eventually([&] {
    return has_line(log, "warning|Dropped 1 evaluation events due to full queue (capacity=10, 2 dropped since start)");
  }));
  const auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.find("due to full queue") != std::string::npos; }),
            1);
}

// Refusals of the full queue since the last timed flush are said at the stop, not lost with the
// process.
TEST(EvaluationFlushLoop, RefusalsSinceTheLastReportAreSaidAtTheStop) {
  handlers::testing::CapturedLog log{flush_target};
  FlushFixture edge;
  edge.start_evaluation();
  ASSERT_TRUE(edge.time->wait_for_sleepers(1, 20s));
  // As the endpoints count the events that find the queue full.
  edge.state->counters.evaluation_events_dropped.add(3);
  close_flush_queues(*edge.state);
  ASSERT_TRUE(edge.loop_ends(edge.evaluation_loop));
  EXPECT_TRUE(has_line(log, "warning|Dropped 3 evaluation events due to full queue (capacity=10, 3 dropped since start)"));
}

// An event counted by its producer but not stored yet (a producer preempted between the two) does
// not keep the loop busy: it waits for the store, then takes the event. The loop runs on a context
// of the test's own, so that what it does while the event is held can be counted.
TEST(EvaluationFlushLoop, AnEventCountedButNotYetStoredIsAwaitedNotPolled) {
  auto config = FlushFixture::configured();
  config.flush.evaluation_flush_batch_size = 1;
  FlushFixture edge(config);
  auto& queue = edge.state->backend.evaluation_events->queue();
  const state::QueuedEvaluationEvent held = event("held");
  auto permit = queue.try_reserve(quennet::testing::queued_event_bytes(held));
  ASSERT_TRUE(permit);
  boost::asio::io_context io;
  auto loop = boost::asio::co_spawn(io, run_evaluation_flush_loop(edge.state, std::move(edge.receiver), edge.options()),
                                    boost::asio::use_future);
  int handlers = 0;
  while (handlers < 10'000 && io.poll_one() > 0) ++handlers;
  EXPECT_LT(handlers, 10'000) << "the loop kept looking while the event was not stored";

  permit.send(state::EncodedEvaluationEvent(state::view_of(held)));
  ASSERT_TRUE(eventually([&] {
    io.poll();
    return edge.backend.push_evaluation_events.calls() == 1;
  }));
  close_flush_queues(*edge.state);
  ASSERT_TRUE(eventually([&] {
    io.poll();
    return loop.wait_for(0s) == std::future_status::ready;
  }));
  EXPECT_THAT(keys_of(edge.event_requests()[0]), ElementsAre("held"));
}

// ---------------------------------------------------------------------------------------------
// The assignment loop

TEST(AssignmentFlushLoop, SendsEachUserFlagAndEnvironmentOnceWithTheLaterRow) {
  handlers::testing::CapturedLog log{flush_target};
  FlushFixture edge;
  auto& queue = *edge.state->stores.assignment_queue;
  state::push_assignment_row(queue, row("u1", "f1", "env-1", "first"));
  state::push_assignment_row(queue, row("u2", "f1", "env-1", std::nullopt));
  state::push_assignment_row(queue, row("u1", "f1", "env-1", "later"));
  // Ids holding "|" must not meet: joined they would both read "a|b|c|e".
  state::push_assignment_row(queue, row("c|e", "a", "b"));
  state::push_assignment_row(queue, row("e", "a", "b|c"));
  // Queued before its flag was disabled: discarded, neither sent nor drained.
  state::push_assignment_row(queue, row("u3", "gone"));
  increment_key_counter(queue.queue_generations, "gone");
  queue.dropped = 2;

  edge.start_assignments();
  edge.advance_when_asleep(10s);
  ASSERT_TRUE(eventually([&] { return edge.backend.push_user_assignments.calls() == 1; }));
  auto sent = edge.assignment_calls()[0];
  EXPECT_THAT(users_of(sent), ::testing::UnorderedElementsAre("u1", "u2", "c|e", "e"));
  for (const auto& assignment : sent) {
    EXPECT_EQ(assignment.client_id, quennet::testing::backend_test_config().client_id);
    EXPECT_EQ(assignment.client_secret, "edge-secret");
    EXPECT_TRUE(assignment.assigned);
    if (assignment.user_id == "u1") {
      EXPECT_EQ(assignment.variant, "later");
    }
    if (assignment.user_id == "u2") {
      EXPECT_EQ(assignment.variant, "");
    }
  }
  ASSERT_TRUE(eventually(
      [&] { return has_line(log, "info|Successfully pushed 4 user assignments in 1 batch(es) (5 drained) in 0 ms"); }));
  EXPECT_TRUE(has_line(log, "warning|Dropped 2 user assignments due to full queue (capacity=100000)"));
  EXPECT_EQ(edge.state->counters.assignments_dropped.load(), 2u);
  EXPECT_EQ(queue.dropped.load(), 0u);
}

// Rows taken for a push leave the queue's budget and are held several times while pushed: batches
// of huge rows stop at a few megabytes, however large the batch size, and all rows still go out.
TEST(AssignmentFlushLoop, BatchesOfHugeRowsStopAtAFewMegabytes) {
  FlushFixture edge;
  auto& queue = *edge.state->stores.assignment_queue;
  const std::string huge(1'500'000, 'u');
  for (int i = 0; i < 7; ++i) state::push_assignment_row(queue, row(std::to_string(i) + huge, "f1"));
  edge.start_assignments();
  edge.advance_when_asleep(10s);
  ASSERT_TRUE(eventually([&] { return edge.backend.push_user_assignments.calls() == 3; }));
  std::vector<std::size_t> sizes;
  for (const auto& call : edge.assignment_calls()) sizes.push_back(call.size());
  EXPECT_THAT(sizes, ::testing::UnorderedElementsAre(3u, 3u, 1u));
}

TEST(AssignmentFlushLoop, ABatchRefusedAsAWholeIsResentRowByRow) {
  handlers::testing::CapturedLog log{flush_target};
  FlushFixture edge;
  edge.backend.push_user_assignments.answer_with([](const rpc::Request<std::vector<corvel::UserFlagAssignment>>& call) {
    using Result = rpc::CallResult<corvel::Ack>;
    if (call.message.size() > 1) return Result(status(rpc::StatusCode::permission_denied, "batch refused"));
    if (call.message[0].user_id == "bad") return Result(status(rpc::StatusCode::permission_denied, "not yours"));
    if (call.message[0].user_id == "flaky") return Result(status(rpc::StatusCode::unavailable, "blip"));
    return Result(rpc::Response<corvel::Ack>{});
  });
  auto& queue = *edge.state->stores.assignment_queue;
  for (const char* user : {"ok", "bad", "flaky"}) state::push_assignment_row(queue, row(user, "f1"));
  edge.start_assignments();
  edge.advance_when_asleep(10s);
  ASSERT_TRUE(eventually([&] { return has_line(log, "warning|Will retry on next flush cycle (10s)"); }));
  const auto calls = edge.assignment_calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].size(), 3u);
  EXPECT_TRUE(has_line(log, "warning|Backend rejected an assignment batch (batch refused); pushing rows individually"));
  EXPECT_TRUE(has_line(log,
                       "warning|Dropping user assignment (user 'bad', feature 'f1', environment 'env-1') rejected by "
                       "backend: not yours"));
  EXPECT_TRUE(has_line(log,
                       "error|Failed to push user assignment: status: Unavailable, message: \"blip\", details: "
                       "[], metadata: {}"));
  // Only the row that failed for another reason waits for the next cycle; no summary for this one.
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_THAT(log.lines(), Not(Contains(::testing::StartsWith("info|Successfully pushed"))));
}

TEST(AssignmentFlushLoop, RowsPushedBackKeepTheirOrderAndTheirGeneration) {
  handlers::testing::CapturedLog log{flush_target};
  FlushFixture edge;
  edge.backend.push_user_assignments.fail(status(rpc::StatusCode::unavailable, "down"));
  auto& queue = *edge.state->stores.assignment_queue;
  state::push_assignment_row(queue, row("u1", "f1"));
  state::push_assignment_row(queue, row("u2", "f2"));
  state::push_assignment_row(queue, row("u3", "f1"));
  edge.start_assignments();
  edge.advance_when_asleep(10s);
  ASSERT_TRUE(eventually([&] { return has_line(log, "warning|Will retry on next flush cycle (10s)"); }));
  EXPECT_TRUE(has_line(log,
                       "error|Failed to push user assignments: status: Unavailable, message: \"down\", details: "
                       "[], metadata: {}"));
  EXPECT_EQ(queue.size(), 3u);

  // f2 is disabled while its row waits: the row must not come back with a fresh stamp.
  increment_key_counter(queue.queue_generations, "f2");
  edge.backend.push_user_assignments.answer(corvel::Ack{});
  edge.advance_when_asleep(10s);
  ASSERT_TRUE(eventually([&] { return edge.backend.push_user_assignments.calls() == 2; }));
  EXPECT_THAT(users_of(edge.assignment_calls()[1]), ElementsAre("u1", "u3"));
}

// Several batches go out together; one that fails puts back only its own rows and ends the cycle.
TEST(AssignmentFlushLoop, ABatchThatFailsAmongOthersInFlightPutsBackOnlyItsRows) {
  handlers::testing::CapturedLog log{flush_target};
  auto config = FlushFixture::configured();
  config.flush.assignment_flush_batch_size = 2;
  FlushFixture edge(config);
  edge.backend.push_user_assignments.answer_with([](const rpc::Request<std::vector<corvel::UserFlagAssignment>>& call) {
    using Result = rpc::CallResult<corvel::Ack>;
    if (call.message[0].user_id == "u3") return Result(status(rpc::StatusCode::unavailable, "blip"));
    return Result(rpc::Response<corvel::Ack>{});
  });
  auto& queue = *edge.state->stores.assignment_queue;
  for (int i = 1; i <= 6; ++i) state::push_assignment_row(queue, row("u" + std::to_string(i), "f1"));
  edge.start_assignments();
  edge.advance_when_asleep(10s);
  ASSERT_TRUE(eventually([&] { return has_line(log, "warning|Will retry on next flush cycle (10s)"); }));
  // The other batches of the round settle as their own calls end, which may be after the failed one.
  ASSERT_TRUE(eventually([&] { return queue.in_flight.load() == 0; }));
  EXPECT_EQ(edge.backend.push_user_assignments.calls(), 3u);
  EXPECT_EQ(queue.size(), 2u);
  edge.backend.push_user_assignments.answer(corvel::Ack{});
  edge.advance_when_asleep(10s);
  ASSERT_TRUE(eventually([&] { return edge.backend.push_user_assignments.calls() == 4; }));
  EXPECT_THAT(users_of(edge.assignment_calls()[3]), ElementsAre("u3", "u4"));
}

// What a backend holds of the rows it was sent: each call's rows are applied as the call is
// answered, so calls that overtake each other apply in the order they are answered. It also notes a
// call that arrives with a key that another call still in flight carries.
struct AppliedRows {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, std::vector<std::string>> variants;  // by user, in the order applied
  std::multiset<std::string> in_flight;
  bool key_in_two_calls = false;

  void arrive(const std::vector<corvel::UserFlagAssignment>& rows) {
    std::lock_guard lock(mutex);
    for (const auto& sent : rows) {
      if (in_flight.count(sent.user_id) > 0) key_in_two_calls = true;
      in_flight.insert(sent.user_id);
    }
  }
  // Blocks until `user` has `variant` applied; false after the backend's wait limit.
  bool wait_applied(const std::string& user, const std::string& variant) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, quennet::testing::fake_backend_wait_limit, [&] {
      auto found = variants.find(user);
      return found != variants.end() &&
             std::find(found->second.begin(), found->second.end(), variant) != found->second.end();
    });
  }
  void apply(const std::vector<corvel::UserFlagAssignment>& rows, bool delivered = true) {
    std::lock_guard lock(mutex);
    for (const auto& sent : rows) {
      in_flight.erase(in_flight.find(sent.user_id));
      if (delivered) variants[sent.user_id].push_back(sent.variant);
    }
    changed.notify_all();
  }
  std::map<std::string, std::vector<std::string>> applied() {
    std::lock_guard lock(mutex);
    return variants;
  }
};

// One user's rows queued one after the other, among other users' rows, with one row per batch and
// several batches in flight. The backend answers the call that carries the user's first variant
// only once a later variant of the user is applied: were the user's rows in two batches at once,
// that first variant would be applied last and stay.
TEST(AssignmentFlushLoop, RowsOfOneKeyNeverTravelInTwoBatchesAtOnce) {
  auto config = FlushFixture::configured();
  config.flush.assignment_flush_batch_size = 1;
  FlushFixture edge(config);
  AppliedRows backend;
  edge.backend.push_user_assignments.answer_with([&](const rpc::Request<std::vector<corvel::UserFlagAssignment>>& call) {
    backend.arrive(call.message);
    for (const auto& sent : call.message) {
      if (sent.user_id == "u1" && sent.variant == "v1") (void)backend.wait_applied("u1", "v3");
    }
    backend.apply(call.message);
    return rpc::CallResult<corvel::Ack>(rpc::Response<corvel::Ack>{});
  });
  auto& queue = *edge.state->stores.assignment_queue;
  state::push_assignment_row(queue, row("u1", "f1", "env-1", "v1"));
  state::push_assignment_row(queue, row("u2", "f1", "env-1", "a"));
  state::push_assignment_row(queue, row("u1", "f1", "env-1", "v2"));
  state::push_assignment_row(queue, row("u3", "f1", "env-1", "b"));
  state::push_assignment_row(queue, row("u1", "f1", "env-1", "v3"));
  edge.start_assignments();
  edge.advance_when_asleep(10s);
  ASSERT_TRUE(eventually([&] { return backend.applied().size() == 3 && queue.in_flight.load() == 0; }));
  const auto applied = backend.applied();
  EXPECT_EQ(applied.at("u1").back(), "v3");
  EXPECT_EQ(applied.at("u2"), std::vector<std::string>{"a"});
  EXPECT_EQ(applied.at("u3"), std::vector<std::string>{"b"});
  std::lock_guard lock(backend.mutex);
  EXPECT_FALSE(backend.key_in_two_calls);
}

// A push fails while a newer row of its user is queued; its row is put back behind that one. The
// newer row must stay what the backend holds, whether the two meet in one batch or the newer one
// goes out in an earlier round of batches.
TEST(AssignmentFlushLoop, ARowPutBackAfterAFailureNeverReplacesANewerRowQueuedMeanwhile) {
  struct Case {
    const char* name;
    std::uint64_t batch_size;
    int others;  // rows of other users queued between the newer row and the put-back one
  };
  for (const Case& c : {Case{"one batch", 1000, 2}, Case{"a later round", 1, 8}}) {
    SCOPED_TRACE(c.name);
    handlers::testing::CapturedLog log{flush_target};
    Gate first_push;  // outlives the backend, whose handler may still be leaving it
    auto config = FlushFixture::configured();
    config.flush.assignment_flush_batch_size = c.batch_size;
    FlushFixture edge(config);
    AppliedRows backend;
    std::atomic<int> calls{0};
    edge.backend.push_user_assignments.answer_with(
        [&](const rpc::Request<std::vector<corvel::UserFlagAssignment>>& call) {
          using Result = rpc::CallResult<corvel::Ack>;
          backend.arrive(call.message);
          if (calls.fetch_add(1) == 0) {
            first_push.wait();
            backend.apply(call.message, false);
            return Result(status(rpc::StatusCode::unavailable, "blip"));
          }
          backend.apply(call.message);
          return Result(rpc::Response<corvel::Ack>{});
        });
    auto& queue = *edge.state->stores.assignment_queue;
    state::push_assignment_row(queue, row("u1", "f1", "env-1", "old"));
    edge.start_assignments();
    edge.advance_when_asleep(10s);
    ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
    // Queued while the push of the older row is under way.
    state::push_assignment_row(queue, row("u1", "f1", "env-1", "new"));
    for (int i = 0; i < c.others; ++i) state::push_assignment_row(queue, row("x" + std::to_string(i), "f1"));
    first_push.open();
    ASSERT_TRUE(eventually([&] { return has_line(log, "warning|Will retry on next flush cycle (10s)"); }));

    edge.advance_when_asleep(10s);
    ASSERT_TRUE(eventually([&] {
      for (const auto& line : log.lines()) {
        if (line.starts_with("info|Successfully pushed")) return true;
      }
      return false;
    }));
    const auto applied = backend.applied();
    EXPECT_EQ(applied.size(), static_cast<std::size_t>(c.others) + 1);
    EXPECT_EQ(applied.at("u1"), std::vector<std::string>{"new"});
    EXPECT_EQ(queue.size(), 0u);
  }
}

TEST(AssignmentFlushLoop, WithoutAPauseAnEmptyQueueIsAwaitedNotPolled) {
  auto config = FlushFixture::configured();
  config.flush.assignment_flush_secs = 0;
  FlushFixture edge(config);
  edge.backend.push_user_assignments.fail(status(rpc::StatusCode::unavailable));
  edge.start_assignments();
  state::push_assignment_row(*edge.state->stores.assignment_queue, row("u1", "f1"));
  ASSERT_TRUE(eventually([&] { return edge.backend.push_user_assignments.calls() == 1; }));
  // The row pushed back does not start another cycle by itself; a new row does, once.
  state::push_assignment_row(*edge.state->stores.assignment_queue, row("u2", "f1"));
  ASSERT_TRUE(eventually([&] { return edge.backend.push_user_assignments.calls() == 2; }));
  edge.backend.push_user_assignments.answer(corvel::Ack{});
  state::push_assignment_row(*edge.state->stores.assignment_queue, row("u3", "f1"));
  ASSERT_TRUE(eventually([&] { return edge.backend.push_user_assignments.calls() == 3; }));
  EXPECT_THAT(users_of(edge.assignment_calls()[2]), ::testing::UnorderedElementsAre("u1", "u2", "u3"));
  EXPECT_EQ(edge.time->sleeper_count(), 0u);
}

// Producers keep pushing rows while the queues close: the final push delivers every row that was
// reported accepted, and says nothing was dropped when nothing was.
TEST(AssignmentFlushLoop, ClosingWhileProducersPushDeliversEveryAcceptedRowAndMisreportsNothing) {
  constexpr int rounds = 25;
  constexpr int producers = 4;
  for (int round = 0; round < rounds; ++round) {
    handlers::testing::CapturedLog log{flush_target};
    auto config = FlushFixture::configured();
    config.flush.assignment_queue_capacity = 100'000;
    FlushFixture edge(config);
    edge.start_assignments();
    auto& queue = *edge.state->stores.assignment_queue;
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&, p] {
        started.fetch_add(1);
        // Within the capacity in all: a row refused as full would be a drop of its own.
        for (int i = 0; i < 20'000 && !queue.is_closed(); ++i) {
          const std::string user = std::to_string(p) + ":" + std::to_string(i);
          if (state::push_back_assignment_row(queue, state::StampedAssignmentRow{0, row(user, "f1")}) ==
              runtime::PushResult::accepted) {
            accepted.fetch_add(1);
          }
        }
      });
    }
    while (started.load() < producers || accepted.load() < static_cast<std::uint64_t>(round * 20)) {
      std::this_thread::yield();
    }
    close_flush_queues(*edge.state);
    // Joined before any assertion: one that failed with the producers still joinable would end
    // the process instead of reporting. They stop by themselves once the queue is closed.
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(edge.loop_ends(edge.assignment_loop));

    std::uint64_t delivered = 0;
    for (const auto& call : edge.assignment_calls()) delivered += call.size();
    ASSERT_EQ(delivered, accepted.load()) << "round " << round;
    // A row offered after the close is refused, as it should be; nothing
    // accepted may be reported lost.
    for (const auto& line : log.lines()) ASSERT_EQ(line.find("after a failed push"), std::string::npos) << line;
  }
}

// Rows refused for the byte budget are said as such, apart from those that found the queue full.
TEST(AssignmentFlushLoop, RowsRefusedForTheByteBudgetAreNamedAsSuch) {
  handlers::testing::CapturedLog log{flush_target};
  auto config = FlushFixture::configured();
  config.flush.assignment_queue_capacity = 2;
  config.flush.assignment_queue_max_bytes = 1'000;
  FlushFixture edge(config);
  edge.start_assignments();
  auto& queue = *edge.state->stores.assignment_queue;
  state::push_assignment_row(queue, row(std::string(2'000, 'u'), "f1"));
  state::push_assignment_row(queue, row(std::string(2'000, 'v'), "f1"));
  state::push_assignment_row(queue, row("u1", "f1"));
  state::push_assignment_row(queue, row("u2", "f1"));
  state::push_assignment_row(queue, row("u3", "f1"));
  edge.advance_when_asleep(10s);
  ASSERT_TRUE(eventually([&] { return edge.state->counters.assignments_dropped.load() == 3; }));
  EXPECT_TRUE(has_line(log, "warning|Dropped 1 user assignments due to full queue (capacity=2)"));
  EXPECT_TRUE(has_line(log, "warning|Dropped 2 user assignments over the queue's byte budget (max_bytes=1000)"));
}

TEST(AssignmentFlushLoop, ShutdownDeliversWhatIsQueuedOrSaysWhatIsLost) {
  {
    FlushFixture edge;
    edge.start_assignments();
    state::push_assignment_row(*edge.state->stores.assignment_queue, row("u1", "f1"));
    ASSERT_TRUE(edge.time->wait_for_sleepers(1, 20s));
    close_flush_queues(*edge.state);
    ASSERT_TRUE(edge.loop_ends(edge.assignment_loop));
    ASSERT_EQ(edge.backend.push_user_assignments.calls(), 1u);
  }
  {
    handlers::testing::CapturedLog log{flush_target};
    FlushFixture edge;
    edge.backend.push_user_assignments.fail(status(rpc::StatusCode::unavailable));
    edge.start_assignments();
    state::push_assignment_row(*edge.state->stores.assignment_queue, row("u1", "f1"));
    state::push_assignment_row(*edge.state->stores.assignment_queue, row("u2", "f1"));
    ASSERT_TRUE(edge.time->wait_for_sleepers(1, 20s));
    close_flush_queues(*edge.state);
    ASSERT_TRUE(edge.loop_ends(edge.assignment_loop));
    EXPECT_TRUE(has_line(log, "warning|Dropped 2 user assignments at shutdown after a failed push"));
  }
  {
    handlers::testing::CapturedLog log{flush_target};
    Gate gate;  // outlives the backend, whose handler may still be leaving it
    FlushFixture edge;
    edge.backend.push_user_assignments.answer_with([&](const auto&) {
      gate.wait();
      return rpc::CallResult<corvel::Ack>(rpc::Response<corvel::Ack>{});
    });
    edge.start_assignments();
    state::push_assignment_row(*edge.state->stores.assignment_queue, row("u1", "f1"));
    ASSERT_TRUE(edge.time->wait_for_sleepers(1, 20s));
    close_flush_queues(*edge.state);
    ASSERT_TRUE(eventually([&] { return edge.backend.push_user_assignments.calls() == 1; }));
    edge.advance_when_asleep(3s);
    ASSERT_TRUE(edge.loop_ends(edge.assignment_loop));
    gate.open();
    EXPECT_TRUE(has_line(log, "warning|Dropped 1 user assignments at shutdown after a failed push"));
  }
}

// The users a backend took rows of, as the calls it answered with success.
struct DeliveredUsers {
  std::mutex mutex;
  std::set<std::string> users;

  void add(const std::vector<corvel::UserFlagAssignment>& rows) {
    std::lock_guard lock(mutex);
    for (const auto& sent : rows) users.insert(sent.user_id);
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return users.size();
  }
};

// Queues `count` rows of users "u00", "u01", ...: with batches of 10, user uNM goes in batch N.
void queue_numbered_rows(state::AssignmentQueue& queue, int count) {
  for (int i = 0; i < count; ++i) {
    std::string user = i < 10 ? "u0" : "u";
    user += std::to_string(i);
    state::push_assignment_row(queue, row(user, "f1"));
  }
}

int user_number(const corvel::UserFlagAssignment& sent) { return std::stoi(sent.user_id.substr(1)); }

// A round of three batches of 10: the backend refuses one of them as a whole, takes some of its rows
// one by one, then holds the next row's push. A stop comes and its budget runs out there: the rows
// of the two other batches and those taken one by one were delivered, and only the others count as
// dropped.
TEST(AssignmentFlushLoop, AStopThatCutsARoundCountsOnlyTheRowsNotDelivered) {
  struct Case {
    const char* name;
    int refused_batch;
    int delivered_one_by_one;
  };
  const Case cases[] = {
      {"the first batch refused", 0, 0},
      {"the middle batch refused, four of its rows delivered one by one", 1, 4},
      {"the last batch refused", 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handlers::testing::CapturedLog log{flush_target};
    Gate stall;  // outlives the backend, whose handler may still be waiting in it
    DeliveredUsers delivered;
    std::atomic<int> stalled{0};
    auto config = FlushFixture::configured();
    config.flush.assignment_flush_batch_size = 10;
    FlushFixture edge(config);
    const OpenAtEnd open_at_end{stall};
    edge.backend.push_user_assignments.answer_with(
        [&](const rpc::Request<std::vector<corvel::UserFlagAssignment>>& call) {
          using Result = rpc::CallResult<corvel::Ack>;
          const int number = user_number(call.message[0]);
          if (number / 10 == c.refused_batch) {
            if (call.message.size() > 1) return Result(status(rpc::StatusCode::permission_denied, "batch refused"));
            if (number % 10 >= c.delivered_one_by_one) {
              stalled.fetch_add(1);
              stall.wait();
              return Result(status(rpc::StatusCode::unavailable, "held"));
            }
          }
          delivered.add(call.message);
          return Result(rpc::Response<corvel::Ack>{});
        });
    auto& queue = *edge.state->stores.assignment_queue;
    queue_numbered_rows(queue, 30);
    edge.start_assignments();
    edge.advance_when_asleep(10s);
    ASSERT_TRUE(eventually([&] { return stalled.load() == 1; }));
    const std::uint64_t not_delivered = 10 - static_cast<std::uint64_t>(c.delivered_one_by_one);
    // Each batch is settled as its own call ends, not when the round's slowest one does.
    EXPECT_TRUE(eventually([&] { return queue.in_flight.load() == not_delivered; }));

    const std::size_t sleepers = edge.time->sleeper_count();
    close_flush_queues(*edge.state);
    // The stop's budget runs out with the row's push still held.
    ASSERT_TRUE(edge.time->wait_for_sleepers(sleepers + 1, 20s));
    edge.time->advance(3s);
    ASSERT_TRUE(edge.loop_ends(edge.assignment_loop));
    EXPECT_TRUE(has_line(
        log, "warning|Dropped " + std::to_string(not_delivered) + " user assignments at shutdown after a failed push"));
    EXPECT_EQ(delivered.count(), 20u + static_cast<std::size_t>(c.delivered_one_by_one));
  }
}

// One batch of a round fails while the other is still under way, and the stop comes before that
// one ends. The failed batch's rows went back to the queue as its call ended, so the final push
// carries them: nothing is dropped.
TEST(AssignmentFlushLoop, RowsOfABatchThatFailedBeforeTheStopGoOutInTheFinalPush) {
  handlers::testing::CapturedLog log{flush_target};
  // Outlive the backend, whose handler may still be waiting for the stop.
  std::atomic<bool> stopped{false};
  std::atomic<bool> first_failed{false};
  DeliveredUsers delivered;
  auto config = FlushFixture::configured();
  config.flush.assignment_flush_batch_size = 10;
  FlushFixture edge(config);
  edge.backend.push_user_assignments.answer_with([&](const rpc::Request<std::vector<corvel::UserFlagAssignment>>& call) {
    using Result = rpc::CallResult<corvel::Ack>;
    if (user_number(call.message[0]) / 10 == 0 && !first_failed.exchange(true)) {
      return Result(status(rpc::StatusCode::unavailable, "blip"));
    }
    // The second batch answers only once the stop has come.
    if (user_number(call.message[0]) / 10 == 1) (void)eventually([&] { return stopped.load(); });
    delivered.add(call.message);
    return Result(rpc::Response<corvel::Ack>{});
  });
  auto& queue = *edge.state->stores.assignment_queue;
  queue_numbered_rows(queue, 20);
  edge.start_assignments();
  edge.advance_when_asleep(10s);
  // Back in the queue while the other batch is still under way.
  EXPECT_TRUE(eventually([&] { return queue.size() == 10; }));
  close_flush_queues(*edge.state);
  stopped = true;
  ASSERT_TRUE(edge.loop_ends(edge.assignment_loop));
  EXPECT_EQ(delivered.count(), 20u);
  EXPECT_THAT(log.lines(), Not(Contains(::testing::HasSubstr("at shutdown"))));
}

// ---------------------------------------------------------------------------------------------
// Both loops

// What the loops' lines say was lost, of one kind: each line that gives a number of them dropped
// (`reasons`: the endings after the kind that count), and one for each line that drops a single one.
std::uint64_t counted_in_lines(const handlers::testing::CapturedLog& log, const std::string& kind,
                               const std::vector<std::string>& reasons, const std::string& single_prefix) {
  std::uint64_t counted = 0;
  for (const auto& line : log.lines()) {
    if (line.starts_with(single_prefix)) {
      ++counted;
      continue;
    }
    const std::string prefix = "warning|Dropped ";
    if (!line.starts_with(prefix)) continue;
    const std::size_t number_end = line.find(' ', prefix.size());
    if (number_end == std::string::npos) continue;
    const std::string rest = line.substr(number_end + 1);
    for (const auto& reason : reasons) {
      if (rest.starts_with(kind + " " + reason)) {
        counted += std::stoull(line.substr(prefix.size(), number_end - prefix.size()));
        break;
      }
    }
  }
  return counted;
}

std::uint64_t events_counted_lost(const handlers::testing::CapturedLog& log) {
  return counted_in_lines(log, "evaluation events", {"while requeueing", "at shutdown"},
                          "warning|Dropped an evaluation event of ");
}

// Rows refused by the queue count too: a row is either delivered, refused or reported lost.
std::uint64_t rows_counted_lost_or_refused(const handlers::testing::CapturedLog& log) {
  return counted_in_lines(log, "user assignments", {"due to full queue", "over the queue's byte budget", "at shutdown"},
                          "warning|Dropping user assignment ");
}

enum class BackendMode { refusing, stalling, flaky, slow };

const char* name_of(BackendMode mode) {
  switch (mode) {
    case BackendMode::refusing: return "refusing";
    case BackendMode::stalling: return "stalling";
    case BackendMode::flaky: return "failing every other push";
    case BackendMode::slow: return "answering slowly";
  }
  return "";
}

// The fake backend's pushes in one of the modes, counting what it received (answered with success).
struct ScriptedBackend {
  ScriptedBackend(quennet::testing::FakeBackend& backend, BackendMode mode, Gate& gate) {
    auto outcome = [this, mode, &gate](std::uint64_t items, std::atomic<std::uint64_t>& received) -> bool {
      const std::uint64_t call = calls.fetch_add(1);
      (&received == &events_received ? event_calls : row_calls).fetch_add(1);
      switch (mode) {
        case BackendMode::refusing: return false;
        case BackendMode::stalling: gate.wait(); return false;
        case BackendMode::flaky:
          if (call % 2 == 0) return false;
          break;
        case BackendMode::slow: std::this_thread::sleep_for(20ms); break;
      }
      received.fetch_add(items);
      return true;
    };
    backend.push_evaluation_events.keep_requests(false);
    backend.push_evaluation_events.answer_with([this, outcome](const auto& request) {
      if (!outcome(request.message.events.size(), events_received)) {
        return rpc::CallResult<corvel::PushEvaluationEventsResponse>(status(rpc::StatusCode::unavailable));
      }
      return rpc::CallResult<corvel::PushEvaluationEventsResponse>(
          rpc::Response<corvel::PushEvaluationEventsResponse>{});
    });
    backend.push_user_assignments.keep_requests(false);
    backend.push_user_assignments.answer_with([this, outcome](const auto& request) {
      if (!outcome(request.message.size(), rows_received)) {
        return rpc::CallResult<corvel::Ack>(status(rpc::StatusCode::unavailable));
      }
      return rpc::CallResult<corvel::Ack>(rpc::Response<corvel::Ack>{});
    });
  }

  // Both loops have pushed, and (unless the backend stalls) the pushes have gone on for a while. A
  // stalling backend holds each of its handler threads in the gate: once it holds as many pushes as
  // it has threads, a push of the other loop may never reach it, and the stop then cuts that push
  // at the client.
  bool pushed_for_a_while(BackendMode mode) const {
    if (mode == BackendMode::stalling) {
      return (event_calls.load() >= 1 && row_calls.load() >= 1) ||
             calls.load() >= quennet::testing::FakeBackend::handler_threads;
    }
    return event_calls.load() >= 1 && row_calls.load() >= 1 && calls.load() >= 6;
  }

  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::uint64_t> event_calls{0};
  std::atomic<std::uint64_t> row_calls{0};
  std::atomic<std::uint64_t> events_received{0};
  std::atomic<std::uint64_t> rows_received{0};
};

// A stop while a push is running: with retries still to come against a refusing backend, or with
// the backend not answering. The push that runs and the final push share the shutdown budget; the
// loops end within it, and say with their number what they could not deliver.
TEST(FlushLoops, AStopDuringARunningPushCountsWhatIsLost) {
  for (const BackendMode mode : {BackendMode::refusing, BackendMode::stalling}) {
    SCOPED_TRACE(name_of(mode));
    handlers::testing::CapturedLog log{flush_target};
    Gate gate;  // outlives the backend, whose handlers may still be waiting in it
    auto config = FlushFixture::configured();
    config.flush.evaluation_event_queue_capacity = 100;
    config.flush.evaluation_flush_batch_size = 5;
    config.flush.assignment_flush_secs = 0;
    config.retry.max_attempts = 20;
    config.retry.base_delay_ms = 300;
    FlushFixture edge(config, true);
    const OpenAtEnd open_at_end{gate};
    edge.shutdown_budget = 1s;
    ScriptedBackend backend(edge.backend, mode, gate);
    edge.start_evaluation();
    edge.start_assignments();
    edge.queue_events(8);
    for (int i = 0; i < 8; ++i) {
      state::push_assignment_row(*edge.state->stores.assignment_queue, row("u" + std::to_string(i), "f1"));
    }
    // A push of each loop has been made (and, refused, is being retried or has put its rows back).
    ASSERT_TRUE(eventually([&] { return backend.pushed_for_a_while(BackendMode::stalling); }));
    const auto stop_at = std::chrono::steady_clock::now();
    close_flush_queues(*edge.state);
    ASSERT_TRUE(edge.loop_ends(edge.evaluation_loop));
    ASSERT_TRUE(edge.loop_ends(edge.assignment_loop));
    // The budget and a little more, not the retries' pauses nor a call's own timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 10s);
    EXPECT_TRUE(has_line(log, "warning|Dropped 8 evaluation events at shutdown after a failed push"));
    EXPECT_TRUE(has_line(log, "warning|Dropped 8 user assignments at shutdown after a failed push"));
    EXPECT_EQ(backend.events_received.load(), 0u);
    EXPECT_EQ(backend.rows_received.load(), 0u);
    // The events' push failed only once the stop had cut its retries: there is no next cycle to
    // announce.
    EXPECT_FALSE(has_line(log, "warning|Will retry on next flush cycle (30s)"));
  }
}

// Producers on four threads offer events and rows until the queues close, while the backend
// refuses, stalls, fails every other push or answers slowly: every event accepted, and every row
// offered, is either received by the backend or counted in a line, exactly once.
TEST(FlushLoops, UnderLoadAStopAccountsForEveryAcceptedEventAndRow) {
  for (const BackendMode mode :
       {BackendMode::refusing, BackendMode::stalling, BackendMode::flaky, BackendMode::slow}) {
    SCOPED_TRACE(name_of(mode));
    handlers::testing::CapturedLog log{flush_target};
    Gate gate;  // outlives the backend, whose handlers may still be waiting in it
    auto config = FlushFixture::configured();
    config.flush.evaluation_event_queue_capacity = 2'000;
    config.flush.evaluation_flush_batch_size = 100;
    config.flush.evaluation_flush_secs = 0;
    config.flush.assignment_queue_capacity = 2'000;
    config.flush.assignment_flush_batch_size = 100;
    config.flush.assignment_flush_secs = 0;
    config.retry.max_attempts = 20;
    config.retry.base_delay_ms = 100;
    FlushFixture edge(config, true);
    const OpenAtEnd open_at_end{gate};
    // Enough for a backend that answers to take what is left; one that does not is cut off.
    const bool answers = mode == BackendMode::flaky || mode == BackendMode::slow;
    edge.shutdown_budget = answers ? 15s : 1s;
    ScriptedBackend backend(edge.backend, mode, gate);
    edge.start_evaluation();
    edge.start_assignments();
    constexpr int producers = 4;
    std::atomic<std::uint64_t> events_accepted{0};
    std::atomic<std::uint64_t> rows_offered{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&, p] {
        auto& rows = *edge.state->stores.assignment_queue;
        for (int i = 0;; ++i) {
          const std::string key = std::to_string(p) + ":" + std::to_string(i);
          const auto result = edge.state->backend.evaluation_events->try_send(event(key));
          if (result == runtime::SendResult::accepted) events_accepted.fetch_add(1);
          if (rows.is_closed()) return;
          state::push_assignment_row(rows, row(key, "f1"));
          rows_offered.fetch_add(1);
          if (result == runtime::SendResult::closed) return;
          if (i % 64 == 0) std::this_thread::sleep_for(1ms);
        }
      });
    }
    // The producers end once the queues close, also when an assertion ends the test early.
    struct Producers {
      FlushFixture& edge;
      std::vector<std::thread>& threads;
      ~Producers() {
        close_flush_queues(*edge.state);
        for (auto& thread : threads) {
          if (thread.joinable()) thread.join();
        }
      }
    } producing{edge, threads};
    ASSERT_TRUE(eventually([&] { return backend.pushed_for_a_while(mode); }));
    close_flush_queues(*edge.state);
    ASSERT_TRUE(edge.loop_ends(edge.evaluation_loop));
    ASSERT_TRUE(edge.loop_ends(edge.assignment_loop));
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(backend.events_received.load() + events_counted_lost(log), events_accepted.load());
    // Rows refused after the last report of refusals are still in the queue's counters.
    const auto& queue = *edge.state->stores.assignment_queue;
    const std::uint64_t refused_unreported = queue.dropped.load() + queue.dropped_for_bytes.load();
    EXPECT_EQ(backend.rows_received.load() + rows_counted_lost_or_refused(log) + refused_unreported,
              rows_offered.load());
  }
}

// Loops that have not ended when the process gives up on them are aborted, and what they held is
// said in their place, once; a loop that ended has said it itself.
TEST(FlushLoops, WhatLoopsThatDidNotEndInTimeHeldIsCountedOnce) {
  handlers::testing::CapturedLog log{flush_target};
  Gate gate;  // outlives the backend, whose handlers may still be waiting in it
  auto config = FlushFixture::configured();
  config.flush.evaluation_event_queue_capacity = 100;
  config.flush.evaluation_flush_batch_size = 5;
  FlushFixture edge(config);
  const OpenAtEnd open_at_end{gate};
  ScriptedBackend backend(edge.backend, BackendMode::stalling, gate);
  // A budget that outlasts the process's patience.
  edge.shutdown_budget = std::chrono::hours(1);
  runtime::AbortHandle events_loop = runtime::spawn_abortable(
      edge.runtime.executor(), run_evaluation_flush_loop(edge.state, std::move(edge.receiver), edge.options()),
      "evaluation flush");
  runtime::AbortHandle rows_loop = runtime::spawn_abortable(
      edge.runtime.executor(), run_assignment_flush_loop(edge.state, edge.options()), "assignment flush");
  edge.queue_events(8);
  for (int i = 0; i < 3; ++i) {
    state::push_assignment_row(*edge.state->stores.assignment_queue, row("u" + std::to_string(i), "f1"));
  }
  ASSERT_TRUE(eventually([&] { return backend.event_calls.load() == 1; }));
  close_flush_queues(*edge.state);
  events_loop.abort();
  rows_loop.abort();
  ASSERT_TRUE(eventually([&] { return events_loop.is_finished() && rows_loop.is_finished(); }));
  report_unfinished_flush_work(*edge.state);
  report_unfinished_flush_work(*edge.state);
  EXPECT_TRUE(has_line(log, "warning|Dropped 8 evaluation events at shutdown: the flush loop did not finish in time"));
  EXPECT_TRUE(has_line(log, "warning|Dropped 3 user assignments at shutdown: the flush loop did not finish in time"));
  EXPECT_EQ(events_counted_lost(log), 8u);
  EXPECT_EQ(rows_counted_lost_or_refused(log), 3u);
}

// Past its shutdown bound the process aborts a loop wherever it waits: the task then ends as
// cancelled, and nothing reports a failure that did not happen.
TEST(FlushLoops, AnAbortedLoopEndsWithoutReportingAFailure) {
  struct Case {
    const char* name;
    bool events;
    int retries;
    int assignment_pause_secs;
    // Brings the started loop to the wait that the abort is to meet.
    std::function<void(FlushFixture&)> reach;
  };
  const auto closed_in_push = [](FlushFixture& edge) {
    close_flush_queues(*edge.state);
    ASSERT_TRUE(eventually(
        [&] { return edge.backend.push_evaluation_events.calls() + edge.backend.push_user_assignments.calls() == 1; }));
  };
  // The place of a row that its producer has counted and not stored yet, for the case that needs one.
  std::optional<state::AssignmentQueue::Permit> row_being_stored;
  const Case cases[] = {
      {"evaluation loop waiting for its next flush", true, 0, 10,
       [](FlushFixture& edge) {
         edge.queue(event("e0"));
         ASSERT_TRUE(edge.time->wait_for_sleepers(1, 20s));
       }},
      {"evaluation loop in the call of its final push", true, 0, 10,
       [&](FlushFixture& edge) {
         edge.queue(event("e0"));
         ASSERT_TRUE(edge.time->wait_for_sleepers(1, 20s));
         closed_in_push(edge);
       }},
      // After the stop a push is not retried: its pauses come only before.
      {"evaluation loop pausing between attempts of a push", true, 3, 10,
       [&](FlushFixture& edge) {
         // A full request: an early flush.
         edge.queue(event("e0"));
         edge.queue(event("e1"));
         // The next timed flush and the pause before the next attempt.
         ASSERT_TRUE(edge.time->wait_for_sleepers(2, 20s));
       }},
      {"assignment loop pausing between cycles", false, 0, 10,
       [](FlushFixture& edge) {
         state::push_assignment_row(*edge.state->stores.assignment_queue, row("u1", "f1"));
         ASSERT_TRUE(edge.time->wait_for_sleepers(1, 20s));
       }},
      {"assignment loop in the call of its final push", false, 0, 10,
       [&](FlushFixture& edge) {
         state::push_assignment_row(*edge.state->stores.assignment_queue, row("u1", "f1"));
         ASSERT_TRUE(edge.time->wait_for_sleepers(1, 20s));
         closed_in_push(edge);
       }},
      // Without a pause the loop sleeps only in its final push, for the shutdown bound.
      {"assignment loop waiting in its final push for a row still being stored", false, 0, 0,
       [&](FlushFixture& edge) {
         // As a producer holds it between counting its row and storing it.
         row_being_stored.emplace(edge.state->stores.assignment_queue->try_reserve(1));
         ASSERT_TRUE(*row_being_stored);
         close_flush_queues(*edge.state);
         ASSERT_TRUE(edge.time->wait_for_sleepers(1, 20s));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handlers::testing::CapturedLog task_log{"quennet"};
    Gate gate;  // outlives the backend, whose handler may still be leaving it
    auto config = FlushFixture::configured();
    config.retry.max_attempts = c.retries;
    config.retry.base_delay_ms = 1000;
    config.flush.assignment_flush_secs = c.assignment_pause_secs;
    FlushFixture edge(config);
    // Given back before its queue goes, also when an assertion ends the test early.
    struct GiveBack {
      std::optional<state::AssignmentQueue::Permit>& place;
      ~GiveBack() { place.reset(); }
    } give_back{row_being_stored};
    edge.backend.push_evaluation_events.answer_with([&](const auto&) {
      if (c.retries == 0) gate.wait();
      return rpc::CallResult<corvel::PushEvaluationEventsResponse>(status(rpc::StatusCode::unavailable));
    });
    edge.backend.push_user_assignments.answer_with([&](const auto&) {
      gate.wait();
      return rpc::CallResult<corvel::Ack>(rpc::Response<corvel::Ack>{});
    });
    runtime::AbortHandle loop =
        c.events
            ? runtime::spawn_abortable(edge.runtime.executor(),
                                       run_evaluation_flush_loop(edge.state, std::move(edge.receiver), edge.options()),
                                       "evaluation flush")
            : runtime::spawn_abortable(edge.runtime.executor(), run_assignment_flush_loop(edge.state, edge.options()),
                                       "assignment flush");
    c.reach(edge);
    loop.abort();
    ASSERT_TRUE(eventually([&] { return loop.is_finished(); }));
    gate.open();
    EXPECT_THAT(task_log.lines(), Not(Contains(::testing::StartsWith("error|"))));
  }
}

}  // namespace
}  // namespace quennet::grpc_client
