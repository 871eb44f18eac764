/*
 * Tests the streaming feature-update call against a fake backend and a raw server, driving each
 * asynchronous step through run_coroutine on a MainRuntime and checking what arrives on both
 * sides. The first fixture opens one stream per test from a request queue the test fills and
 * checks ordering, metadata, the ways a stream ends (plain end, status, cancellation, drop,
 * over-size update, timeout) and half-closing. The read-ahead fixture opens fresh streams per call
 * and compares one-by-one pulls with batched pulls, the backlog counters and pausing at the
 * configured limits. The last two tests check that tearing down a runtime while grpc++ still owes
 * a value leaves no delivery into freed memory.
 */
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async_test_support.hpp"
#include "eventually.hpp"
#include "rpc/detail/foreign_waits.hpp"
#include "rpc/detail/pending_value.hpp"
#include "rpc/feature_evaluation_client.hpp"
#include "proto/codec.hpp"
#include "raw_peers.hpp"
#include "test_doubles/fake_backend.hpp"

namespace quennet::testing {
namespace {

using rpc::CallStatus;
using rpc::StatusCode;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Le;

// Builds a subscribe request wrapped as a stream request; only the client id varies, so tests tell
// requests apart by it, and the teardown test passes a 4 MiB id to make requests large.
corvel::StreamRequest subscribe(std::string client_id) {
  corvel::SubscribeRequest request;
  request.client_id = std::move(client_id);
  request.client_secret = "secret";
  request.role = 1;
  return corvel::StreamRequest{request};
}

// The message id is built from the key before the key is moved, so update("a", 2) yields
// message_id "m-a", key "a", action 2, and two calls with the same arguments compare equal.
corvel::FeatureUpdate update(std::string key, std::int32_t action = 0) {
  corvel::FeatureUpdate update;
  update.message_id = "m-" + key;
  update.feature_key = std::move(key);
  update.action = action;
  return update;
}

class UpdateStreamTest : public ::testing::Test {
 protected:
  // Keeps the client in the fixture's optional so it outlives the call and tests can inspect its
  // channel afterwards; the queue's receiver is moved into the call, so each fixture instance
  // opens at most one working stream.
  rpc::CallResult<rpc::UpdateStream> open(rpc::ChannelSettings settings) {
    client.emplace(rpc::Channel::open(settings, rpc::ChannelUse::own_connection, config::GrpcCompression::none));
    // The lambda captures by reference, which holds only because run_coroutine returns the call's
    // result before open returns.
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
  // Left empty until open, so each test can choose the channel settings it opens with.
  std::optional<rpc::FeatureEvaluationClient> client;
};

TEST_F(UpdateStreamTest, RequestsGoOutAsQueuedAndUpdatesComeInOrderUntilTheEnd) {
  // Set before opening so the metadata shows up in the response the open returns.
  backend.stream_metadata({{"x-stream", "1"}});
  // Queued before the call starts, so the backend should see this as its first request.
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

  // After a plain finish every further pull reports the end, checked twice here.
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
  // The status comes after one queued update, so the consumer gets the update first, then the
  // status, then the end.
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
  backend.refuse_streams(
      CallStatus{StatusCode::permission_denied, "wrong team", {}, {{"kestrune-upstream-retried", "1"}}});
  ASSERT_EQ(requests.try_send(subscribe("client-1")), runtime::SendResult::accepted);
  auto opened = open();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.status().code, StatusCode::permission_denied);
  EXPECT_EQ(opened.status().message, "wrong team");
  EXPECT_THAT(opened.status().metadata, Contains(rpc::MetadataEntry{"kestrune-upstream-retried", "1"}));
  // A failed open leaves no call counted on the channel.
  EXPECT_EQ(client->channel()->calls_in_flight(), 0u);
}

TEST_F(UpdateStreamTest, ClosingTheRequestQueueHalfClosesAndTheAnswersGoOn) {
  ASSERT_EQ(requests.try_send(subscribe("client-1")), runtime::SendResult::accepted);
  // Dropping the only sender closes the queue; the one request already queued still goes out
  // before the half-close.
  requests.reset();  // the last sender goes
  auto opened = open();
  ASSERT_TRUE(opened.has_value());
  auto session = backend.wait_for_stream();
  ASSERT_NE(session, nullptr);
  auto end = session->wait_for_request_end();
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->is_end());
  // Exactly the one queued request reached the backend before its read side ended.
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
  // Both endings are accepted; only a status must be cancelled.
  if (end->is_status()) {
    EXPECT_EQ(end->status().code, StatusCode::cancelled);
  }
  // The consumer side reports cancelled rather than a plain end.
  auto item = next(stream);
  ASSERT_TRUE(item.is_status());
  EXPECT_EQ(item.status().code, StatusCode::cancelled);
}

TEST_F(UpdateStreamTest, DroppingTheStreamCancelsTheCall) {
  // Held outside the block so the backend session outlives the stream, which is destroyed at the
  // closing brace.
  std::optional<std::shared_ptr<FakeStreamSession>> session;
  {
    auto opened = open();
    ASSERT_TRUE(opened.has_value());
    session = backend.wait_for_stream();
  }
  ASSERT_NE(*session, nullptr);
  // The backend's read side ending is the only sign that dropping the stream cancelled the call.
  EXPECT_TRUE((*session)->wait_for_request_end().has_value());
}

TEST_F(UpdateStreamTest, AnUpdateOverFourMebibytesEndsTheStreamWithOutOfRange) {
  auto opened = open();
  ASSERT_TRUE(opened.has_value());
  auto session = backend.wait_for_stream();
  ASSERT_NE(session, nullptr);
  // A key of exactly the limit plus the other encoded fields puts the update over 4194304 bytes,
  // so reading it ends the stream with out_of_range.
  session->push(update(std::string(rpc::max_message_bytes, 'k')));
  auto item = next(opened.response().message);
  ASSERT_TRUE(item.is_status());
  EXPECT_EQ(item.status().code, StatusCode::out_of_range);
  EXPECT_THAT(item.status().message, ::testing::HasSubstr("the limit is: 4194304 bytes"));
  EXPECT_TRUE(next(opened.response().message).is_end());
}

TEST_F(UpdateStreamTest, AnOpeningWithoutAnswerWithinTheTimeoutIsCancelled) {
  auto settings = local_channel_settings(backend.target());
  // With a zero timeout the opening cannot be answered in time and is reported as cancelled.
  settings.request_timeout = std::chrono::seconds(0);
  auto opened = open(settings);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.status().code, StatusCode::cancelled);
  EXPECT_EQ(opened.status().message, "Timeout expired");
}

