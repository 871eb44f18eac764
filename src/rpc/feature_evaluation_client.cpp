/*
 * Turns each client call operation into a grpc++ call on a shared channel. Every call first waits
 * for a place in the channel's concurrency limit with take_place, which also yields the deadline.
 * It then starts a weakly held timeout task that fires the call's on_timeout. It waits for the
 * outcome, or for the stream opening, and then aborts that task and waits for it to end before
 * going on. Unary and client-streaming answers come through collect, which decodes the single
 * answer message. StreamUpdates hands its opened call to an UpdateStream, and the streaming push
 * reads the answer batches itself.
 */
#include "rpc/feature_evaluation_client.hpp"

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "rpc/detail/client_reactors.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "runtime/time_source.hpp"

namespace quennet::rpc {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace detail {

namespace {

// Waits for a place on the channel. The request timeout starts only once the call has one: a
// call queued behind the limit is not yet dispatched. nullopt: no place can ever come (a limit of
// zero), and the call has run out its timeout waiting.
asio::awaitable<std::optional<Clock::time_point>> take_place(ChannelState& channel) {
  // With no places at all, waiting on the permits would never end, so the call sleeps out its
  // whole timeout instead and reports it as a timeout.
  if (channel.settings.concurrency_limit == 0) {
    co_await channel.time->sleep_until(deadline_after(*channel.time, channel.settings.request_timeout));
    co_return std::nullopt;
  }
  co_await channel.permits.acquire();
  // The deadline is computed only after the permit is held. For example, a 5 s timeout after 2 s
  // spent queued still gives the call its full 5 s from this point.
  co_return deadline_after(*channel.time, channel.settings.request_timeout);
}

// Ends the call with "Timeout expired" unless its response has begun by `deadline`. Abort the
// returned task once the call is over.
template <class Call>
runtime::AbortHandle start_timeout(asio::any_io_executor executor, const ChannelState& channel,
                                   Clock::time_point deadline, const std::shared_ptr<Call>& call) {
  // The watch holds only a weak pointer, so it never keeps a finished call alive; if the call is
  // gone by the deadline, waking does nothing.
  auto watch = [](std::shared_ptr<const runtime::TimeSource> time, Clock::time_point deadline,
                  std::weak_ptr<Call> weak) -> asio::awaitable<void> {
    co_await time->sleep_until(deadline);
    if (auto call = weak.lock()) call->on_timeout();
  };
  return runtime::spawn_abortable(std::move(executor), watch(channel.time, deadline, call), "gRPC request timeout");
}

// Aborts the request timeout and waits until its task has ended, so that a call leaves no sleep
// behind: whoever tears down the runtime or the time source right after the call finds nothing of
// it. A caller that was cancelled waits too (the aborted task ends at its next step anyway), so
// co_await it with throw_if_cancelled off.
asio::awaitable<void> end_timeout(runtime::AbortHandle timeout) {
  // Abort alone only requests the stop. The wait below is what makes sure the sleep has actually
  // ended.
  timeout.abort();
  if (timeout.is_finished()) co_return;
  try {
    co_await timeout.wait_ready();
  } catch (const boost::system::system_error&) {
    // Cancelled once more while waiting: the task still ends by itself.
  }
}

// Shared by every call that expects exactly one answer message. It runs the already-encoded
// request buffers through one grpc++ call and turns the outcome into a response or a status.
template <class Answer>
asio::awaitable<CallResult<Answer>> collect(FeatureEvaluationClient client, Method method,
                                            std::vector<grpc::ByteBuffer> requests, Metadata metadata) {
  ChannelState& channel = client.channel()->state();
  auto deadline = co_await take_place(channel);
  // A missing deadline means take_place already slept out the timeout without getting a place, so
  // the call was never started.
  if (!deadline) co_return timeout_status();
  auto call = std::make_shared<CollectCall>(channel, std::move(requests));
  auto timeout = start_timeout(co_await asio::this_coro::executor, channel, *deadline, call);
  // The call is given a shared pointer to itself, so it can stay alive for grpc++ callbacks after
  // this coroutine lets go.
  call->start(call, method_path(method).data(), metadata);
  auto outcome = co_await call->outcome().wait();
  {
    // The caller's cancellation setting is saved and switched off so that a pending cancellation
    // cannot throw out of end_timeout and leave its sleep behind. The setting is restored right
    // after.
    const bool throwing = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await end_timeout(std::move(timeout));
    co_await asio::this_coro::throw_if_cancelled(throwing);
  }
  // A status from the call wins over any message received, and it already carries the call's
  // metadata.
  if (outcome.status) co_return std::move(*outcome.status);
  auto decoded = corvel::decode<Answer>(outcome.message);
  if (!decoded) co_return CallStatus{StatusCode::internal, decoded.error().text(), {}, std::move(outcome.metadata)};
  co_return Response<Answer>{std::move(decoded).value(), std::move(outcome.metadata)};
}

template <class Answer, class Request>
asio::awaitable<CallResult<Answer>> unary(FeatureEvaluationClient client, Method method, const Request& request,
                                          Metadata metadata) {
  std::vector<grpc::ByteBuffer> requests;
  // unary is not itself a coroutine, so the request is encoded here, before it returns. The
  // wrappers below pass a by-value request that is destroyed as soon as they return the awaitable.
  requests.push_back(encode_message(request, client.channel()->compression()));
  return collect<Answer>(std::move(client), method, std::move(requests), std::move(metadata));
}

}  // namespace

}  // namespace detail

UpdateStream::UpdateStream(std::shared_ptr<detail::StreamCall> call) noexcept : call_(std::move(call)) {}
UpdateStream::UpdateStream(UpdateStream&&) noexcept = default;

UpdateStream& UpdateStream::operator=(UpdateStream&& other) noexcept {
  if (this != &other) {
    // The stream being overwritten is cancelled first; otherwise its call would keep running with
    // nothing left to read it. The self-check keeps a self-move from cancelling its own call.
    cancel();
    call_ = std::move(other.call_);
  }
  return *this;
}

UpdateStream::~UpdateStream() { cancel(); }

asio::awaitable<StreamItem<corvel::FeatureUpdate>> UpdateStream::next() {
  // A default-built or moved-from stream has no call and reads as already ended.
  if (!call_) co_return StreamEnd{};
  // The local copy keeps the call alive across the suspension, even if this stream is moved from
  // or reassigned meanwhile.
  auto call = call_;
  auto batch = co_await call->next_batch(call, 1);
  // A limit of 1 yields exactly one item, since a batch is never empty.
  co_return std::move(batch.front());
}

asio::awaitable<std::vector<StreamItem<corvel::FeatureUpdate>>> UpdateStream::next_batch() {
  std::vector<StreamItem<corvel::FeatureUpdate>> batch;
  if (!call_) {
    batch.emplace_back(StreamEnd{});
    co_return batch;
  }
  auto call = call_;
  co_return co_await call->next_batch(call, std::numeric_limits<std::size_t>::max());
}

// Without a call, nothing waits unread and reading is not paused.
ReadAheadState UpdateStream::read_ahead() const { return call_ ? call_->read_ahead() : ReadAheadState{}; }

void UpdateStream::cancel() {
  if (call_) call_->cancel();
}

asio::awaitable<std::optional<std::string>> connect(FeatureEvaluationClient client, asio::any_io_executor blocking) {
  // The lambda holds its own shared pointer to the channel, so the channel outlives the blocking
  // wait even if the caller lets go of the client.
  auto wait_ready = [channel = client.channel()]() -> std::optional<std::string> {
    grpc::Channel& link = *channel->state().channel;
    const auto timeout = channel->settings().connect_timeout;
    const auto deadline = std::chrono::system_clock::now() + timeout;
    // Passing true asks grpc to start connecting if the channel is idle. Without it an idle
    // channel could wait out the whole timeout.
    grpc_connectivity_state state = link.GetState(true);
    for (;;) {
      if (state == GRPC_CHANNEL_READY) return std::nullopt;
      // A failed attempt is final for this wait: the caller decides when to try again.
      if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
        return std::string("transport error: the connection could not be established");
      }
      // False means the deadline passed with the state unchanged. The text then gives the count of
      // connect_timeout followed by "s".
      if (!link.WaitForStateChange(state, deadline)) {
        return "transport error: not connected within " + std::to_string(timeout.count()) + "s";
      }
      // The state is fetched again because it may have moved past the one the wait was released
      // by.
      state = link.GetState(true);
    }
  };
  co_return co_await runtime::run_blocking(std::move(blocking), std::move(wait_ready));
}

