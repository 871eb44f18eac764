#pragma once

// The server-side interface of corvel.FeatureEvaluation: what FeatureEvaluationServer calls for
// each request. An implementation is shared by every request in flight; its operations are called
// concurrently from any thread and must be safe for that.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "rpc/call_status.hpp"
#include "proto/messages.hpp"

namespace quennet::rpc {

namespace detail {
class HandedConnectionRecord;
}

// The connection a call arrived on, as far as the implementation may act on it; copies are
// cheap and may outlive the call.
class CallConnection {
 public:
  CallConnection() = default;
  // Made by the server for a call on a connection handed to it.
  explicit CallConnection(std::shared_ptr<detail::HandedConnectionRecord> record) noexcept
      : record_(std::move(record)) {}

  // The call's client has shown credentials the implementation verified. The first such mark on a
  // connection handed to the server runs the on_proven given with it; on any other connection it
  // does nothing. Does not block.
  void credentials_proven() const noexcept;

 private:
  std::shared_ptr<detail::HandedConnectionRecord> record_;
};

struct RequestHead {
  Metadata metadata;  // the request headers as sent, without the ones gRPC itself consumes
  // The remote address of the connection: "ipv4:127.0.0.1:51934", "ipv6:%5B::1%5D:48352", or the
  // address given with a connection handed to the server.
  std::string peer;
  CallConnection connection;
};

template <class M>
struct Request {
  RequestHead head;
  M message;
};

// A sequence of messages pulled one at a time: the request body of a streaming method, or the
// answer of StreamUpdates. One pull at a time.
template <class M>
class MessageStream {
 public:
  virtual ~MessageStream() = default;
  // The next message, the end, or a status (which ends the sequence).
  virtual boost::asio::awaitable<StreamItem<M>> next() = 0;
};

// Request bodies of the streaming methods. A pull yields the next decoded message, the end when the
// peer half-closed, or a status: INTERNAL with the DecodeFailure text for bytes that do not decode,
// OUT_OF_RANGE for a message over the request limit, CANCELLED when the call is already known to
// be cancelled (a peer that goes away may also show as the end; the answer side then fails too).
// After a status every further pull gives the end.
template <class M>
using InboundStream = MessageStream<M>;

// One answer message as it goes on the wire: the bytes of `head` followed by those of `shared`
// (when set), which other answers may hold too and which the server writes without a copy.
struct EncodedMessage {
  std::string head;
  std::shared_ptr<const std::string> shared;
};

// The answer of StreamUpdates: each update goes out as one message; a status ends the answer with
// that status; the end ends it with OK. The server pulls it through next_batch().
class FeatureUpdateStream : public MessageStream<corvel::FeatureUpdate> {
 public:
  using EncodedItem = StreamItem<EncodedMessage>;

  // Waits for the next item, then adds to it what follows at once without waiting, up to `max`
  // items (at least one), encoded and in order; a status or the end is always the last item. The
  // server writes a batch in one go. This default takes one item through next().
  virtual boost::asio::awaitable<std::vector<EncodedItem>> next_batch(std::size_t max);
};

class FeatureEvaluationService {
 public:
  virtual ~FeatureEvaluationService() = default;

  virtual boost::asio::awaitable<CallResult<corvel::EvaluateResponse>> evaluate(
      Request<corvel::EvaluateRequest> request) = 0;
  virtual boost::asio::awaitable<CallResult<corvel::GetFeatureByKeyResponse>> get_feature_by_key(
      Request<corvel::GetFeatureByKeyRequest> request) = 0;
  virtual boost::asio::awaitable<CallResult<corvel::GetClientInfoResponse>> get_client_info(
      Request<corvel::GetClientInfoRequest> request) = 0;
  // The implementation reads `requests` at its own pace while the answer flows. A status answer
  // refuses the stream before any update is sent.
  virtual boost::asio::awaitable<CallResult<std::shared_ptr<FeatureUpdateStream>>> stream_updates(
      RequestHead head, std::shared_ptr<InboundStream<corvel::StreamRequest>> requests) = 0;
  virtual boost::asio::awaitable<CallResult<corvel::Ack>> push_user_assignments(
      RequestHead head, std::shared_ptr<InboundStream<corvel::UserFlagAssignment>> rows) = 0;
  virtual boost::asio::awaitable<CallResult<corvel::ListUserFlagAssignmentsResponse>> list_user_assignments(
      Request<corvel::ListUserFlagAssignmentsRequest> request) = 0;
  virtual boost::asio::awaitable<CallResult<corvel::PushEvaluationEventsResponse>> push_evaluation_events(
      Request<corvel::PushEvaluationEventsRequest> request) = 0;
  virtual boost::asio::awaitable<CallResult<corvel::TrackMetricResponse>> track_metrics(
      Request<corvel::TrackMetricRequest> request) = 0;
};

}  // namespace quennet::rpc
