/*
 * Tests the retrying backend calls for client information, a flag by key and the encoded
 * evaluation-event push, all against the in-process fake backend held by BackendTestState. Each
 * test scripts the fake's answer or failure for one RPC, runs the call to its end through the
 * fixture's run helper, then checks the returned CallResult together with the fake's call count
 * and recorded requests. Retry counts come from fast_policy. One test instead spawns the call
 * detached and moves the time source by hand to watch each pause between attempts. A last test
 * checks the text status_display_text makes of a status.
 */
#include "grpc_client/backend_calls.hpp"

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend_test_state.hpp"
#include "eventually.hpp"
#include "grpc_client/retry_policy.hpp"
#include "proto/codec.hpp"

namespace quennet::grpc_client {
namespace {

using rpc::CallStatus;
using rpc::StatusCode;
using testing::BackendTestState;

// With the default of 3, a transient failure costs four attempts in the tests below: the first
// call plus three retries. A value of 0 leaves exactly one attempt.
BackendRetryPolicy fast_policy(std::uint64_t max_attempts = 3) { return BackendRetryPolicy(max_attempts, 0); }

// The message is "backend says " followed by the code's name, so a test can rebuild the expected
// message from the code alone. Details stay empty and the metadata is passed through, which lets a
// test check that it comes back.
CallStatus status_of(StatusCode code, rpc::Metadata metadata = {}) {
  return CallStatus{code, "backend says " + std::string(rpc::status_code_name(code)), {}, std::move(metadata)};
}

// gtest builds a fresh fixture for each test, so call counts start at zero in every test but
// accumulate across the loop iterations inside one test.
class BackendCallsTest : public ::testing::Test {
 protected:
  rpc::CallResult<corvel::GetClientInfoResponse> client_info(BackendRetryPolicy policy) {
    return fixture.run([&]() {
      std::string id = "client-1";
      std::string secret = "secret-1";
      return get_client_info_with_retry(fixture.state->backend.backend_client, id, secret, policy,
                                        fixture.state->settings.time);
    });
  }
  rpc::CallResult<corvel::GetFeatureByKeyResponse> feature(BackendRetryPolicy policy) {
    return fixture.run([&]() {
      std::string key = "flag-1";
      std::string id = "client-1";
      std::string secret = "secret-1";
      return get_feature_by_key_with_retry(fixture.state->backend.backend_client, key, id, secret, policy,
                                           fixture.state->settings.time);
    });
  }
  // The request is encoded once, outside the coroutine, so every attempt sends the same bytes.
  // `encoded` outlives the call because run waits for the coroutine to end.
  rpc::CallResult<corvel::PushEvaluationEventsResponse> push(std::vector<corvel::FeatureEvaluationEvent> events,
                                                             BackendRetryPolicy policy) {
    corvel::PushEvaluationEventsRequest request;
    request.events = std::move(events);
    std::string encoded;
    corvel::encode(request, encoded);
    return fixture.run([&]() {
      return push_encoded_evaluation_events_with_retry(fixture.state->backend.backend_client, encoded, policy,
                                                       fixture.state->settings.time);
    });
  }

  BackendTestState fixture;
};

// Every code: the transient ones are retried until the retries are used up (3 retries, 4 attempts),
// every other one ends the call after its first attempt. The last attempt's status comes back whole.
TEST_F(BackendCallsTest, OnlyTransientCodesAreRetried) {
  // attempts is the number of calls the fake backend must receive for one call that fails with
  // code.
  struct Case {
    StatusCode code;
    std::size_t attempts;
  };
  // The codes expected to take four attempts are unknown, deadline_exceeded, resource_exhausted,
  // aborted, internal and unavailable; every other failing code takes one. ok is left out because
  // it is not a failure.
  const std::vector<Case> cases = {
      {StatusCode::cancelled, 1},
      {StatusCode::unknown, 4},
      {StatusCode::invalid_argument, 1},
      {StatusCode::deadline_exceeded, 4},
      {StatusCode::not_found, 1},
      {StatusCode::already_exists, 1},
      {StatusCode::permission_denied, 1},
      {StatusCode::resource_exhausted, 4},
      {StatusCode::failed_precondition, 1},
      {StatusCode::aborted, 4},
      {StatusCode::out_of_range, 1},
      {StatusCode::unimplemented, 1},
      {StatusCode::internal, 4},
      {StatusCode::unavailable, 4},
      {StatusCode::data_loss, 1},
      {StatusCode::unauthenticated, 1},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(std::string(rpc::status_code_name(test.code)));
    // Counts are read before each case because the fixture is shared by all cases, so attempts are
    // measured as differences.
    const std::size_t info_before = fixture.backend.get_client_info.calls();
    const std::size_t feature_before = fixture.backend.get_feature_by_key.calls();
    const std::size_t push_before = fixture.backend.push_evaluation_events.calls();
    // Only the client-info failure carries the x-trace entry, which checks that the metadata of
    // the last attempt is returned intact.
    fixture.backend.get_client_info.fail(status_of(test.code, {{"x-trace", "t1"}}));
    fixture.backend.get_feature_by_key.fail(status_of(test.code));
    fixture.backend.push_evaluation_events.fail(status_of(test.code));

    auto info = client_info(fast_policy());
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.status().code, test.code);
    EXPECT_EQ(info.status().message, status_of(test.code).message);
    EXPECT_THAT(info.status().metadata, ::testing::Contains(rpc::MetadataEntry{"x-trace", "t1"}));
    EXPECT_EQ(fixture.backend.get_client_info.calls() - info_before, test.attempts);

    auto fetched = feature(fast_policy());
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.status().code, test.code);
    EXPECT_EQ(fixture.backend.get_feature_by_key.calls() - feature_before, test.attempts);

