/*
 * Tests the feature-evaluation gRPC client from the caller's side. ClientCallTest opens a client
 * on its own connection to a FakeBackend, runs each call to completion with run_coroutine on a
 * small runtime, and then checks both what came back and what the backend recorded: messages,
 * metadata both ways, failure statuses, gzip, the request timeout and the concurrency limit.
 * MalformedAnswerTest instead points the client at a RawServer that replays fixed bytes, to check
 * how undecodable, empty, repeated and oversized answers surface. Tests that control time give the
 * channel a ManualTimeSource, so a timeout fires only when the test advances it.
 */
#include <future>
#include <thread>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async_test_support.hpp"
#include "edge_process.hpp"
#include "rpc/feature_evaluation_client.hpp"
#include "proto/codec.hpp"
#include "raw_peers.hpp"
#include "runtime/spawn.hpp"
#include "runtime/time_source.hpp"
#include "test_doubles/fake_backend.hpp"

namespace quennet::testing {
namespace {

using rpc::CallStatus;
using rpc::Metadata;
using rpc::StatusCode;
using ::testing::Contains;
using ::testing::ElementsAre;

// Each test gets a fresh backend and runtime; members are destroyed in reverse order, so the
// runtime goes before the backend it was talking to.
class ClientCallTest : public ::testing::Test {
 protected:
  // Opened with ChannelUse::own_connection, so each client made here has a channel of its own
  // rather than a shared one.
  rpc::FeatureEvaluationClient client(rpc::ChannelSettings settings,
                                      config::GrpcCompression compression = config::GrpcCompression::none) {
    return rpc::FeatureEvaluationClient(rpc::Channel::open(settings, rpc::ChannelUse::own_connection, compression));
  }
  // The usual client: local settings aimed at the fake backend, with no compression.
  rpc::FeatureEvaluationClient client() { return client(local_channel_settings(backend.target())); }