asio::awaitable<CallResult<corvel::GetClientInfoResponse>> get_client_info(FeatureEvaluationClient client,
                                                                           corvel::GetClientInfoRequest request,
                                                                           Metadata metadata) {
  return detail::unary<corvel::GetClientInfoResponse>(std::move(client), Method::get_client_info, request,
                                                      std::move(metadata));
}

asio::awaitable<CallResult<corvel::GetFeatureByKeyResponse>> get_feature_by_key(FeatureEvaluationClient client,
                                                                                corvel::GetFeatureByKeyRequest request,
                                                                                Metadata metadata) {
  return detail::unary<corvel::GetFeatureByKeyResponse>(std::move(client), Method::get_feature_by_key, request,
                                                        std::move(metadata));
}

asio::awaitable<CallResult<corvel::PushEvaluationEventsResponse>> push_evaluation_events(
    FeatureEvaluationClient client, corvel::PushEvaluationEventsRequest request, Metadata metadata) {
  return detail::unary<corvel::PushEvaluationEventsResponse>(std::move(client), Method::push_evaluation_events, request,
                                                             std::move(metadata));
}

asio::awaitable<CallResult<corvel::PushEvaluationEventsResponse>> push_encoded_evaluation_events(
    FeatureEvaluationClient client, std::string request, Metadata metadata) {
  // Only the whole encoded body is compressed here. Without gzip the caller's bytes go out exactly
  // as given.
  if (client.channel()->compression() == config::GrpcCompression::gzip) request = detail::gzip_compress(request);
  std::vector<grpc::ByteBuffer> requests;
  requests.push_back(detail::to_byte_buffer(std::move(request)));
  return detail::collect<corvel::PushEvaluationEventsResponse>(std::move(client), Method::push_evaluation_events,
                                                               std::move(requests), std::move(metadata));
}

