/*
 * Tests for the client's bidirectional update stream against a fake backend. Each test opens the
 * call with rpc::stream_updates, handing it the receiving end of a request queue while the test
 * keeps the sender. Requests queued before or after opening reach the backend in order, and
 * updates the backend pushes come back through UpdateStream::next. Each coroutine runs to
 * completion on the test's runtime through run_coroutine. The cases cover ordering, ending with or
 * without a status, refusal, half-close, cancelling, dropping the stream, the message size limit
 * and the opening timeout.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async_test_support.hpp"
#include "fake_backend.hpp"
#include "grpc/feature_evaluation_client.hpp"

namespace quennet::testing {
namespace {

using rpc::CallStatus;
using rpc::StatusCode;
using ::testing::Contains;

// A subscribe request with a fixed secret; only the client id varies between tests.
corvel::StreamRequest subscribe(std::string client_id) {
  corvel::SubscribeRequest request;
  request.client_id = std::move(client_id);
  request.client_secret = "secret";
  request.role = 1;
  return corvel::StreamRequest{request};
}

// The message id is derived from the key, so two updates built with the same key and action
// compare equal.
corvel::FeatureUpdate update(std::string key, std::int32_t action = 0) {
  corvel::FeatureUpdate update;
  update.message_id = "m-" + key;
  update.feature_key = std::move(key);
  update.action = action;
  return update;
}

class UpdateStreamTest : public ::testing::Test {
 protected:
  // Moves the queue's receiver into the call, so each test opens one stream. The client is rebuilt
  // each time with its own connection and no compression.
  rpc::CallResult<rpc::UpdateStream> open(rpc::ChannelSettings settings) {
    client.emplace(rpc::Channel::open(settings, rpc::ChannelUse::own_connection, config::GrpcCompression::none));
    return run_coroutine(runtime, [&] { return rpc::stream_updates(*client, std::move(queue.receiver)); });
  }
  rpc::CallResult<rpc::UpdateStream> open() { return open(local_channel_settings(backend.target())); }

  rpc::StreamItem<corvel::FeatureUpdate> next(rpc::UpdateStream& stream) {
    return run_coroutine(runtime, [&] { return stream.next(); });
  }

  FakeBackend backend;
  runtime::MainRuntime runtime{2, 1};
  runtime::QueueEnds<corvel::StreamRequest> queue = runtime::make_queue<corvel::StreamRequest>(16);
  // The test's sender; the receiving end goes to the call.
  rpc::RequestQueue::Sender& requests = queue.sender;
  std::optional<rpc::FeatureEvaluationClient> client;
};

TEST_F(UpdateStreamTest, RequestsGoOutAsQueuedAndUpdatesComeInOrderUntilTheEnd) {
  backend.stream_metadata({{"x-stream", "1"}});
  // This request is queued before the call opens, and the backend must still receive it first.
  ASSERT_EQ(requests.try_send(subscribe("client-1")), runtime::SendResult::accepted);
  auto opened = open();
  ASSERT_TRUE(opened.has_value()) << opened.status().message;
  EXPECT_THAT(opened.response().metadata, Contains(rpc::MetadataEntry{"x-stream", "1"}));
  auto session = backend.wait_for_stream();
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(session->wait_for_requests(1));
  EXPECT_EQ(session->received()[0], subscribe("client-1"));

  corvel::Heartbeat heartbeat;
  heartbeat.config_age_ms = -1;
  ASSERT_EQ(requests.try_send(corvel::StreamRequest{heartbeat}), runtime::SendResult::accepted);
  ASSERT_TRUE(session->wait_for_requests(2));
  EXPECT_EQ(session->received()[1], corvel::StreamRequest{heartbeat});

  auto& stream = opened.response().message;
  session->push(update("a", 2));
  session->push(update("b", 5));
  auto first = next(stream);
  ASSERT_TRUE(first.is_message());
  EXPECT_EQ(first.message(), update("a", 2));
  auto second = next(stream);
  ASSERT_TRUE(second.is_message());
  EXPECT_EQ(second.message(), update("b", 5));

  // Finishing without a status ends the stream cleanly, and next keeps reporting the end after
  // that.
  session->finish();
  EXPECT_TRUE(next(stream).is_end());
  EXPECT_TRUE(next(stream).is_end());
}

TEST_F(UpdateStreamTest, AStatusEndsTheStreamAfterTheUpdatesBeforeIt) {
  auto opened = open();
  ASSERT_TRUE(opened.has_value());
  auto session = backend.wait_for_stream();
  ASSERT_NE(session, nullptr);
  session->push(update("a"));
  // The status arrives after the update pushed before it, and the stream then gives the end.
  session->finish(CallStatus{StatusCode::unavailable, "backend restarting", {}, {}});
  auto& stream = opened.response().message;
  EXPECT_TRUE(next(stream).is_message());
  auto ended = next(stream);
  ASSERT_TRUE(ended.is_status());
  EXPECT_EQ(ended.status().code, StatusCode::unavailable);
  EXPECT_EQ(ended.status().message, "backend restarting");
  EXPECT_TRUE(next(stream).is_end());
}

TEST_F(UpdateStreamTest, ARefusedStreamFailsToOpenWithTheStatusAndItsMetadata) {
  backend.refuse_streams(CallStatus{StatusCode::permission_denied, "wrong team", {}, {{"kestrune-upstream-retried", "1"}}});
  ASSERT_EQ(requests.try_send(subscribe("client-1")), runtime::SendResult::accepted);
  auto opened = open();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.status().code, StatusCode::permission_denied);
  EXPECT_EQ(opened.status().message, "wrong team");
  EXPECT_THAT(opened.status().metadata, Contains(rpc::MetadataEntry{"kestrune-upstream-retried", "1"}));
  // A refused opening leaves no call counted in flight on the channel.
  EXPECT_EQ(client->channel()->calls_in_flight(), 0u);
}

TEST_F(UpdateStreamTest, ClosingTheRequestQueueHalfClosesAndTheAnswersGoOn) {
  ASSERT_EQ(requests.try_send(subscribe("client-1")), runtime::SendResult::accepted);
  // Only the one queued request reaches the backend before the half-close, and updates still flow
  // the other way.
  requests.reset();  // the last sender goes
  auto opened = open();
  ASSERT_TRUE(opened.has_value());
  auto session = backend.wait_for_stream();
  ASSERT_NE(session, nullptr);
  auto end = session->wait_for_request_end();
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->is_end());
  EXPECT_EQ(session->received().size(), 1u);
  session->push(update("after-half-close"));
  auto item = next(opened.response().message);
  ASSERT_TRUE(item.is_message());
  EXPECT_EQ(item.message().feature_key, "after-half-close");
}

TEST_F(UpdateStreamTest, CancellingTheStreamEndsBothDirections) {
  auto opened = open();
  ASSERT_TRUE(opened.has_value());
  auto session = backend.wait_for_stream();
  ASSERT_NE(session, nullptr);
  auto& stream = opened.response().message;
  stream.cancel();
  // The backend's read side ends (as the end or as CANCELLED, whichever grpc++ reports first).
  auto end = session->wait_for_request_end();
  ASSERT_TRUE(end.has_value());
  if (end->is_status()) {
    EXPECT_EQ(end->status().code, StatusCode::cancelled);
  }
  // The client side reports CANCELLED whatever the backend saw.
  auto item = next(stream);
  ASSERT_TRUE(item.is_status());
  EXPECT_EQ(item.status().code, StatusCode::cancelled);
}

TEST_F(UpdateStreamTest, DroppingTheStreamCancelsTheCall) {
  std::optional<std::shared_ptr<FakeStreamSession>> session;
  {
    auto opened = open();
    ASSERT_TRUE(opened.has_value());
    session = backend.wait_for_stream();
  }
  ASSERT_NE(*session, nullptr);
  EXPECT_TRUE((*session)->wait_for_request_end().has_value());
}

TEST_F(UpdateStreamTest, AnUpdateOverFourMebibytesEndsTheStreamWithOutOfRange) {
  auto opened = open();
  ASSERT_TRUE(opened.has_value());
  auto session = backend.wait_for_stream();
  ASSERT_NE(session, nullptr);
  // A key of exactly max_message_bytes bytes, plus the other fields, pushes the message past the
  // limit. The stream then ends with OUT_OF_RANGE, followed by the end.
  session->push(update(std::string(rpc::max_message_bytes, 'k')));
  auto item = next(opened.response().message);
  ASSERT_TRUE(item.is_status());
  EXPECT_EQ(item.status().code, StatusCode::out_of_range);
  EXPECT_THAT(item.status().message, ::testing::HasSubstr("the limit is: 4194304 bytes"));
  EXPECT_TRUE(next(opened.response().message).is_end());
}

TEST_F(UpdateStreamTest, AnOpeningWithoutAnswerWithinTheTimeoutIsCancelled) {
  auto settings = local_channel_settings(backend.target());
  // A zero timeout expires before any answer arrives, so opening fails with CANCELLED.
  settings.request_timeout = std::chrono::seconds(0);
  auto opened = open(settings);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.status().code, StatusCode::cancelled);
  EXPECT_EQ(opened.status().message, "Timeout expired");
}

}  // namespace
}  // namespace quennet::testing