  FakeBackend backend;
  runtime::MainRuntime runtime{2, 1};
};

// Both the answers and the expectations are built with this helper, so equality compares whole
// features; for example, key "flag" gives id "id-flag", team "team", active.
corvel::FeatureFull feature(std::string key) {
  corvel::FeatureFull feature;
  feature.id = "id-" + key;
  feature.key = std::move(key);
  feature.team_id = "team";
  feature.active = true;
  return feature;
}

TEST_F(ClientCallTest, UnaryCallsSendTheRequestAndReturnTheAnswerWithItsMetadata) {
  corvel::GetClientInfoResponse info;
  info.id = "client-1";
  info.team_id = "team";
  info.web_origins = {"https://a.example"};
  backend.get_client_info.answer(info, {{"x-answer", "client"}});
  backend.get_feature_by_key.answer(corvel::GetFeatureByKeyResponse{feature("flag")}, {{"x-answer", "feature"}});
  // The processed count of 2 here is what the test later reads back from the decoded answer, not
  // the number of events sent.
  backend.push_evaluation_events.answer(corvel::PushEvaluationEventsResponse{"m-1", 2});
  backend.track_metrics.answer(corvel::TrackMetricResponse{3});

  auto c = client();
  auto info_result = run_coroutine(runtime, [&] {
    return rpc::get_client_info(c, corvel::GetClientInfoRequest{"client-1", "secret"}, {{"x-request", "yes"}});
  });
  ASSERT_TRUE(info_result.has_value()) << info_result.status().message;
  EXPECT_EQ(info_result.message(), info);
  EXPECT_THAT(info_result.response().metadata, Contains(rpc::MetadataEntry{"x-answer", "client"}));
  ASSERT_EQ(backend.get_client_info.calls(), 1u);
  EXPECT_EQ(backend.get_client_info.requests()[0].message, (corvel::GetClientInfoRequest{"client-1", "secret"}));
  EXPECT_THAT(backend.get_client_info.requests()[0].head.metadata, Contains(rpc::MetadataEntry{"x-request", "yes"}));
  // The peer recorded by the backend shows the call arrived over IPv4 loopback; only the prefix is
  // checked because the client's port varies.
  EXPECT_THAT(backend.get_client_info.requests()[0].head.peer, ::testing::StartsWith("ipv4:127.0.0.1:"));

  auto feature_result = run_coroutine(runtime, [&] {
    return rpc::get_feature_by_key(c, corvel::GetFeatureByKeyRequest{"flag", "client-1", "secret"});
  });
  ASSERT_TRUE(feature_result.has_value());
  EXPECT_EQ(feature_result.message().feature, feature("flag"));
  EXPECT_EQ(backend.get_feature_by_key.requests()[0].message.feature_key, "flag");

  // Two events, of which only the first has a key, so the comparison below checks that the whole
  // list, defaults included, arrives unchanged.
  corvel::PushEvaluationEventsRequest events;
  events.events.resize(2);
  events.events[0].feature_key = "flag";
  auto events_result = run_coroutine(runtime, [&] { return rpc::push_evaluation_events(c, events); });
  ASSERT_TRUE(events_result.has_value());
  EXPECT_EQ(events_result.message().processed_count, 2);
  EXPECT_EQ(backend.push_evaluation_events.requests()[0].message, events);

  auto metrics_result = run_coroutine(runtime, [&] { return rpc::track_metrics(c, corvel::TrackMetricRequest{}); });
  ASSERT_TRUE(metrics_result.has_value());
  EXPECT_EQ(metrics_result.message().processed_count, 3);
}

// Each client-streaming call is recorded as one request whose message is the list of rows
// streamed, so three calls give three requests of one, zero and three rows.
TEST_F(ClientCallTest, PushUserAssignmentsStreamsEveryRowAndReturnsTheAck) {
  backend.push_user_assignments.answer(corvel::Ack{"ack-1"});
  corvel::UserFlagAssignment row{"user", "feature", "env", true, "client", "secret", "blue"};
  auto c = client();

  auto one = run_coroutine(runtime, [&] { return rpc::push_user_assignments(c, {row}); });
  ASSERT_TRUE(one.has_value()) << one.status().message;
  EXPECT_EQ(one.message().message_id, "ack-1");

  // An empty list still makes a call, and the backend still acknowledges it.
  auto none = run_coroutine(runtime, [&] { return rpc::push_user_assignments(c, {}); });
  ASSERT_TRUE(none.has_value());

  auto three = run_coroutine(runtime, [&] { return rpc::push_user_assignments(c, {row, row, row}); });
  ASSERT_TRUE(three.has_value());

  auto requests = backend.push_user_assignments.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_THAT(requests[0].message, ElementsAre(row));
  EXPECT_TRUE(requests[1].message.empty());
  EXPECT_EQ(requests[2].message.size(), 3u);
}

// Each code travels back with its message and trailing metadata; the last case checks that an
// empty message stays empty.
TEST_F(ClientCallTest, BackendStatusesReachTheCallerWithTheirMetadata) {
  struct Case {
    StatusCode code;
    std::string message;
    Metadata metadata;
  };
  const std::vector<Case> cases = {
      {StatusCode::not_found, "no such flag", {}},
      {StatusCode::unavailable, "upstream down", {{"kestrune-upstream-retried", "1"}}},
      {StatusCode::unauthenticated, "bad secret", {{"x-reason", "expired"}}},
      {StatusCode::resource_exhausted, "", {}},
  };
  auto c = client();
  for (const auto& test : cases) {
    // fail replaces the previous outcome, so one client is reused across all the cases.
    backend.get_feature_by_key.fail(CallStatus{test.code, test.message, {}, test.metadata});
    auto result = run_coroutine(runtime, [&] { return rpc::get_feature_by_key(c, {}); });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.status().code, test.code);
    EXPECT_EQ(result.status().message, test.message);
    // Only the presence of each given entry is checked, so any extra entries in the status
    // metadata do not fail the case.
    for (const auto& entry : test.metadata) EXPECT_THAT(result.status().metadata, Contains(entry));
  }
}

// Large repetitive payloads both ways (a 5000-byte client id out, a 10000-byte id back) confirm
// that compressed requests decode to the same message on the backend.
TEST_F(ClientCallTest, GzipClientSendsCompressedRequestsTheBackendAccepts) {
  corvel::GetClientInfoResponse info;
  info.id = std::string(10000, 'a');
  backend.get_client_info.answer(info);
  auto c = client(local_channel_settings(backend.target()), config::GrpcCompression::gzip);
  corvel::GetClientInfoRequest request{std::string(5000, 'c'), "secret"};
  auto result = run_coroutine(runtime, [&] { return rpc::get_client_info(c, request); });
  ASSERT_TRUE(result.has_value()) << result.status().message;
  EXPECT_EQ(result.message().id.size(), 10000u);
  EXPECT_EQ(backend.get_client_info.requests()[0].message, request);
}

// The backend waits 3 s before answering, longer than either timeout tried, so both calls must end
// through the timeout.
TEST_F(ClientCallTest, NoResponseWithinTheRequestTimeoutIsCancelledWithTimeoutExpired) {
  backend.get_client_info.delay(std::chrono::milliseconds(3000));
  // A zero timeout counts as already expired, not as no timeout at all.
  for (auto timeout : {std::chrono::seconds(0), std::chrono::seconds(1)}) {
    auto settings = local_channel_settings(backend.target());
    settings.request_timeout = timeout;
    auto c = client(settings);
    auto result = run_coroutine(runtime, [&] { return rpc::get_client_info(c, {}); });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.status().code, StatusCode::cancelled);
    EXPECT_EQ(result.status().message, "Timeout expired");
    // No call is left counted in flight after a timeout, so its place under the concurrency limit
    // has been given back.
    EXPECT_EQ(c.channel()->calls_in_flight(), 0u);
  }
}