asio::awaitable<CallResult<corvel::PushEvaluationEventsResponse>> push_encoded_evaluation_events(
    FeatureEvaluationClient client, std::shared_ptr<const std::string> request, Metadata metadata) {
  std::vector<grpc::ByteBuffer> requests;
  if (client.channel()->compression() == config::GrpcCompression::gzip) {
    // gzip needs a new compressed copy. Otherwise the branch below hands the shared bytes over
    // without copying them.
    requests.push_back(detail::to_byte_buffer(detail::gzip_compress(*request)));
  } else {
    requests.push_back(detail::to_byte_buffer(std::move(request)));
  }
  return detail::collect<corvel::PushEvaluationEventsResponse>(std::move(client), Method::push_evaluation_events,
                                                               std::move(requests), std::move(metadata));
}

asio::awaitable<CallResult<corvel::TrackMetricResponse>> track_metrics(FeatureEvaluationClient client,
                                                                       corvel::TrackMetricRequest request,
                                                                       Metadata metadata) {
  return detail::unary<corvel::TrackMetricResponse>(std::move(client), Method::track_metrics, request,
                                                    std::move(metadata));
}

asio::awaitable<CallResult<corvel::Ack>> push_user_assignments(FeatureEvaluationClient client,
                                                               std::vector<corvel::UserFlagAssignment> rows,
                                                               Metadata metadata) {
  std::vector<grpc::ByteBuffer> requests;
  requests.reserve(rows.size());
  // Each row becomes its own request message, in row order, each encoded with the channel's
  // compression.
  for (const auto& row : rows) requests.push_back(detail::encode_message(row, client.channel()->compression()));
  return detail::collect<corvel::Ack>(std::move(client), Method::push_user_assignments, std::move(requests),
                                      std::move(metadata));
}

