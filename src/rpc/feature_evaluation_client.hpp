#pragma once

// The client side of corvel.FeatureEvaluation: one call operation per method that the edge uses.
// A call never retries and never logs; it returns the response or one gRPC status:
//   CANCELLED "Timeout expired"        no response begun within the channel's request timeout
//                                      (for stream_updates: the opening of the stream)
//   UNAVAILABLE                        the connection cannot be opened or was lost
//   UNIMPLEMENTED                      an answer compressed with an encoding not accepted
//   INTERNAL "Missing response message." no answer message in a unary or client-streaming call
//   INTERNAL (the DecodeFailure text)  an answer message that does not decode
//   OUT_OF_RANGE "Error, decoded message length too large: found {} bytes, the limit is: {} bytes"
//                                      an answer message over 4 MiB, at any size
//   the backend's own status, with the metadata of its headers and trailers.
// Each call first takes one of the channel's `concurrency_limit` places, waiting as long as that
// takes, and gives it back when its response begins; the request timeout runs from then (with a
// limit of zero no place ever comes, and the call fails with "Timeout expired" after the timeout).
// With gzip every request message goes out gzip-compressed and flagged as such. Cancelling the
// awaiting coroutine cancels the call (it then ends with CANCELLED).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "rpc/call_status.hpp"
#include "rpc/channel.hpp"
#include "rpc/feature_evaluation_service.hpp"
#include "rpc/method_table.hpp"
#include "proto/messages.hpp"
#include "runtime/bounded_queue.hpp"

namespace quennet::rpc {

// A small value, copied freely; every copy shares the channel. gzip is on exactly when the
// channel was opened with gzip compression.
class FeatureEvaluationClient {
 public:
  explicit FeatureEvaluationClient(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

  const std::shared_ptr<Channel>& channel() const noexcept { return channel_; }

 private:
  std::shared_ptr<Channel> channel_;
};

// How far the answer stream of a streaming call reads ahead of its consumer. Reading pauses once
// `max_messages` answers or `max_bytes` bytes of them wait unread (so at most one answer beyond the
// byte limit is held) and goes on as the consumer takes them; one batch takes at most `max_batch`.
struct ReadAhead {
  std::size_t max_messages = 1024;
  std::size_t max_bytes = 8 * 1024 * 1024;
  std::size_t max_batch = 256;
};

// What waits unread; `paused`: reading waits for the consumer to take some.
struct ReadAheadState {
  std::size_t messages = 0;
  std::size_t bytes = 0;
  bool paused = false;
};

namespace detail {
template <class Request, class Answer>
class StreamingCall;
using StreamCall = StreamingCall<corvel::StreamRequest, corvel::FeatureUpdate>;
}  // namespace detail

// The answer stream of StreamUpdates. Move-only; destroying it cancels the call.
class UpdateStream {
 public:
  UpdateStream() = default;
  explicit UpdateStream(std::shared_ptr<detail::StreamCall> call) noexcept;
  UpdateStream(UpdateStream&&) noexcept;
  UpdateStream& operator=(UpdateStream&&) noexcept;
  ~UpdateStream();

  // The next update, the end (the backend closed with OK), or the status that ended the stream.
  // One pull at a time. After the end or a status every further pull gives the end.
  boost::asio::awaitable<StreamItem<corvel::FeatureUpdate>> next();

  // Every update already received, in order, up to the read-ahead's batch limit; waits only while
  // none has come. Never empty; the end or a status, when it comes, is the last item. A pull like
  // next(), and under the same rules.
  boost::asio::awaitable<std::vector<StreamItem<corvel::FeatureUpdate>>> next_batch();

  ReadAheadState read_ahead() const;

  // Ends both directions at once; a pull then gives CANCELLED (or the end once already over).
  // Any thread.
  void cancel();

 private:
  std::shared_ptr<detail::StreamCall> call_;
};

using RequestQueue = runtime::BoundedQueue<corvel::StreamRequest>;

// Opens the channel's connection and waits until it is ready, for at most the channel's connect
// timeout. Nothing once connected; otherwise the error text ("transport error: ..."). grpc++ offers
// only a blocking wait for this, so it runs on `blocking`; a cancelled caller stops waiting at once.
boost::asio::awaitable<std::optional<std::string>> connect(FeatureEvaluationClient client,
                                                           boost::asio::any_io_executor blocking);

boost::asio::awaitable<CallResult<corvel::GetClientInfoResponse>> get_client_info(FeatureEvaluationClient client,
                                                                                  corvel::GetClientInfoRequest request,
                                                                                  Metadata metadata = {});

boost::asio::awaitable<CallResult<corvel::GetFeatureByKeyResponse>> get_feature_by_key(
    FeatureEvaluationClient client, corvel::GetFeatureByKeyRequest request, Metadata metadata = {});

boost::asio::awaitable<CallResult<corvel::PushEvaluationEventsResponse>> push_evaluation_events(
    FeatureEvaluationClient client, corvel::PushEvaluationEventsRequest request, Metadata metadata = {});

// The same call with the request already in its encoded form (the body of a
// PushEvaluationEventsRequest): a caller that writes the bytes itself sends them as they are.
boost::asio::awaitable<CallResult<corvel::PushEvaluationEventsResponse>> push_encoded_evaluation_events(
    FeatureEvaluationClient client, std::string request, Metadata metadata = {});
// The same with bytes that are shared rather than copied, for a caller that may send them again.
boost::asio::awaitable<CallResult<corvel::PushEvaluationEventsResponse>> push_encoded_evaluation_events(
    FeatureEvaluationClient client, std::shared_ptr<const std::string> request, Metadata metadata = {});

boost::asio::awaitable<CallResult<corvel::TrackMetricResponse>> track_metrics(FeatureEvaluationClient client,
                                                                              corvel::TrackMetricRequest request,
                                                                              Metadata metadata = {});

// Client streaming: sends every row, half-closes, and returns the one Ack.
boost::asio::awaitable<CallResult<corvel::Ack>> push_user_assignments(FeatureEvaluationClient client,
                                                                      std::vector<corvel::UserFlagAssignment> rows,
                                                                      Metadata metadata = {});

// Client streaming as the rows come: each row pulled from `rows` is sent at once; the end of `rows`,
// or a status from it, ends the request stream normally. Returns the one Ack.
boost::asio::awaitable<CallResult<corvel::Ack>> push_user_assignments_streaming(
    FeatureEvaluationClient client, std::shared_ptr<MessageStream<corvel::UserFlagAssignment>> rows,
    Metadata metadata = {});

// Bidirectional: the requests are taken from the queue of `requests` as they come and sent one at a
// time; the request side half-closes once the queue is closed (its last sender gone) and drained. The
// call owns the receiving end, so the senders find the queue closed once the call is over. Returns
// once the response has begun: the answer stream with the response header metadata, or the status of
// the failed opening. The answers are read ahead within `read_ahead`.
boost::asio::awaitable<CallResult<UpdateStream>> stream_updates(FeatureEvaluationClient client,
                                                                RequestQueue::Receiver requests, Metadata metadata = {},
                                                                ReadAhead read_ahead = {});

}  // namespace quennet::rpc