// Nothing accepts connections on that port, so the call fails with unavailable rather than
// hanging.
TEST_F(ClientCallTest, AnUnreachableBackendFailsWithUnavailable) {
  const RefusingLoopbackPort refusing;
  auto c = client(local_channel_settings("ipv4:127.0.0.1:" + std::to_string(refusing.port())));
  auto result = run_coroutine(runtime, [&] { return rpc::get_client_info(c, {}); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.status().code, StatusCode::unavailable);
}

// With a limit of 1, the handler holds the first call until release, which leaves the second
// waiting inside the client.
TEST_F(ClientCallTest, CallsBeyondTheConcurrencyLimitWaitForAPlace) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> first_arrived;
  std::atomic<int> arrivals{0};
  backend.get_client_info.answer_with([&](const rpc::Request<corvel::GetClientInfoRequest>&) {
    // fetch_add returns the old value, so only the first arrival blocks; any later call is
    // answered at once.
    if (arrivals.fetch_add(1) == 0) {
      first_arrived.set_value();
      released.wait();
    }
    return rpc::CallResult<corvel::GetClientInfoResponse>(rpc::Response<corvel::GetClientInfoResponse>{});
  });
  auto settings = local_channel_settings(backend.target());
  settings.concurrency_limit = 1;
  auto c = client(settings);

  // The coroutine takes the client and the promise by value, so it can run on after start_call
  // returns; the future reports whether the call succeeded.
  auto start_call = [&] {
    auto done = std::make_shared<std::promise<bool>>();
    auto future = done->get_future();
    runtime::spawn_detached(
        runtime.executor(),
        [](rpc::FeatureEvaluationClient c, std::shared_ptr<std::promise<bool>> done) -> boost::asio::awaitable<void> {
          // Named: g++ 12 destroys a braced temporary of a co_await expression twice.
          corvel::GetClientInfoRequest request;
          auto result = co_await rpc::get_client_info(c, std::move(request));
          done->set_value(result.has_value());
        }(c, done),
        "test call");
    return future;
  };

  auto first = start_call();
  first_arrived.get_future().wait();
  auto second = start_call();
  // The first call holds the only place: the second is not on the wire.
  EXPECT_EQ(c.channel()->calls_in_flight(), 1u);
  EXPECT_EQ(backend.get_client_info.calls(), 1u);
  // Going 200 ms without the second call finishing, and with the backend still at one call, shows
  // that the second call is held back rather than merely slow.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(backend.get_client_info.calls(), 1u);
  // Ending the first call frees the place; the second then goes out, and the backend count reaches
  // 2.
  release.set_value();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(backend.get_client_info.calls(), 2u);
  EXPECT_EQ(c.channel()->calls_in_flight(), 0u);
}