    // A single default event is enough here, since the push's retry decision depends only on the
    // code.
    std::vector<corvel::FeatureEvaluationEvent> events(1);
    auto pushed = push(events, fast_policy());
    ASSERT_FALSE(pushed.has_value());
    EXPECT_EQ(pushed.status().code, test.code);
    EXPECT_EQ(fixture.backend.push_evaluation_events.calls() - push_before, test.attempts);
  }
}

// The marker of a failure already retried upstream ends the credential and flag calls at once,
// whatever its value; the evaluation-event push looks at the code alone.
TEST_F(BackendCallsTest, UpstreamRetriedMarkerEndsCredentialAndFlagCallsButNotThePush) {
  // Without the marker, unavailable would be retried to four attempts. The credential and flag
  // calls stop after one, while the push still makes all four and returns the marker in its final
  // status.
  const CallStatus marked = status_of(StatusCode::unavailable, {{"kestrune-upstream-retried", ""}});
  fixture.backend.get_client_info.fail(marked);
  fixture.backend.get_feature_by_key.fail(marked);
  fixture.backend.push_evaluation_events.fail(marked);

  auto info = client_info(fast_policy());
  ASSERT_FALSE(info.has_value());
  EXPECT_TRUE(has_upstream_retried_marker(info.status()));
  EXPECT_EQ(fixture.backend.get_client_info.calls(), 1u);

  auto fetched = feature(fast_policy());
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fixture.backend.get_feature_by_key.calls(), 1u);

  auto pushed = push(std::vector<corvel::FeatureEvaluationEvent>(2), fast_policy());
  ASSERT_FALSE(pushed.has_value());
  EXPECT_TRUE(has_upstream_retried_marker(pushed.status()));
  EXPECT_EQ(fixture.backend.push_evaluation_events.calls(), 4u);
}

// The pauses between attempts (1, 2, 4 ms) are slept on the state's time source: the next attempt
// comes only once that time has moved by the whole pause.
TEST_F(BackendCallsTest, RetriesPauseOnTheStatesTimeSource) {
  using namespace std::chrono_literals;
  fixture.time->pass_short_sleeps(0ns);
  fixture.backend.get_client_info.fail(status_of(StatusCode::unavailable));
  // The coroutine runs detached so the test thread stays free to move the clock. The promise
  // reports whether the call ended in success.
  std::promise<bool> done;
  std::future<bool> finished = done.get_future();
  boost::asio::co_spawn(
      fixture.runtime.executor(),
      [&]() -> boost::asio::awaitable<void> {
        std::string id = "client-1";
        std::string secret = "secret-1";
        auto result = co_await get_client_info_with_retry(fixture.state->backend.backend_client, id, secret,
                                                          fast_policy(), fixture.state->settings.time);
        done.set_value(result.has_value());
      },
      boost::asio::detached);
  // Holds the number of calls the fake has seen when the next pause starts; the first pause
  // follows the first attempt.
  std::size_t attempts = 1;
  for (auto pause : {1ms, 2ms, 4ms}) {
    SCOPED_TRACE(pause.count());
    // Waits up to 20 s of real time for the coroutine to be asleep on the time source before
    // checking the count.
    ASSERT_TRUE(fixture.time->wait_for_sleepers(1, std::chrono::seconds(20)));
    EXPECT_EQ(fixture.backend.get_client_info.calls(), attempts);
    // Advancing to 1 ns short of the pause must leave the coroutine asleep, and the last
    // nanosecond must wake it. For the 2 ms pause this means 1 999 999 ns and then 1 ns.
    fixture.time->advance(pause - 1ns);
    EXPECT_EQ(fixture.time->sleeper_count(), 1u) << "woken before the pause was over";
    fixture.time->advance(1ns);
    // The pause is over: the next attempt follows (and may already be pausing again).
    EXPECT_TRUE(quennet::testing::eventually(
        [&] { return fixture.backend.get_client_info.calls() == attempts + 1; }))
        << fixture.backend.get_client_info.calls();
    ++attempts;
  }
  // After the third pause the fourth attempt fails too, the retries are used up, and the coroutine
  // completes the promise with false.
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(finished.get());
  EXPECT_EQ(fixture.backend.get_client_info.calls(), 4u);
}

