/*
 * Drives the gRPC server end to end from below its typed API. ServerDispatchTest sends hand-built
 * bytes to a FakeBackend through raw_call, checking routing, size limits, compression, metadata
 * filtering, streaming, concurrency and stopping. The later tests build
 * rpc::FeatureEvaluationServer directly over PeersAndOpenStreamsService and drive it with the
 * typed client, a handed socket or RawH2Connection. The admission and stop tests read the server's
 * activity() counters to see how many calls exist and how many still wait for their request.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "async_test_support.hpp"
#include "eventually.hpp"
#include "rpc/feature_evaluation_client.hpp"
#include "rpc/feature_evaluation_server.hpp"
#include "rpc/method_table.hpp"
#include "refusing_service.hpp"
#include "runtime/spawn.hpp"
#include "proto/codec.hpp"
#include "raw_h2.hpp"
#include "raw_peers.hpp"
#include "test_doubles/fake_backend.hpp"

namespace quennet::testing {
namespace {

using rpc::CallStatus;
using rpc::StatusCode;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Encodes with the corvel codec into a fresh string, giving the exact bytes the server should
// decode or send.
template <class M>
std::string encoded(const M& message) {
  std::string bytes;
  corvel::encode(message, bytes);
  return bytes;
}

// Each test gets a fresh FakeBackend and reaches it only through raw_call, so the bytes on the
// wire are exactly those the test builds.
class ServerDispatchTest : public ::testing::Test {
 protected:
  RawCallResult call(std::string path, std::vector<std::string> messages, std::optional<std::string> compression = {},
                     rpc::Metadata metadata = {}) {
    return raw_call(backend.port(),
                    RawCallOptions{std::move(path), std::move(messages), std::move(compression), std::move(metadata)});
  }

  FakeBackend backend;
};

// Covers every unary method and the client-streaming push_user_assignments: the path alone picks
// the operation, and each one receives a request equal to the one encoded. The two rows sent to
// push_user_assignments arrive as one request holding both, in order.
TEST_F(ServerDispatchTest, EachUnaryMethodReachesItsOperationWithTheDecodedRequest) {
  corvel::EvaluateRequest evaluate;
  evaluate.feature_key = "flag";
  backend.evaluate.answer(corvel::EvaluateResponse{true});
  auto evaluated = call(std::string(rpc::method_path(rpc::Method::evaluate)), {encoded(evaluate)});
  EXPECT_EQ(evaluated.status.code, StatusCode::ok);
  EXPECT_THAT(evaluated.messages, ElementsAre(encoded(corvel::EvaluateResponse{true})));
  ASSERT_EQ(backend.evaluate.calls(), 1u);
  EXPECT_EQ(backend.evaluate.requests()[0].message, evaluate);

  corvel::ListUserFlagAssignmentsRequest list{"client", "secret", "env", "feature"};
  call(std::string(rpc::method_path(rpc::Method::list_user_assignments)), {encoded(list)});
  ASSERT_EQ(backend.list_user_assignments.calls(), 1u);
  EXPECT_EQ(backend.list_user_assignments.requests()[0].message, list);

  corvel::GetFeatureByKeyRequest feature{"flag", "client", "secret"};
  call(std::string(rpc::method_path(rpc::Method::get_feature_by_key)), {encoded(feature)});
  EXPECT_EQ(backend.get_feature_by_key.requests().at(0).message, feature);

  corvel::GetClientInfoRequest info{"client", "secret"};
  call(std::string(rpc::method_path(rpc::Method::get_client_info)), {encoded(info)});
  EXPECT_EQ(backend.get_client_info.requests().at(0).message, info);

  corvel::PushEvaluationEventsRequest events;
  events.events.resize(1);
  call(std::string(rpc::method_path(rpc::Method::push_evaluation_events)), {encoded(events)});
  EXPECT_EQ(backend.push_evaluation_events.requests().at(0).message, events);

  corvel::TrackMetricRequest metrics;
  metrics.client_id = "client";
  call(std::string(rpc::method_path(rpc::Method::track_metrics)), {encoded(metrics)});
  EXPECT_EQ(backend.track_metrics.requests().at(0).message, metrics);

  corvel::UserFlagAssignment row{"user", "feature", "env", true, "client", "secret", ""};
  call(std::string(rpc::method_path(rpc::Method::push_user_assignments)), {encoded(row), encoded(row)});
  EXPECT_THAT(backend.push_user_assignments.requests().at(0).message, ElementsAre(row, row));
}

TEST_F(ServerDispatchTest, PathsThatAreNoMethodGetUnimplementedWithoutReachingTheService) {
  // Method names match exactly. A lower-case name, a trailing slash, an unknown method and another
  // service all miss, each with an empty status message.
  for (const std::string path : {"/corvel.FeatureEvaluation/evaluate", "/corvel.FeatureEvaluation/Evaluate/",
                                 "/corvel.FeatureEvaluation/MadeUp", "/other.Service/Evaluate"}) {
    auto result = call(path, {encoded(corvel::EvaluateRequest{})});
    EXPECT_EQ(result.status.code, StatusCode::unimplemented) << path;
    EXPECT_EQ(result.status.message, "") << path;
  }
  // None of the four paths reaches the evaluate operation, not even the one that differs only by
  // case.
  EXPECT_EQ(backend.evaluate.calls(), 0u);
}

TEST_F(ServerDispatchTest, TheQueryOfATargetIsNoPartOfThePath) {
  EXPECT_EQ(rpc::find_method("/corvel.FeatureEvaluation/Evaluate?x=1"), rpc::Method::evaluate);
  EXPECT_EQ(rpc::find_method("/corvel.FeatureEvaluation/Evaluate"), rpc::Method::evaluate);
  // A trailing slash still fails after the query is cut away, so the cut comes before an exact
  // match.
  EXPECT_EQ(rpc::find_method("/corvel.FeatureEvaluation/Evaluate/?x"), std::nullopt);
  EXPECT_EQ(rpc::find_method(""), std::nullopt);
}

TEST_F(ServerDispatchTest, MalformedUnaryBodiesAreRefusedBeforeTheServiceIsCalled) {
  const std::string path(rpc::method_path(rpc::Method::get_client_info));
  // Bytes the codec refuses. The assertion below makes sure they fail to decode, so the expected
  // error text comes from the decoder itself.
  const std::string bad =
      "\x0a\x09"
      "abc";
  auto expected = corvel::decode<corvel::GetClientInfoRequest>(bad);
  ASSERT_FALSE(expected.has_value());
  const std::string good = encoded(corvel::GetClientInfoRequest{"client", "secret"});

  struct Case {
    std::vector<std::string> messages;
    StatusCode code;
    std::string message;
  };
  // No message at all gets INTERNAL with its own text. An undecodable message, even after a good
  // one, reports the decoder's error. One byte over max_message_bytes gets OUT_OF_RANGE, with
  // 4194304 + 1 = 4194305 in the text.
  const std::vector<Case> cases = {
      {{}, StatusCode::internal, "Missing request message."},
      {{bad}, StatusCode::internal, expected.error().text()},
      {{good, bad}, StatusCode::internal, expected.error().text()},
      {{std::string(rpc::max_message_bytes + 1, 'x')},
       StatusCode::out_of_range,
       "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes"},
  };
  for (const auto& test : cases) {
    auto result = call(path, test.messages);
    EXPECT_EQ(result.status.code, test.code);
    EXPECT_EQ(result.status.message, test.message);
  }
  // No case reaches the operation.
  EXPECT_EQ(backend.get_client_info.calls(), 0u);
}

TEST_F(ServerDispatchTest, ARequestOfExactlyTheLimitIsDecodedPlainOrInflated) {
  corvel::GetClientInfoRequest request;
  request.client_id = std::string(rpc::max_message_bytes - 5, 'c');  // key and a 4-byte length
  // The encoded length lands exactly on the limit, and one more character crosses it; these
  // asserts pin the boundary the rest of the test relies on.
  ASSERT_EQ(corvel::encoded_len(request), rpc::max_message_bytes);
  corvel::GetClientInfoRequest over = request;
  over.client_id.push_back('c');
  ASSERT_EQ(corvel::encoded_len(over), rpc::max_message_bytes + 1);
  // Each size is sent plain and gzipped, showing that the limit applies to the decoded size, not
  // to the bytes on the wire.
  for (const std::optional<std::string>& compression :
       {std::optional<std::string>(), std::optional<std::string>("gzip")}) {
    SCOPED_TRACE(compression.value_or("plain"));
    auto result = call(std::string(rpc::method_path(rpc::Method::get_client_info)), {encoded(request)}, compression);
    EXPECT_EQ(result.status.code, StatusCode::ok) << result.status.message;
    auto refused = call(std::string(rpc::method_path(rpc::Method::get_client_info)), {encoded(over)}, compression);
    EXPECT_EQ(refused.status.code, StatusCode::out_of_range);
    // Inflating stops at the limit, so a gzip message's whole length is not known.
    EXPECT_EQ(refused.status.message, std::string("Error, decoded message length too large: found ") +
                                          (compression ? "more than 4194304" : "4194305") +
                                          " bytes, the limit is: 4194304 bytes");
  }
  // Only the two at-limit requests, one per encoding, reach the operation.
  EXPECT_EQ(backend.get_client_info.calls(), 2u);
}

TEST_F(ServerDispatchTest, GzipRequestsAreAcceptedAndAnswersStayUncompressed) {
  corvel::GetClientInfoResponse info;
  // Large repetitive fields give gzip real work on the request side and make the answer big.
  info.name = std::string(20000, 'n');
  backend.get_client_info.answer(info);
  corvel::GetClientInfoRequest request{std::string(20000, 'c'), "secret"};
  auto result = call(std::string(rpc::method_path(rpc::Method::get_client_info)), {encoded(request)}, "gzip");
  ASSERT_EQ(result.status.code, StatusCode::ok) << result.status.message;
  EXPECT_THAT(result.messages, ElementsAre(encoded(info)));
  // No grpc-encoding comes back in the answer's metadata, so the answer goes out uncompressed
  // although the request was gzip.
  EXPECT_EQ(rpc::find_metadata(result.status.metadata, "grpc-encoding"), nullptr);
  EXPECT_EQ(backend.get_client_info.requests().at(0).message, request);
}

// Deflate is refused with UNIMPLEMENTED before the operation runs, although the raw client's
// channel allows it.
TEST_F(ServerDispatchTest, ACompressionOtherThanGzipIsUnimplemented) {
  auto result = call(std::string(rpc::method_path(rpc::Method::get_client_info)),
                     {encoded(corvel::GetClientInfoRequest{"c", "s"})}, "deflate");
  EXPECT_EQ(result.status.code, StatusCode::unimplemented);
  EXPECT_EQ(backend.get_client_info.calls(), 0u);
}

TEST_F(ServerDispatchTest, AnswerMetadataReachesThePeerAndUnsendableEntriesAreLeftOut) {
  // The failure carries a valid custom entry and a binary one, both expected to arrive, plus
  // entries with a space in the key, a newline in a value, or reserved names. Of those, the test
  // only checks that the newline entry is absent.
  backend.get_client_info.fail(CallStatus{StatusCode::unavailable,
                                          "upstream failed",
                                          {},
                                          {{"kestrune-upstream-retried", "1"},
                                           {"Bad Key", "x"},
                                           {"x-line", "a\nb"},
                                           {"content-type", "text/plain"},
                                           {"grpc-status", "0"},
                                           {"x-binary-bin", std::string("\0\xff", 2)}}});
  auto failed =
      call(std::string(rpc::method_path(rpc::Method::get_client_info)), {encoded(corvel::GetClientInfoRequest{})});
  EXPECT_EQ(failed.status.code, StatusCode::unavailable);
  EXPECT_EQ(failed.status.message, "upstream failed");
  EXPECT_THAT(failed.status.metadata, Contains(rpc::MetadataEntry{"kestrune-upstream-retried", "1"}));
  EXPECT_THAT(failed.status.metadata, Contains(rpc::MetadataEntry{"x-binary-bin", std::string("\0\xff", 2)}));
  EXPECT_EQ(rpc::find_metadata(failed.status.metadata, "x-line"), nullptr);

  // On success the answer's metadata is delivered too; "te" is passed alongside a normal entry.
  backend.get_client_info.answer(corvel::GetClientInfoResponse{}, {{"x-answer", "yes"}, {"te", "trailers"}});
  auto answered =
      call(std::string(rpc::method_path(rpc::Method::get_client_info)), {encoded(corvel::GetClientInfoRequest{})});
  EXPECT_EQ(answered.status.code, StatusCode::ok);
  EXPECT_THAT(answered.status.metadata, Contains(rpc::MetadataEntry{"x-answer", "yes"}));
}

TEST_F(ServerDispatchTest, StreamingRequestsReachTheServiceAsInboundStreamsWithTheirFailures) {
  const std::string bad =
      "\x0a\x09"
      "abc";
  auto expected = corvel::decode<corvel::UserFlagAssignment>(bad);
  ASSERT_FALSE(expected.has_value());
  corvel::UserFlagAssignment row{"user", "feature", "env", true, "client", "secret", "v"};
  // One good row, then undecodable bytes: the inbound stream's decode failure becomes the call's
  // status.
  auto result = call(std::string(rpc::method_path(rpc::Method::push_user_assignments)), {encoded(row), bad});
  // The fake answers the stream's status as its own.
  EXPECT_EQ(result.status.code, StatusCode::internal);
  EXPECT_EQ(result.status.message, expected.error().text());
}

TEST_F(ServerDispatchTest, StreamUpdatesSendsEachUpdateThenTheFinalStatus) {
  // Plays the service side of the stream. It waits until the call's session exists and its request
  // side has ended, then pushes two updates and finishes with ABORTED.
  std::thread pusher([&] {
    auto session = backend.wait_for_stream();
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(session->wait_for_request_end().has_value());
    corvel::FeatureUpdate first;
    first.feature_key = "a";
    corvel::FeatureUpdate second;
    second.feature_key = "b";
    session->push(first);
    session->push(second);
    session->finish(CallStatus{StatusCode::aborted, "lagging", {}, {}});
  });
  corvel::StreamRequest subscribe{corvel::SubscribeRequest{}};
  // Blocks until the status arrives; the thread is joined only afterwards.
  auto result = call(std::string(rpc::method_path(rpc::Method::stream_updates)), {encoded(subscribe)});
  pusher.join();
  EXPECT_EQ(result.status.code, StatusCode::aborted);
  EXPECT_EQ(result.status.message, "lagging");
  ASSERT_EQ(result.messages.size(), 2u);
  // The second message decodes to the second push, so the updates keep their order.
  EXPECT_EQ(corvel::decode<corvel::FeatureUpdate>(result.messages[1])->feature_key, "b");
  // The session saw exactly the one subscribe request.
  EXPECT_THAT(backend.wait_for_stream()->received(), ElementsAre(subscribe));
}

// More calls at once than the server keeps requested ahead, each answered on whichever queue took
// it: every caller gets exactly its own updates, in order, and its own status.
TEST_F(ServerDispatchTest, ConcurrentStreamsEachGetTheirOwnUpdatesInOrderAndTheirOwnStatus) {
  constexpr std::size_t streams = 100;
  constexpr std::size_t updates = 300;
  // Each session answers its own subscriber. Keys carry the node id and a sequence number, and the
  // final status message is the node id, so a crossed stream or a reordering shows in the
  // comparison. A request that is not a subscribe gets nothing.
  backend.on_stream_request([](FakeStreamSession& session, const corvel::StreamRequest& request) {
    const auto* subscribe = std::get_if<corvel::SubscribeRequest>(&request.payload);
    if (!subscribe) return;
    for (std::size_t i = 0; i < updates; ++i) {
      corvel::FeatureUpdate update;
      update.feature_key = subscribe->node_id + "/" + std::to_string(i);
      session.push(std::move(update));
    }
    session.finish(CallStatus{StatusCode::aborted, subscribe->node_id, {}, {}});
  });
  std::vector<RawCallResult> results(streams);
  std::vector<std::thread> callers;
  // 100 threads at once, each a separate raw_call and so a separate channel.
  for (std::size_t n = 0; n < streams; ++n) {
    callers.emplace_back([&, n] {
      corvel::SubscribeRequest subscribe;
      subscribe.node_id = "node-" + std::to_string(n);
      results[n] =
          call(std::string(rpc::method_path(rpc::Method::stream_updates)), {encoded(corvel::StreamRequest{subscribe})});
    });
  }
  for (auto& caller : callers) caller.join();
  for (std::size_t n = 0; n < streams; ++n) {
    const std::string node = "node-" + std::to_string(n);
    EXPECT_EQ(results[n].status.code, StatusCode::aborted) << node << ": " << results[n].status.message;
    EXPECT_EQ(results[n].status.message, node);
    std::vector<std::string> keys;
    for (const auto& message : results[n].messages) {
      auto update = corvel::decode<corvel::FeatureUpdate>(message);
      // An undecodable message still takes a slot, so the comparison fails rather than shifting
      // the later keys.
      keys.push_back(update ? update->feature_key : "undecodable");
    }
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < updates; ++i) expected.push_back(node + "/" + std::to_string(i));
    EXPECT_EQ(keys, expected) << node;
  }
}

// Stopping waits for no answer that is not coming: streams left open and unary calls whose answer
// is far off end at once, and the server's stop returns.
TEST_F(ServerDispatchTest, StoppingTheServerEndsTheCallsStillOpen) {
  // Evaluate answers only after an hour, so those calls are still open when the stop comes.
  backend.evaluate.delay(std::chrono::hours(1));
  constexpr std::size_t calls_of_each = 20;
  std::vector<RawCallResult> results(2 * calls_of_each);
  std::vector<std::thread> callers;
  for (std::size_t n = 0; n < calls_of_each; ++n) {
    callers.emplace_back([&, n] {
      results[n] = call(std::string(rpc::method_path(rpc::Method::stream_updates)),
                        {encoded(corvel::StreamRequest{corvel::SubscribeRequest{}})});
    });
    callers.emplace_back([&, n] {
      results[calls_of_each + n] =
          call(std::string(rpc::method_path(rpc::Method::evaluate)), {encoded(corvel::EvaluateRequest{})});
    });
  }
  // Stops only once all 40 calls have reached the backend, so each is in progress rather than
  // still connecting.
  ASSERT_TRUE(
      eventually([&] { return backend.stream_calls() == calls_of_each && backend.evaluate.calls() == calls_of_each; }));
  backend.stop();
  for (auto& caller : callers) caller.join();
  for (const auto& result : results) {
    // Either code counts as the call having been ended by the stop.
    EXPECT_THAT(result.status.code, ::testing::AnyOf(StatusCode::cancelled, StatusCode::unavailable))
        << result.status.message;
  }
}

TEST_F(ServerDispatchTest, RequestsReportThePeerAddressOfTheirConnection) {
  auto result =
      call(std::string(rpc::method_path(rpc::Method::track_metrics)), {encoded(corvel::TrackMetricRequest{})});
  ASSERT_EQ(result.status.code, StatusCode::ok) << result.status.message;
  ASSERT_EQ(backend.track_metrics.calls(), 1u);
  // The peer is the raw client's loopback address with an ephemeral port, hence the prefix match.
  EXPECT_THAT(backend.track_metrics.requests()[0].head.peer, StartsWith("ipv4:127.0.0.1:"));
}

// A service that records the peer of each TrackMetrics call, holds every update stream open with
// no update until the call ends, and refuses everything else.
struct PeersAndOpenStreamsService final : quennet::testing::RefusingService {
  // Guarded by `mutex`, since the service's coroutines run on runtime threads while the test reads
  // these fields.
  std::vector<std::string> peers;
  std::size_t streams = 0;
  std::mutex mutex;

  boost::asio::awaitable<rpc::CallResult<corvel::TrackMetricResponse>> track_metrics(
      rpc::Request<corvel::TrackMetricRequest> request) override {
    std::lock_guard lock(mutex);
    peers.push_back(request.head.peer);
    // The handed-connection test checks this 7 as processed_count.
    co_return rpc::Response<corvel::TrackMetricResponse>{corvel::TrackMetricResponse{7}, {}};
  }

  // Never has an update: its wait ends only with the call's task.
  struct SilentStream final : rpc::FeatureUpdateStream {
    boost::asio::awaitable<rpc::StreamItem<corvel::FeatureUpdate>> next() override {
      // A timer due at time_point::max never expires on its own.
      boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                      boost::asio::steady_timer::time_point::max());
      co_await never.async_wait(boost::asio::use_awaitable);
      co_return rpc::StreamEnd{};
    }
  };

  boost::asio::awaitable<rpc::CallResult<std::shared_ptr<rpc::FeatureUpdateStream>>> stream_updates(
      rpc::RequestHead, std::shared_ptr<rpc::InboundStream<corvel::StreamRequest>>) override {
    {
      std::lock_guard lock(mutex);
      ++streams;
    }
    // The call succeeds with a stream whose next() never yields, so the call stays open and
    // counted.
    co_return rpc::Response<std::shared_ptr<rpc::FeatureUpdateStream>>{std::make_shared<SilentStream>(), {}};
  }
};

class HandedConnectionTest : public ::testing::Test {
 protected:
  runtime::MainRuntime runtime{2, 1};
};

TEST_F(HandedConnectionTest, AConnectionHandedToTheServerIsServedWithTheGivenPeer) {
  auto implementation = std::make_shared<PeersAndOpenStreamsService>();
  rpc::FeatureEvaluationServer server(implementation, runtime.executor());
  auto started = server.start(std::nullopt);
  ASSERT_FALSE(started.error.has_value()) << *started.error;

  // A connected pair of TCP sockets on the loopback: one end handed to the server, the client
  // channel connects through a listener that the test accepts itself.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 lets the system pick a port, which getsockname then reads back.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const auto port = ntohs(address.sin_port);

  // Written by the acceptor thread and only touched after the join.
  rpc::HandedConnection handed;
  std::thread acceptor([&] {
    int connection = ::accept(listener, nullptr, nullptr);
    if (connection >= 0) handed = server.serve_connection(connection, "ipv4:192.0.2.1:4242");
  });
  auto settings = local_channel_settings("ipv4:127.0.0.1:" + std::to_string(port));
  rpc::FeatureEvaluationClient client(
      rpc::Channel::open(settings, rpc::ChannelUse::own_connection, config::GrpcCompression::none));
  // Blocks until the unary call ends on the client side.
  auto result = run_coroutine(runtime, [&] { return rpc::track_metrics(client, corvel::TrackMetricRequest{}); });
  acceptor.join();
  ::close(listener);
  ASSERT_TRUE(result.has_value()) << result.status().message;
  EXPECT_EQ(result.message().processed_count, 7);
  std::lock_guard lock(implementation->mutex);
  EXPECT_THAT(implementation->peers, ElementsAre("ipv4:192.0.2.1:4242"));
}

// A server with room for `max_waiting_calls` calls waiting for their requests, counting calls per
// connection and per address as the relay does.
std::unique_ptr<rpc::FeatureEvaluationServer> admitting_server(runtime::MainRuntime& runtime,
                                                               std::size_t max_waiting_calls) {
  rpc::ServerSettings settings;
  settings.max_waiting_calls = max_waiting_calls;
  // 100 per connection keeps this bound out of the way. The admission tests keep at most 32
  // streams open per connection, so only the waiting-call bound matters.
  settings.max_calls_per_connection = 100;
  return std::make_unique<rpc::FeatureEvaluationServer>(std::make_shared<PeersAndOpenStreamsService>(),
                                                        runtime.executor(), settings);
}

// With room for one waiting call, each call that arrives from another address takes the place of
// the one before it, which ends from whichever queue thread took the newcomer: calls are displaced
// as they arrive, on every queue at once. A call must be whole before another thread can end it.
TEST(ServerAdmission, CallsDisplacedAsTheyArriveFromManyAddressesEndCleanly) {
  runtime::MainRuntime runtime{2, 1};
  auto server = admitting_server(runtime, 1);
  auto started = server->start(std::string("127.0.0.1:0"));
  ASSERT_FALSE(started.error.has_value()) << *started.error;

  // Header-only get_client_info calls: with end_stream false no request ever arrives, so every
  // call stays waiting.
  const H2Headers headers = grpc_request_headers(rpc::method_path(rpc::Method::get_client_info));
  constexpr int sources = 8;
  constexpr std::size_t open_per_connection = 32;
  std::atomic<std::size_t> displaced{0};
  std::atomic<bool> all_connected{true};
  std::vector<std::thread> peers;
  for (int i = 0; i < sources; ++i) {
    peers.emplace_back([&, source = "127.0.0." + std::to_string(i + 2)] {
      RawH2Connection peer(started.port, source);
      if (!peer.open()) {
        all_connected = false;
        return;
      }
      // Header-only calls, each opened again as it ends.
      std::vector<std::int32_t> ids;
      for (std::size_t j = 0; j < open_per_connection; ++j) ids.push_back(peer.open_stream(headers, "", 0, false));
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
      std::size_t seen = 0;
      // For 1.5 s the peer keeps its streams topped up. Pumping in 2 ms steps lets the
      // displacement answers arrive, and each newly closed stream is replaced.
      while (peer.open() && std::chrono::steady_clock::now() < until) {
        peer.pump_for(std::chrono::milliseconds(2));
        // `seen` trails closed_streams(), so one stream opens for each stream closed since the
        // last check.
        for (const auto closed = peer.closed_streams(); seen < closed; ++seen) {
          ids.push_back(peer.open_stream(headers, "", 0, false));
        }
      }
      for (auto id : ids) {
        const auto* exchange = peer.exchange(id);
        if (!exchange || !exchange->completed) continue;
        // A trailers-only answer carries grpc-message in its only header block.
        const auto& block = exchange->trailers.empty() ? exchange->headers : exchange->trailers;
        const auto* message = find_header(block, "grpc-message");
        if (message && *message == "too many calls are waiting for their requests") ++displaced;
      }
    });
  }
  for (auto& peer : peers) peer.join();
  ASSERT_TRUE(all_connected) << "a loopback alias is not usable here";
  // More displacements than sources means connections displaced one another repeatedly, not just
  // once each.
  EXPECT_GT(displaced.load(), std::size_t{sources});
  // Once the peers are gone, every call must end and be dropped from the counts.
  EXPECT_TRUE(eventually([&] { return server->activity().calls == 0; })) << server->activity().calls;
  EXPECT_EQ(server->activity().waiting_calls, 0u);
}

// A call waits for its request from the moment the server is ready to read it, which is as soon
// as grpc++ starts it, not when the runtime gets round to the call: requests that arrive whole
// while the runtime's only thread is busy leave no call waiting, and the bound on waiting calls
// refuses none of them.
TEST(ServerAdmission, RequestsThatArriveWholeWhileTheRuntimeIsBusyAreNotChargedAsWaiting) {
  // A single runtime thread, which the posted task below blocks until `release` is set; the server
  // has room for two waiting calls.
  runtime::MainRuntime runtime{1, 1};
  auto server = admitting_server(runtime, 2);
  auto started = server->start(std::string("127.0.0.1:0"));
  ASSERT_FALSE(started.error.has_value()) << *started.error;

  std::promise<void> release;
  auto busy = release.get_future().share();
  // The task holds a copy of the shared future and waits on it, keeping the runtime busy until the
  // promise is set.
  boost::asio::post(runtime.executor(), [busy] { busy.wait(); });
  RawH2Connection peer(started.port);
  const H2Headers headers = grpc_request_headers(rpc::method_path(rpc::Method::track_metrics));
  const std::string request = grpc_frame(encoded(corvel::TrackMetricRequest{}));
  // Six complete requests, three times the room for waiting calls: if any counted as waiting while
  // the runtime is blocked, some would be refused.
  constexpr std::size_t calls = 6;
  std::vector<std::int32_t> ids;
  for (std::size_t i = 0; i < calls; ++i) {
    // end_stream defaults to true, so the headers and the whole framed request go out together.
    ids.push_back(peer.open_stream(headers, request));
    // Before the next call opens, this one must exist and no call may be waiting, all while the
    // runtime is still blocked.
    EXPECT_TRUE(peer.pump_until(
        [&] { return server->activity().calls == i + 1 && server->activity().waiting_calls == 0; },
        std::chrono::seconds(2)))
        << "call " << i << ": " << server->activity().calls << " calls, " << server->activity().waiting_calls
        << " waiting";
  }
  // Unblocks the runtime so the six calls can be answered.
  release.set_value();
  ASSERT_TRUE(peer.pump_until([&] { return peer.closed_streams() == calls; }, std::chrono::seconds(10)));
  for (auto id : ids) {
    const auto* exchange = peer.exchange(id);
    ASSERT_NE(exchange, nullptr);
    // Status "0", gRPC's OK, for each call: none was refused.
    const auto* status = find_header(exchange->trailers.empty() ? exchange->headers : exchange->trailers, "grpc-status");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(*status, "0");
  }
}

// Runs on the server's runtime: it awaits the stop, records how many calls remain, then destroys
// the server on that same thread.
boost::asio::awaitable<void> stop_and_let_go(std::unique_ptr<rpc::FeatureEvaluationServer>& server,
                                             std::size_t& calls_left) {
  co_await server->stop();
  calls_left = server->activity().calls;
  server.reset();
}

// On a one-CPU host the runtime has one thread. A stop awaited on it must leave that thread to the
// calls it cancels, each of which ends only once its task has run there; and the server let go
// after the stop must not wait for anything either.
TEST(ServerStop, AStopAwaitedOnASingleThreadedRuntimeEndsAnOpenStreamAndReturns) {
  // The server gets a one-thread runtime and the client its own, so a stuck server thread cannot
  // stall the client.
  runtime::MainRuntime runtime{1, 1};
  auto service = std::make_shared<PeersAndOpenStreamsService>();
  auto server = std::make_unique<rpc::FeatureEvaluationServer>(service, runtime.executor());
  auto started = server->start(std::string("127.0.0.1:0"));
  ASSERT_FALSE(started.error.has_value()) << *started.error;

  runtime::MainRuntime client_runtime{1, 1};
  rpc::FeatureEvaluationClient client(
      rpc::Channel::open(local_channel_settings("ipv4:127.0.0.1:" + std::to_string(started.port)),
                         rpc::ChannelUse::own_connection, config::GrpcCompression::none));
  // A queue of capacity 4 already holding the subscribe; its receiver becomes the request side of
  // the stream.
  auto queue = runtime::make_queue<corvel::StreamRequest>(4);
  ASSERT_EQ(queue.sender.try_send(corvel::StreamRequest{corvel::SubscribeRequest{}}), runtime::SendResult::accepted);
  auto opened = run_coroutine(client_runtime, [&] { return rpc::stream_updates(client, std::move(queue.receiver)); });
  ASSERT_TRUE(opened.has_value()) << opened.status().message;
  // Waits until the service has started the stream, so the stop finds one open call.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(service->mutex);
    return service->streams == 1;
  }));
  ASSERT_EQ(server->activity().calls, 1u);

  std::size_t calls_left = 1;
  // Spawned onto the server's own runtime, so the stop is awaited on its only thread.
  auto stopping = runtime::spawn_abortable(runtime.executor(), stop_and_let_go(server, calls_left), "server stop");
  // If the stop held that thread, the cancelled call's task could never run there and this wait
  // would time out.
  ASSERT_TRUE(eventually([&] { return stopping.is_finished(); })) << "the stop holds up the runtime's only thread";
  EXPECT_EQ(calls_left, 0u);
  EXPECT_EQ(server, nullptr);
  // The client's next() now returns a status rather than an update, because the stream ended along
  // with the server.
  auto end = run_coroutine(client_runtime, [&] { return opened.response().message.next(); });
  ASSERT_TRUE(end.is_status());
  EXPECT_THAT(end.status().code, ::testing::AnyOf(StatusCode::cancelled, StatusCode::unavailable));
}

}  // namespace
}  // namespace quennet::testing