// With a 5 s timeout: the second call is queued at 0 s and dispatched when the first ends at 4 s.
// It is answered at 8 s, which is 8 s after queuing but only 4 s after dispatch, so it must
// succeed.
TEST_F(ClientCallTest, TheRequestTimeoutRunsFromDispatchNotFromTheWaitForAPlace) {
  auto time = std::make_shared<runtime::ManualTimeSource>();
  std::promise<void> release_first;
  std::promise<void> release_second;
  std::shared_future<void> first_released = release_first.get_future().share();
  std::shared_future<void> second_released = release_second.get_future().share();
  std::promise<void> first_arrived;
  std::promise<void> second_arrived;
  std::atomic<int> arrivals{0};
  backend.get_client_info.answer_with([&](const rpc::Request<corvel::GetClientInfoRequest>&) {
    if (arrivals.fetch_add(1) == 0) {
      first_arrived.set_value();
      first_released.wait();
    } else {
      second_arrived.set_value();
      second_released.wait();
    }
    return rpc::CallResult<corvel::GetClientInfoResponse>(rpc::Response<corvel::GetClientInfoResponse>{});
  });
  auto settings = local_channel_settings(backend.target());
  settings.concurrency_limit = 1;
  settings.request_timeout = std::chrono::seconds(5);
  settings.time_source = time;
  auto c = client(settings);
  auto start_call = [&] {
    auto done = std::make_shared<std::promise<std::string>>();
    auto future = done->get_future();
    runtime::spawn_detached(
        runtime.executor(),
        [](rpc::FeatureEvaluationClient c,
           std::shared_ptr<std::promise<std::string>> done) -> boost::asio::awaitable<void> {
          corvel::GetClientInfoRequest request;
          auto result = co_await rpc::get_client_info(c, std::move(request));
          done->set_value(result.has_value() ? "ok" : result.status().message);
        }(c, done),
        "test call");
    return future;
  };

  auto first = start_call();
  first_arrived.get_future().wait();
  auto second = start_call();  // queued behind the first from time 0
  // Waits until the first call's timeout watch is asleep on the time source, so the advance below
  // cannot happen before that watch starts. At this point the second call has no watch, because it
  // has not been dispatched.
  ASSERT_TRUE(time->wait_for_sleepers(1, std::chrono::seconds(10)));
  time->advance(std::chrono::seconds(4));
  release_first.set_value();
  EXPECT_EQ(first.get(), "ok");
  second_arrived.get_future().wait();  // dispatched at 4 s
  // 8 s after it was queued, 4 s after its dispatch: still in time.
  time->advance(std::chrono::seconds(4));
  release_second.set_value();
  EXPECT_EQ(second.get(), "ok");
  EXPECT_EQ(c.channel()->calls_in_flight(), 0u);
  // A call returns only once its timeout watch has ended: none is left asleep on the time source,
  // where it would keep the source alive past the runtime.
  EXPECT_EQ(time->sleeper_count(), 0u);
}

// The timeout here runs only on the manual time source, so the backend's handler stays blocked and
// only the advance can end the call.
TEST_F(ClientCallTest, ARequestTimeoutOnTheTimeSourceCancelsTheCall) {
  auto time = std::make_shared<runtime::ManualTimeSource>();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The call may be cancelled before the backend's handler runs, which can then start after this
  // test body has returned: it holds its own share of the future.
  backend.get_client_info.answer_with([released](const rpc::Request<corvel::GetClientInfoRequest>&) {
    released.wait();
    return rpc::CallResult<corvel::GetClientInfoResponse>(rpc::Response<corvel::GetClientInfoResponse>{});
  });
  auto settings = local_channel_settings(backend.target());
  settings.request_timeout = std::chrono::seconds(5);
  settings.time_source = time;
  auto c = client(settings);
  // A separate thread moves time because run_coroutine blocks this one until the call returns.
  // Advancing by exactly the 5 s timeout is enough to fire it.
  std::thread mover([&] {
    if (time->wait_for_sleepers(1, std::chrono::seconds(10))) time->advance(std::chrono::seconds(5));
  });
  auto result = run_coroutine(runtime, [&] { return rpc::get_client_info(c, {}); });
  mover.join();
  // Released after the result is in, so the backend's handler thread, if it ever started, can
  // return.
  release.set_value();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.status().code, StatusCode::cancelled);
  EXPECT_EQ(result.status().message, "Timeout expired");
}