// max_attempts of 0 means no retries, so unavailable ends after its single attempt.
TEST_F(BackendCallsTest, NoRetriesMeansOneAttemptEvenForATransientFailure) {
  fixture.backend.get_client_info.fail(status_of(StatusCode::unavailable));
  auto info = client_info(fast_policy(0));
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.status().code, StatusCode::unavailable);
  EXPECT_EQ(fixture.backend.get_client_info.calls(), 1u);
}

// Each attempt sends the same request; the first success ends the call with the whole response.
TEST_F(BackendCallsTest, RetriesSendIdenticalRequestsAndStopAtTheFirstSuccess) {
  // seen counts answers: values 0 and 1 fail with internal and the third succeeds, so exactly
  // three requests are recorded.
  std::atomic<int> seen{0};
  fixture.backend.push_evaluation_events.answer_with([&](const auto&) {
    using Result = rpc::CallResult<corvel::PushEvaluationEventsResponse>;
    if (seen.fetch_add(1) < 2) return Result(status_of(StatusCode::internal));
    // Filled in named steps: g++ takes a braced response for maybe uninitialised when optimising.
    rpc::Response<corvel::PushEvaluationEventsResponse> answer;
    answer.message.message_id = "m-1";
    answer.message.processed_count = 2;
    answer.metadata = {{"x-answer", "yes"}};
    return Result(std::move(answer));
  });
  // The two events set different fields, so a re-sent request that lost or changed any of them
  // fails the equality check.
  std::vector<corvel::FeatureEvaluationEvent> events(2);
  events[0].feature_key = "first";
  events[0].evaluation_context = {{"country", "NL"}, {"plan", "pro"}};
  events[0].evaluated_at_unix_ms = 17;
  events[1].feature_key = "second";
  events[1].variant = "blue";
  events[1].source = 2;

  auto pushed = push(events, fast_policy());
  ASSERT_TRUE(pushed.has_value()) << pushed.status().message;
  EXPECT_EQ(pushed.message().processed_count, 2);
  EXPECT_THAT(pushed.response().metadata, ::testing::Contains(rpc::MetadataEntry{"x-answer", "yes"}));
  auto requests = fixture.backend.push_evaluation_events.requests();
  ASSERT_EQ(requests.size(), 3u);
  // Each of the three attempts must carry the same events, not only the last one.
  for (const auto& request : requests) EXPECT_EQ(request.message.events, events);

  // A successful client-info call records one request. The feature call fails with unavailable, so
  // its four requests are each compared with the same key and credentials; its result is ignored.
  fixture.backend.get_client_info.answer(testing::client_info("client-1"));
  ASSERT_TRUE(client_info(fast_policy()).has_value());
  fixture.backend.get_feature_by_key.fail(status_of(StatusCode::unavailable));
  (void)feature(fast_policy());
  for (const auto& request : fixture.backend.get_feature_by_key.requests()) {
    EXPECT_EQ(request.message, (corvel::GetFeatureByKeyRequest{"flag-1", "client-1", "secret-1"}));
  }
  EXPECT_EQ(fixture.backend.get_client_info.requests()[0].message,
            (corvel::GetClientInfoRequest{"client-1", "secret-1"}));
}

// Messages are quoted with C-style escapes, so \x01 appears as the four characters \x01. Details
// appear as a list of byte values, so 0x08 and 0xff become [8, 255]. The single zero byte of
// trace-bin shows as [0].
TEST(StatusDisplayText, ShowsCodeMessageDetailsAndMetadata) {
  EXPECT_EQ(status_display_text(CallStatus{StatusCode::unavailable, "connection refused", {}, {}}),
            R"(status: Unavailable, message: "connection refused", details: [], metadata: {})");
  EXPECT_EQ(
      status_display_text(CallStatus{StatusCode::internal,
                                     "say \"hi\"\n\x01",
                                     std::string("\x08\xff", 2),
                                     {{"kestrune-upstream-retried", "1"}, {"trace-bin", std::string("\x00", 1)}}}),
      R"(status: Internal, message: "say \"hi\"\n\x01", details: [8, 255], metadata: {"kestrune-upstream-retried": "1", "trace-bin": [0]})");
}

}  // namespace
}  // namespace quennet::grpc_client