// ---------------------------------------------------------------------------------------------
// Reading ahead and taking answers in batches.

using Item = rpc::StreamItem<corvel::FeatureUpdate>;

// Keys are cut to 16 characters, so an over-size key stays readable in failure output, e.g.
// "update a" or "status Unavailable".
std::string describe(const Item& item) {
  if (item.is_end()) return "end";
  if (item.is_status()) return "status " + std::string(rpc::status_code_name(item.status().code));
  return "update " + item.message().feature_key.substr(0, 16);
}

// A stream of its own per call, so that one test can read several the same way.
class ReadAheadTest : public ::testing::Test {
 protected:
  // On a failed open the failure is recorded with EXPECT_TRUE and a default-constructed stream
  // comes back, so callers go on without crashing.
  rpc::UpdateStream open(std::uint16_t port, rpc::ReadAhead limits = {}) {
    rpc::FeatureEvaluationClient client(
        rpc::Channel::open(local_channel_settings("ipv4:127.0.0.1:" + std::to_string(port)),
                           rpc::ChannelUse::own_connection, config::GrpcCompression::none));
    // The request side half-closes at once: the answers go on regardless.
    auto queue = runtime::make_queue<corvel::StreamRequest>(4);
    // Resetting the only sender before opening closes the request side at once.
    queue.sender.reset();
    auto opened =
        run_coroutine(runtime, [&] { return rpc::stream_updates(client, std::move(queue.receiver), {}, limits); });
    EXPECT_TRUE(opened.has_value());
    if (!opened.has_value()) return rpc::UpdateStream();
    return std::move(opened.response().message);
  }

  // The call count is read before opening, so wait_for_stream waits for this stream and not an
  // earlier one, e.g. index 1 on a fixture's second stream.
  std::shared_ptr<FakeStreamSession> open_session(rpc::UpdateStream& stream, rpc::ReadAhead limits = {}) {
    const std::size_t index = backend.stream_calls();
    stream = open(backend.port(), limits);
    return backend.wait_for_stream(index);
  }