asio::awaitable<CallResult<UpdateStream>> stream_updates(FeatureEvaluationClient client,
                                                         RequestQueue::Receiver requests, Metadata metadata,
                                                         ReadAhead read_ahead) {
  detail::ChannelState& channel = client.channel()->state();
  auto deadline = co_await detail::take_place(channel);
  if (!deadline) co_return detail::timeout_status();
  // The executor is taken once and used both for the timeout task and for the call, which needs it
  // to run its stream side.
  auto executor = co_await asio::this_coro::executor;
  auto call = std::make_shared<detail::StreamCall>(channel, std::make_shared<detail::QueueStream>(std::move(requests)),
                                                   read_ahead);
  auto timeout = detail::start_timeout(executor, channel, *deadline, call);
  call->start(call, Method::stream_updates, metadata, executor);
  // Returns once the response headers have come or the opening failed. The timeout therefore
  // bounds only the opening, not the life of the stream.
  auto opened = co_await call->opened().wait();
  {
    const bool throwing = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await detail::end_timeout(std::move(timeout));
    co_await asio::this_coro::throw_if_cancelled(throwing);
  }
  if (auto* status = std::get_if<CallStatus>(&opened)) co_return std::move(*status);
  // From here on the UpdateStream owns the call; dropping it cancels the call.
  co_return Response<UpdateStream>{UpdateStream(call), std::move(std::get<Metadata>(opened))};
}

asio::awaitable<CallResult<corvel::Ack>> push_user_assignments_streaming(
    FeatureEvaluationClient client, std::shared_ptr<MessageStream<corvel::UserFlagAssignment>> rows,
    Metadata metadata) {
  using Call = detail::StreamingCall<corvel::UserFlagAssignment, corvel::Ack>;
  detail::ChannelState& channel = client.channel()->state();
  auto deadline = co_await detail::take_place(channel);
  if (!deadline) co_return detail::timeout_status();
  auto executor = co_await asio::this_coro::executor;
  // The rows source is handed to the call, which pulls from it and sends each row as it comes.
  auto call = std::make_shared<Call>(channel, std::move(rows));
  auto timeout = detail::start_timeout(executor, channel, *deadline, call);
  call->start(call, Method::push_user_assignments, metadata, executor);
  auto opened = co_await call->opened().wait();
  {
    const bool throwing = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await detail::end_timeout(std::move(timeout));
    co_await asio::this_coro::throw_if_cancelled(throwing);
  }
  // Ends the call, should this coroutine be left early.
  struct CancelOnExit {
    std::shared_ptr<Call> call;
    ~CancelOnExit() { call->cancel(); }
  } cancel_on_exit{call};
  // A failed opening returns its status at once, and no answers are read.
  if (auto* status = std::get_if<CallStatus>(&opened)) co_return std::move(*status);
  Metadata headers = std::move(std::get<Metadata>(opened));
  std::optional<corvel::Ack> first;
  // Answer messages after the first are read and dropped; the trailers still decide.
  for (;;) {
    // Each batch holds every answer already received, so the loop wakes only when there is
    // something new.
    auto batch = co_await call->next_batch(call, std::numeric_limits<std::size_t>::max());
    for (auto& item : batch) {
      // A status ends the call at once, even when an Ack was already received before it.
      if (item.is_status()) co_return std::move(item.status());
      if (item.is_end()) {
        // Reaching the end with no answer means the backend closed OK without sending its one
        // required message.
        if (!first) co_return CallStatus{StatusCode::internal, "Missing response message.", {}, std::move(headers)};
        co_return Response<corvel::Ack>{std::move(*first), std::move(headers)};
      }
      if (!first) first = std::move(item.message());
    }
  }
}

}  // namespace quennet::rpc