// With no place ever free, only the zero timeout ends the wait; the backend sees no call at all.
TEST_F(ClientCallTest, AZeroConcurrencyLimitTimesOutInsteadOfWaitingForEver) {
  auto settings = local_channel_settings(backend.target());
  settings.concurrency_limit = 0;
  settings.request_timeout = std::chrono::seconds(0);
  auto c = client(settings);
  auto result = run_coroutine(runtime, [&] { return rpc::get_client_info(c, {}); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.status().code, StatusCode::cancelled);
  EXPECT_EQ(result.status().message, "Timeout expired");
  EXPECT_EQ(backend.get_client_info.calls(), 0u);
}

// Answers that a corvel backend would never send.
class MalformedAnswerTest : public ::testing::Test {
 protected:
  // A server that replays `answer` is started for this one call; the client dials its loopback
  // port directly and is run to completion before the server goes away.
  template <class Call>
  auto call_against(RawAnswer answer, Call call) {
    RawServer server(std::move(answer));
    rpc::FeatureEvaluationClient c(
        rpc::Channel::open(local_channel_settings("ipv4:127.0.0.1:" + std::to_string(server.port())),
                           rpc::ChannelUse::own_connection, config::GrpcCompression::none));
    return run_coroutine(runtime, [&] { return call(c); });
  }

  runtime::MainRuntime runtime{2, 1};
};

// Grows the description one byte at a time until the encoded response is exactly `size` bytes; if
// the length ever jumps past `size`, the test is failed and an empty string is returned.
std::string feature_response_of_size(std::size_t size) {
  // A description sized so that the whole encoded response is `size` bytes.
  corvel::GetFeatureByKeyResponse response{corvel::FeatureFull{}};
  for (std::size_t description = size - 16;; ++description) {
    response.feature->description.assign(description, 'd');
    const std::size_t length = corvel::encoded_len(response);
    if (length == size) break;
    if (length > size) ADD_FAILURE() << "cannot build a response of " << size << " bytes";
    if (length > size) return {};
  }
  std::string bytes;
  corvel::encode(response, bytes);
  return bytes;
}

// The expected text comes from the same decoder the client uses, so the client must pass the
// decoder's error through unchanged under internal.
TEST_F(MalformedAnswerTest, UndecodableAnswerFailsWithInternalAndTheDecodeFailureText) {
  const std::string bad =
      "\x0a\x05"
      "ab";  // a length running past the end
  auto expected = corvel::decode<corvel::GetFeatureByKeyResponse>(bad);
  ASSERT_FALSE(expected.has_value());
  auto result = call_against(RawAnswer{{bad}}, [](auto c) { return rpc::get_feature_by_key(c, {}); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.status().code, StatusCode::internal);
  EXPECT_EQ(result.status().message, expected.error().text());
}

// An OK status with no message is an internal error for both unary and client-streaming calls.
TEST_F(MalformedAnswerTest, OkWithoutAMessageIsMissingResponseMessage) {
  auto unary = call_against(RawAnswer{{}}, [](auto c) { return rpc::get_client_info(c, {}); });
  ASSERT_FALSE(unary.has_value());
  EXPECT_EQ(unary.status().code, StatusCode::internal);
  EXPECT_EQ(unary.status().message, "Missing response message.");

  auto streaming =
      call_against(RawAnswer{{}}, [](auto c) { return rpc::push_user_assignments(c, {corvel::UserFlagAssignment{}}); });
  ASSERT_FALSE(streaming.has_value());
  EXPECT_EQ(streaming.status().message, "Missing response message.");
}

// When two messages arrive, the first one is decoded and the second is ignored, so the count is 1.
TEST_F(MalformedAnswerTest, TheFirstOfSeveralAnswerMessagesIsTheAnswer) {
  std::string first;
  corvel::encode(corvel::TrackMetricResponse{1}, first);
  std::string second;
  corvel::encode(corvel::TrackMetricResponse{2}, second);
  auto result = call_against(RawAnswer{{first, second}}, [](auto c) { return rpc::track_metrics(c, {}); });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result.message().processed_count, 1);
}

// Exactly max_message_bytes decodes; one byte more fails with out_of_range, and the text reports
// the size found and the limit, 4194305 and 4194304 bytes.
TEST_F(MalformedAnswerTest, AnswersOverFourMebibytesFailWithOutOfRange) {
  auto at_limit = call_against(RawAnswer{{feature_response_of_size(rpc::max_message_bytes)}},
                               [](auto c) { return rpc::get_feature_by_key(c, {}); });
  ASSERT_TRUE(at_limit.has_value()) << at_limit.status().message;

  auto over = call_against(RawAnswer{{feature_response_of_size(rpc::max_message_bytes + 1)}},
                           [](auto c) { return rpc::get_feature_by_key(c, {}); });
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.status().code, StatusCode::out_of_range);
  EXPECT_EQ(over.status().message,
            "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes");
}

}  // namespace
}  // namespace quennet::testing