  // Pulls until the end or a status, one at a time or in batches (their sizes in `sizes`).
  std::vector<std::string> one_by_one(rpc::UpdateStream& stream) {
    std::vector<std::string> seen;
    for (;;) {
      auto item = run_coroutine(runtime, [&] { return stream.next(); });
      seen.push_back(describe(item));
      if (!item.is_message()) break;
    }
    return seen;
  }
  // A batch holding the end or a status must have it last; any item after it would fail the check.
  std::vector<std::string> in_batches(rpc::UpdateStream& stream, std::vector<std::size_t>* sizes = nullptr) {
    std::vector<std::string> seen;
    for (bool over = false; !over;) {
      auto batch = run_coroutine(runtime, [&] { return stream.next_batch(); });
      EXPECT_FALSE(batch.empty());
      if (sizes) sizes->push_back(batch.size());
      for (std::size_t i = 0; i < batch.size(); ++i) {
        seen.push_back(describe(batch[i]));
        if (!batch[i].is_message()) {
          EXPECT_EQ(i + 1, batch.size()) << "the end of a stream is the last item of its batch";
          over = true;
        }
      }
    }
    return seen;
  }

  FakeBackend backend;
  runtime::MainRuntime runtime{2, 1};
};

TEST_F(ReadAheadTest, BatchesHoldExactlyWhatOneByOneReadsGive) {
  struct Case {
    std::string name;
    std::vector<corvel::FeatureUpdate> updates;
    std::optional<CallStatus> ending;  // nullopt: the plain end
    // For the over-size case this is 1: reading stops at the over-size update, so "c" never
    // reaches the backlog.
    std::size_t received;              // what reaches the backlog before the end
    std::vector<std::string> expected;
  };
  const std::string oversize(rpc::max_message_bytes, 'k');
  const std::vector<Case> cases{
      {"the plain end",
       {update("a"), update("b"), update("c")},
       std::nullopt,
       3,
       {"update a", "update b", "update c", "end"}},
      {"a status after the updates",
       {update("a"), update("b")},
       CallStatus{StatusCode::unavailable, "restarting", {}, {}},
       2,
       {"update a", "update b", "status Unavailable"}},
      {"an over-size update among them",
       {update("a"), update(oversize), update("c")},
       std::nullopt,
       1,
       {"update a", "status OutOfRange"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<std::vector<std::string>> reads;
    // Each case runs twice on fresh streams, reads[0] one by one and reads[1] in batches, and both
    // must match expected.
    for (const bool batched : {false, true}) {
      rpc::UpdateStream stream;
      auto session = open_session(stream);
      ASSERT_NE(session, nullptr);
      for (const auto& update : test.updates) ASSERT_TRUE(session->push(update));
      if (test.ending) {
        session->finish(*test.ending);
      } else {
        session->finish();
      }
      // Everything is in before the first pull, so that it comes as one batch.
      ASSERT_TRUE(eventually([&] { return stream.read_ahead().messages == test.received; }));
      std::vector<std::size_t> sizes;
      reads.push_back(batched ? in_batches(stream, &sizes) : one_by_one(stream));
      if (batched) {
        // The first batch is exactly the backlog's updates, e.g. 3 in the plain case, so the
        // ending comes in a later batch.
        EXPECT_EQ(sizes.front(), test.received);
      }
      // After the end a batch pull still yields exactly one item, the end.
      auto after = run_coroutine(runtime, [&] { return stream.next_batch(); });
      ASSERT_EQ(after.size(), 1u);
      EXPECT_TRUE(after.front().is_end()) << "every pull after the end gives the end";
    }
    EXPECT_EQ(reads[0], test.expected);
    EXPECT_EQ(reads[1], test.expected);
  }
}

TEST_F(ReadAheadTest, AnUndecodableUpdateEndsItsBatchWithTheUpdatesBeforeIt) {
  std::vector<std::string> messages;
  for (const char* key : {"a", "b"}) {
    messages.emplace_back();
    corvel::encode(update(key), messages.back());
  }
  // A message that cannot be decoded, placed between "b" and "c".
  messages.push_back(
      "\x0a\x05"
      "ab");  // a length running past the end
  messages.emplace_back();
  corvel::encode(update("c"), messages.back());
  RawServer server(RawAnswer{messages});
  for (const bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "in batches" : "one by one");
    rpc::UpdateStream stream = open(server.port());
    // All four raw messages sit in the backlog, including the undecodable one and "c" after it.
    ASSERT_TRUE(eventually([&] { return stream.read_ahead().messages == messages.size(); }));
    std::vector<std::size_t> sizes;
    auto seen = batched ? in_batches(stream, &sizes) : one_by_one(stream);
    EXPECT_THAT(seen, ElementsAre("update a", "update b", "status Internal"));
    if (batched) {
      // One batch of three: two updates and the Internal status, with "c" dropped because decoding
      // stops at the bad message.
      EXPECT_THAT(sizes, ElementsAre(3u));
    }
    EXPECT_TRUE(run_coroutine(runtime, [&] { return stream.next(); }).is_end());
  }
}

TEST_F(ReadAheadTest, ReadingPausesAtItsLimitsAndGoesOnAsTheConsumerTakes) {
  // Each update is the same size: a key of 500 bytes.
  auto numbered = [](int index) {
    std::string key = std::to_string(1000 + index);
    key.resize(500, '.');
    return update(key);
  };
  std::string sample;
  corvel::encode(numbered(0), sample);
  // The encoded size of one update, used both to set the byte limit and to check the backlog's
  // byte count.
  const std::size_t size = sample.size();
  struct Case {
    std::string name;
    rpc::ReadAhead limits;
    std::size_t held;  // the backlog once reading has paused
  };
  const std::vector<Case> cases{
      {"by count", {8, 1 << 20, 3}, 8}, {"by bytes", {1000, 4 * size + 1, 3}, 5},  // one more once the limit is crossed
  };
  constexpr int total = 60;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    rpc::UpdateStream stream;
    auto session = open_session(stream, test.limits);
    ASSERT_NE(session, nullptr);
    for (int i = 0; i < total; ++i) ASSERT_TRUE(session->push(numbered(i)));
    session->finish();
    // Sixty updates and the end are pushed up front; reading must stop at the limit rather than
    // take them all.
    ASSERT_TRUE(eventually([&] { return stream.read_ahead().paused; }));
    // Paused, no read is out: nothing more can come in until the consumer takes.
    EXPECT_EQ(stream.read_ahead().messages, test.held);
    // The byte count follows the message count, e.g. 5 * size in the by-bytes case.
    EXPECT_EQ(stream.read_ahead().bytes, test.held * size);

    // The batch limit of 3 caps this pull even though more are waiting.
    auto first = run_coroutine(runtime, [&] { return stream.next_batch(); });
    EXPECT_EQ(first.size(), 3u) << "a batch takes no more than its limit";
    ASSERT_TRUE(eventually([&] { return stream.read_ahead().paused; })) << "reading went on, then paused again";
    // Taking three lets reading resume until the same limit is reached again.
    EXPECT_EQ(stream.read_ahead().messages, test.held);

    std::vector<std::size_t> sizes;
    auto rest = in_batches(stream, &sizes);
    EXPECT_THAT(sizes, Each(Le(3u)));
    std::vector<std::string> expected;
    // Updates 0 to 2 went in the first batch, so the rest must be 3 to 59 followed by the end.
    for (int i = 3; i < total; ++i) expected.push_back(describe(numbered(i)));
    expected.push_back("end");
    EXPECT_EQ(rest, expected) << "nothing lost or reordered across the pauses";
  }
}

