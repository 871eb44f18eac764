/*
 * Turns each arriving generic gRPC call into a reactor. accept_call looks up the method by its
 * path, refuses an unknown path at once, and otherwise builds a ServerCall subclass whose serve()
 * coroutine reads requests through read_request, passes them to the matching service operation and
 * finishes the call with the answer. A unary call keeps only its first message. The call with a
 * stream of requests hands the service an inbound stream over the call itself. stream_updates
 * writes its answer stream in batches through write_messages before the final status.
 */
#include "rpc/detail/server_calls.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "rpc/detail/server_call.hpp"

namespace quennet::rpc::detail {

namespace {

// Answers at once without reading anything: a path that is no method of the service.
class RefusedCall final : public detail::CallReactor {
 public:
  explicit RefusedCall(grpc::Status status) : status_(std::move(status)) {}
  // No read is ever started, so the request body is never taken in; the call ends with the stored
  // status as soon as grpc++ starts it.
  void OnStart() override { Finish(status_); }

 private:
  grpc::Status status_;
};

template <class M>
class ServerInboundStream final : public InboundStream<M> {
 public:
  explicit ServerInboundStream(std::shared_ptr<ServerCall> call) : call_(std::move(call)) {}

  asio::awaitable<StreamItem<M>> next() override {
    if (over_) co_return StreamEnd{};
    auto item = co_await call_->read_request<M>();
    // An end or a status closes the stream: every later next() returns StreamEnd without reading
    // the call again, even after a status item.
    if (!item.is_message()) over_ = true;
    co_return item;
  }

 private:
  std::shared_ptr<ServerCall> call_;
  bool over_ = false;
};

// The operation of each unary method, chosen by its request message.
asio::awaitable<CallResult<corvel::EvaluateResponse>> call_operation(FeatureEvaluationService& service,
                                                                     Request<corvel::EvaluateRequest> request) {
  return service.evaluate(std::move(request));
}
asio::awaitable<CallResult<corvel::GetFeatureByKeyResponse>> call_operation(
    FeatureEvaluationService& service, Request<corvel::GetFeatureByKeyRequest> request) {
  return service.get_feature_by_key(std::move(request));
}
asio::awaitable<CallResult<corvel::GetClientInfoResponse>> call_operation(
    FeatureEvaluationService& service, Request<corvel::GetClientInfoRequest> request) {
  return service.get_client_info(std::move(request));
}
asio::awaitable<CallResult<corvel::ListUserFlagAssignmentsResponse>> call_operation(
    FeatureEvaluationService& service, Request<corvel::ListUserFlagAssignmentsRequest> request) {
  return service.list_user_assignments(std::move(request));
}
asio::awaitable<CallResult<corvel::PushEvaluationEventsResponse>> call_operation(
    FeatureEvaluationService& service, Request<corvel::PushEvaluationEventsRequest> request) {
  return service.push_evaluation_events(std::move(request));
}
asio::awaitable<CallResult<corvel::TrackMetricResponse>> call_operation(FeatureEvaluationService& service,
                                                                        Request<corvel::TrackMetricRequest> request) {
  return service.track_metrics(std::move(request));
}

template <class RequestMessage>
class UnaryCall final : public ServerCall {
 public:
  using ServerCall::ServerCall;

 private:
  asio::awaitable<void> serve() override {
    std::optional<RequestMessage> first;
    // The first message's share of the request byte budget, held until the call is answered.
    BudgetShare held;
    for (;;) {
      // Only the first read is given the place for its budget share; every later read gets
      // nullptr. The loop reads on until the body ends, so a unary call is answered only once its
      // end is seen.
      auto item = co_await read_request<RequestMessage>(first ? nullptr : &held);
      if (item.is_end()) break;
      // A status item ends the call with that status, and the service is never called.
      if (item.is_status()) co_return finish(item.status());
      // A second or later message is read but dropped; only the first one reaches the service.
      if (!first) first.emplace(std::move(item.message()));
    }
    // A body that ended without any message ends the call as internal.
    if (!first) co_return finish(CallStatus{StatusCode::internal, "Missing request message.", {}, {}});
    Request<RequestMessage> request{head(), std::move(*first)};
    auto answer = co_await call_operation(service(), std::move(request));
    finish(answer);
  }
};

class PushUserAssignmentsCall final : public ServerCall {
 public:
  using ServerCall::ServerCall;