TEST_F(ReadAheadTest, CancellingDropsWhatWaitsUnread) {
  rpc::UpdateStream stream;
  auto session = open_session(stream);
  ASSERT_NE(session, nullptr);
  for (const char* key : {"a", "b", "c"}) ASSERT_TRUE(session->push(update(key)));
  ASSERT_TRUE(eventually([&] { return stream.read_ahead().messages == 3; }));
  stream.cancel();
  // Cancelling empties the backlog at once, with no pull needed.
  EXPECT_EQ(stream.read_ahead().messages, 0u);
  // The dropped updates never reach the consumer: the next batch is a single cancelled status.
  auto batch = run_coroutine(runtime, [&] { return stream.next_batch(); });
  ASSERT_EQ(batch.size(), 1u);
  ASSERT_TRUE(batch.front().is_status());
  EXPECT_EQ(batch.front().status().code, StatusCode::cancelled);
  EXPECT_TRUE(run_coroutine(runtime, [&] { return stream.next(); }).is_end());
}


// A runtime torn down while grpc++ still owes one of its coroutines a value (here a write that the
// backend does not take) must not have that value delivered into it once it is gone: its shutdown
// cancels the call and waits for grpc++ to deliver.
TEST(UpdateStreamTeardown, ARuntimeTornDownWhileAWriteIsOwedGetsItBeforeItGoes) {
  FakeBackend backend;
  std::mutex mutex;
  std::condition_variable changed;
  // Shared with the backend's handler under the mutex: `reading` releases it, `taken` counts
  // requests it has received.
  bool reading = true;
  std::size_t taken = 0;
  // The backend takes the first request and then stops reading until the end of the test.
  backend.on_stream_request([&](FakeStreamSession&, const corvel::StreamRequest&) {
    std::unique_lock lock(mutex);
    ++taken;
    changed.notify_all();
    changed.wait(lock, [&] { return !reading; });
  });
  // Kept on the heap so the test can destroy it while the stream is still open.
  auto runtime = std::make_unique<runtime::MainRuntime>(2, 1);
  auto queue = runtime::make_queue<corvel::StreamRequest>(64);
  // Large requests fill the transport's windows, so that a write stays owed (and the writer never
  // waits on the queue, which outlives the runtime here).
  ASSERT_EQ(queue.sender.try_send(subscribe("client-1")), runtime::SendResult::accepted);
  const std::string large(4 * 1024 * 1024, 'x');
  // Sixteen 4 MiB requests after the subscribe, all accepted by a queue of 64, so the writer
  // always has one to send.
  for (int i = 0; i < 16; ++i) ASSERT_EQ(queue.sender.try_send(subscribe(large)), runtime::SendResult::accepted);
  rpc::FeatureEvaluationClient client(
      rpc::Channel::open(local_channel_settings(backend.target()), rpc::ChannelUse::own_connection,
                         config::GrpcCompression::none));
  auto opened = run_coroutine(*runtime, [&] { return rpc::stream_updates(client, std::move(queue.receiver)); });
  ASSERT_TRUE(opened.has_value()) << opened.status().message;
  {
    std::unique_lock lock(mutex);
    // Waits up to 20 seconds for the backend to receive the first request.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return taken == 1; }));
  }
  // The writer is past the first request and waits for grpc++ to take one of the next.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The runtime goes while the write is still owed; its shutdown must cancel the call and wait for
  // grpc++ before freeing anything.
  runtime.reset();
  {
    std::lock_guard lock(mutex);
    // Released only after the runtime is gone, so the write stays owed through the whole teardown;
    // otherwise the handler would never return.
    reading = false;
  }
  changed.notify_all();
}