 private:
  asio::awaitable<void> serve() override {
    // The stream holds the call through a shared pointer, so the call stays alive for as long as
    // the service keeps the stream.
    auto rows = std::make_shared<ServerInboundStream<corvel::UserFlagAssignment>>(shared_from_this());
    auto answer = co_await service().push_user_assignments(head(), std::move(rows));
    finish(answer);
  }
};

class StreamUpdatesCall final : public ServerCall {
 public:
  using ServerCall::ServerCall;

 private:
  asio::awaitable<void> serve() override {
    auto requests = std::make_shared<ServerInboundStream<corvel::StreamRequest>>(shared_from_this());
    auto answer = co_await service().stream_updates(head(), std::move(requests));
    // A failed answer finishes before any metadata or message goes out.
    if (!answer.has_value()) co_return finish(answer.status());
    add_initial_metadata(answer.response().metadata);
    std::shared_ptr<FeatureUpdateStream> updates = std::move(answer.response().message);
    // A null stream ends the call with OK and no messages.
    if (!updates) co_return finish(CallStatus{StatusCode::ok, {}, {}, {}});
    // The answer's metadata was added just above, so it goes out with the headers, before the
    // first wait for a batch.
    StartSendInitialMetadata();
    for (;;) {
      // What the stream has ready goes out in one go: one wake-up and one flush per batch, not per
      // message. A batch is at most what a child's reply queue would hold.
      auto batch = co_await updates->next_batch(max_answer_batch);
      std::vector<EncodedMessage> messages;
      messages.reserve(batch.size());
      std::optional<CallStatus> last;
      // A batch is cut at its first item that is not a message. For example, [m1, m2, end, m3]
      // writes m1 and m2 and then finishes with OK, and m3 is dropped. A status item gives that
      // status instead of OK.
      for (auto& item : batch) {
        if (item.is_message()) {
          messages.push_back(std::move(item.message()));
          continue;
        }
        last = item.is_status() ? std::move(item.status()) : CallStatus{StatusCode::ok, {}, {}, {}};
        break;
      }
      // When the call is already finished or cancelled, or a write fails, write_messages returns
      // false and the call ends as cancelled. An empty batch returns true without writing
      // anything.
      if (!co_await write_messages(std::move(messages))) co_return finish(cancelled_status());
      if (last) co_return finish(*last);
    }
  }

  static constexpr std::size_t max_answer_batch = 64;
};

}  // namespace

// The reactor of a call that has arrived: one that serves it, or one that refuses a path that is no
// method.
std::shared_ptr<CallReactor> accept_call(const std::shared_ptr<Dispatch>& dispatch,
                                         grpc::GenericServerContext& context) {
  auto handed = dispatch->handed->find(context);
  // The handed record is told of the arrival before the path is checked, so a refused path counts
  // too.
  if (handed) handed->call_arrived();
  auto method = find_method(context.method());
  // An unknown path is refused with UNIMPLEMENTED and an empty message.
  if (!method) return std::make_shared<RefusedCall>(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
  std::shared_ptr<ServerCall> call;
  switch (*method) {
    case Method::evaluate:
      call = std::make_shared<UnaryCall<corvel::EvaluateRequest>>(dispatch, &context, *method, std::move(handed));
      break;
    case Method::get_feature_by_key:
      call = std::make_shared<UnaryCall<corvel::GetFeatureByKeyRequest>>(dispatch, &context, *method, std::move(handed));
      break;
    case Method::get_client_info:
      call = std::make_shared<UnaryCall<corvel::GetClientInfoRequest>>(dispatch, &context, *method, std::move(handed));
      break;
    case Method::list_user_assignments:
      call = std::make_shared<UnaryCall<corvel::ListUserFlagAssignmentsRequest>>(dispatch, &context, *method, std::move(handed));
      break;
    case Method::push_evaluation_events:
      call = std::make_shared<UnaryCall<corvel::PushEvaluationEventsRequest>>(dispatch, &context, *method, std::move(handed));
      break;
    case Method::track_metrics:
      call = std::make_shared<UnaryCall<corvel::TrackMetricRequest>>(dispatch, &context, *method, std::move(handed));
      break;
    case Method::push_user_assignments:
      call = std::make_shared<PushUserAssignmentsCall>(dispatch, &context, *method, std::move(handed));
      break;
    case Method::stream_updates: call = std::make_shared<StreamUpdatesCall>(dispatch, &context, *method, std::move(handed)); break;
  }
  // Admitted once it starts, bound to its grpc call.
  return call;
}

}  // namespace quennet::rpc::detail