// `resumed` is set only if the coroutine runs again after its wait.
boost::asio::awaitable<void> await_value(std::shared_ptr<rpc::detail::PendingValue<bool>> pending, bool& resumed) {
  co_await pending->wait();
  resumed = true;
}

// A runtime whose teardown gave up waiting for a value that grpc++ still owed (a call that does not
// end when cancelled, say) may be gone when the value comes: the value must then be dropped without
// touching the runtime's memory, the frame and executor of its waiting coroutine included.
TEST(UpdateStreamTeardown, AValueOwedPastTheTeardownsPatienceTouchesNothingOfTheRuntimeThatWent) {
  // Shared so the pending value outlives the io_context whose coroutine waits on it.
  auto pending = std::make_shared<rpc::detail::PendingValue<bool>>();
  bool resumed = false;
  {
    auto context = std::make_unique<boost::asio::io_context>(1);
    rpc::detail::ForeignWaits::set_teardown_grace(*context, std::chrono::milliseconds(50));
    // Polling runs the coroutine until it suspends in wait, with its frame held by the context.
    boost::asio::co_spawn(boost::asio::make_strand(*context), await_value(pending, resumed), boost::asio::detached);
    context->poll();
    // The context goes after its 50 ms grace while the coroutine is still suspended.
    context.reset();
  }
  // The value arrives after the context is gone; the coroutine must not run, so `resumed` stays
  // false.
  pending->set(true);
  EXPECT_FALSE(resumed);
}

}  // namespace
}  // namespace quennet::testing
