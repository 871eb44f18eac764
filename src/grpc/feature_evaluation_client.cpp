#include "grpc/feature_evaluation_client.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <grpc/compression.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/client_callback.h>

#include "grpc/channel_state.hpp"
#include "grpc/grpc_support.hpp"
#include "grpc/pending_value.hpp"
#include "runtime/time_source.hpp"
#include "proto/codec.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"

namespace quennet::rpc {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace detail {

namespace {

CallStatus timeout_status() { return CallStatus{StatusCode::cancelled, "Timeout expired", {}, {}}; }

Clock::time_point deadline_after(const runtime::TimeSource& time, std::chrono::seconds timeout) {
  // Far enough to never come, near enough not to overflow the clock.
  constexpr auto far = std::chrono::hours(24 * 365 * 100);
  if (timeout >= far) return time.steady_now() + far;
  return time.steady_now() + timeout;
}

// With gzip every request message goes out compressed: grpc-core would leave a message plain
// whenever compressing does not make it smaller, so the layer compresses itself.
template <corvel::Message M>
grpc::ByteBuffer encode_message(const M& message, config::GrpcCompression compression) {
  std::string bytes;
  corvel::encode(message, bytes);
  if (compression == config::GrpcCompression::gzip) bytes = gzip_compress(bytes);
  return to_byte_buffer(std::move(bytes));
}

void prepare_context(grpc::ClientContext& context, const ChannelState& channel, const Metadata& metadata) {
  for (const auto& entry : metadata) {
    // grpc++ aborts the process on an invalid key or value.
    if (is_valid_metadata_key(entry.key) && is_valid_metadata_value(entry.key, entry.value)) {
      context.AddMetadata(entry.key, entry.value);
    }
  }
  if (channel.compression == config::GrpcCompression::gzip) {
    context.set_compression_algorithm(GRPC_COMPRESS_GZIP);
    context.AddMetadata("grpc-accept-encoding", "gzip,identity");
  }
}

grpc::WriteOptions write_options(const ChannelState& channel) {
  return channel.compression == config::GrpcCompression::gzip ? precompressed_write() : grpc::WriteOptions();
}

}  // namespace

// What every call shares: the channel place it holds until its response begins, and the request
// timeout that only runs until then.
class CallBase {
 public:
  explicit CallBase(ChannelState& channel) : channel_(channel) {}
  virtual ~CallBase() = default;

  void cancel_call() { context_.TryCancel(); }

  // On the timer: the response has not begun in time.
  void on_timeout() {
    if (response_begun_.load()) return;
    timed_out_.store(true);
    context_.TryCancel();
  }

 protected:
  // `ok` false: the call ended (or was cancelled) before any answer header came.
  void response_begins(bool ok) {
    if (ok) response_begun_.store(true);
    release_place();
  }

  void release_place() {
    if (!place_released_.exchange(true)) channel_.permits.release();
  }

  Metadata response_metadata() const {
    Metadata metadata;
    append_metadata(metadata, context_.GetServerInitialMetadata());
    append_metadata(metadata, context_.GetServerTrailingMetadata());
    return metadata;
  }

  CallStatus failed_status(const grpc::Status& status) const {
    if (timed_out_.load()) return timeout_status();
    CallStatus result = from_grpc_status(status);
    result.metadata = response_metadata();
    return result;
  }

  ChannelState& channel_;
  grpc::ClientContext context_;

 private:
  std::atomic<bool> response_begun_{false};
  std::atomic<bool> timed_out_{false};
  std::atomic<bool> place_released_{false};
};

// Unary and client-streaming calls: writes a fixed list of messages, then keeps the first answer
// message and drops any further one.
class CollectCall final : public CallBase, public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  struct Outcome {
    std::optional<CallStatus> status;
    std::string message;
    Metadata metadata;
  };

  CollectCall(ChannelState& channel, std::vector<grpc::ByteBuffer> requests)
      : CallBase(channel), requests_(std::move(requests)) {}

  PendingValue<Outcome>& outcome() { return outcome_; }

  void start(std::shared_ptr<CollectCall> self, const char* path, const Metadata& metadata) {
    outcome_.on_cancel([weak = std::weak_ptr<CollectCall>(self)] {
      if (auto call = weak.lock()) call->cancel_call();
    });
    self_ = std::move(self);
    prepare_context(context_, channel_, metadata);
    channel_.stub->PrepareBidiStreamingCall(&context_, path, grpc::StubOptions(), this);
    write_next();
    StartRead(&read_buffer_);
    StartCall();
  }

  void OnReadInitialMetadataDone(bool ok) override { response_begins(ok); }

  void OnWriteDone(bool ok) override {
    if (!ok) return;
    ++next_write_;
    write_next();
  }

  void OnReadDone(bool ok) override {
    if (!ok) return;
    const std::size_t length = read_buffer_.Length();
    if (length > max_message_bytes) {
      if (!local_failure_) local_failure_ = message_too_large_status(length, max_message_bytes);
      context_.TryCancel();
      return;
    }
    if (!message_) message_ = to_bytes(read_buffer_);
    read_buffer_.Clear();
    StartRead(&read_buffer_);
  }

  void OnDone(const grpc::Status& status) override {
    auto self = std::move(self_);
    release_place();
    Outcome result;
    if (local_failure_) {
      result.status = std::move(local_failure_);
      result.status->metadata = response_metadata();
    } else if (!status.ok()) {
      result.status = failed_status(status);
    } else if (!message_) {
      result.status = CallStatus{StatusCode::internal, "Missing response message.", {}, response_metadata()};
    } else {
      result.message = std::move(*message_);
      result.metadata = response_metadata();
    }
    outcome_.set(std::move(result));
  }

 private:
  void write_next() {
    if (next_write_ >= requests_.size()) {
      if (requests_.empty()) StartWritesDone();
      return;
    }
    if (next_write_ + 1 == requests_.size()) {
      StartWriteLast(&requests_[next_write_], write_options(channel_));
    } else {
      StartWrite(&requests_[next_write_], write_options(channel_));
    }
  }

  std::shared_ptr<CollectCall> self_;
  std::vector<grpc::ByteBuffer> requests_;
  std::size_t next_write_ = 0;
  grpc::ByteBuffer read_buffer_;
  std::optional<std::string> message_;
  std::optional<CallStatus> local_failure_;  // set on grpc++'s threads before OnDone
  PendingValue<Outcome> outcome_;
};

// A streaming call (StreamUpdates, and PushUserAssignments fed as rows come): requests are pulled
// from a message stream by a writer task; the consumer pulls answers one at a time. Operations started outside grpc++'s reactions are covered by two holds, one for the
// writer task and one for the reading side, so that OnDone waits for both.
template <class Request, class Answer>
class StreamingCall final : public CallBase, public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  using OpenOutcome = std::variant<Metadata, CallStatus>;

  // Where the call stands, guarded by mutex_. Transitions:
  //   opening            -> idle               the answer headers arrive: the opening reports them
  //   opening            -> opening_abandoned  refused before any header, or cancel()
  //   opening_abandoned  -> draining           headers arrive after all: the opening reports them
  //   idle               -> reading            next() starts a read
  //   reading            -> idle               a message was read
  //   reading            -> reading_cancelled  cancel() while the read is out
  //   reading, reading_cancelled -> draining   the read completes (for reading: without a message)
  //   idle               -> draining           cancel()
  //   idle               -> finished           the consumer fails the stream itself (over-size,
  //                                            undecodable message)
  //   draining           -> finished           the consumer has taken the final status
  //   opening, opening_abandoned -> finished   OnDone reports the status as the opening's outcome
  // The reading hold is given back on leaving the holding phases (opening, idle, reading,
  // reading_cancelled); the writer runs only in the live ones (opening, idle, reading).
  enum class Phase { opening, opening_abandoned, idle, reading, reading_cancelled, draining, finished };

  using Requests = MessageStream<Request>;

  StreamingCall(ChannelState& channel, std::shared_ptr<Requests> requests)
      : CallBase(channel), requests_(std::move(requests)) {}

  PendingValue<OpenOutcome>& opened() { return opened_; }

  void start(std::shared_ptr<StreamingCall> self, Method method, const Metadata& metadata,
             asio::any_io_executor executor) {
    std::weak_ptr<StreamingCall> weak = self;
    auto canceller = [weak] {
      if (auto call = weak.lock()) call->cancel();
    };
    opened_.on_cancel(canceller);
    final_status_.on_cancel(canceller);
    self_ = self;
    prepare_context(context_, channel_, metadata);
    channel_.stub->PrepareBidiStreamingCall(&context_, method_path(method).data(),
                                            grpc::StubOptions(), this);
    AddHold();  // writer
    AddHold();  // reading side
    StartCall();
    runtime::AbortHandle writer;
    {
      // The writer suspends before its first step (see write_requests), so its end, which clears
      // the handle under this lock, cannot come before the handle is stored.
      std::lock_guard lock(mutex_);
      writer_ = runtime::spawn_abortable(std::move(executor), write_requests(std::move(self)), "update stream writer");
      if (!is_live(phase_)) writer = writer_;
    }
    // The call may have ended on grpc++'s threads before the writer was started.
    writer.abort();
  }

  void OnReadInitialMetadataDone(bool ok) override {
    response_begins(ok);
    if (!ok) {
      // Refused before any answer: the status follows in OnDone.
      move_to_if(Phase::opening, Phase::opening_abandoned);
      return;
    }
    Metadata metadata;
    append_metadata(metadata, context_.GetServerInitialMetadata());
    bool report = false;
    {
      std::lock_guard lock(mutex_);
      if (phase_ == Phase::opening) {
        phase_ = Phase::idle;
        report = true;
      } else if (phase_ == Phase::opening_abandoned) {
        phase_ = Phase::draining;
        report = true;
      }
    }
    if (report) opened_.set(std::move(metadata));
  }

  void OnWriteDone(bool ok) override {
    std::shared_ptr<PendingValue<bool>> pending;
    {
      std::lock_guard lock(mutex_);
      pending = std::move(pending_write_);
    }
    if (pending) pending->set(ok);
  }

  void OnReadDone(bool ok) override {
    std::shared_ptr<PendingValue<bool>> pending;
    {
      std::lock_guard lock(mutex_);
      pending = std::move(pending_read_);
    }
    advance([ok](Phase phase) {
      if (phase == Phase::reading) return ok ? Phase::idle : Phase::draining;
      if (phase == Phase::reading_cancelled) return Phase::draining;
      return phase;
    });
    if (pending) pending->set(ok);
  }

  void OnDone(const grpc::Status& status) override {
    auto self = std::move(self_);
    release_place();
    CallStatus result = status.ok() ? CallStatus{StatusCode::ok, {}, {}, response_metadata()} : failed_status(status);
    bool report_open = false;
    {
      std::lock_guard lock(mutex_);
      report_open = phase_ == Phase::opening || phase_ == Phase::opening_abandoned;
      if (report_open) phase_ = Phase::finished;
    }
    if (report_open) {
      // An OK status without any header block cannot happen; an opening must not look successful.
      if (result.code == StatusCode::ok) result = CallStatus{StatusCode::internal, "Missing response message.", {}, {}};
      opened_.set(std::move(result));
    } else {
      final_status_.set(std::move(result));
    }
  }

  // Called by UpdateStream, one at a time, once the opening has reported the headers.
  asio::awaitable<StreamItem<Answer>> next(std::shared_ptr<StreamingCall> self) {
    auto pending = std::make_shared<PendingValue<bool>>();
    Phase phase;
    {
      std::lock_guard lock(mutex_);
      phase = phase_;
      if (phase == Phase::idle) {
        phase_ = Phase::reading;
        pending_read_ = pending;
      }
    }
    if (phase == Phase::finished) co_return StreamEnd{};
    if (phase == Phase::idle) {
      pending->on_cancel([self] { self->cancel(); });
      StartRead(&read_buffer_);
      if (co_await pending->wait()) {
        const std::size_t length = read_buffer_.Length();
        if (length > max_message_bytes) co_return finish_locally(message_too_large_status(length, max_message_bytes));
        std::string bytes = to_bytes(read_buffer_);
        read_buffer_.Clear();
        auto decoded = corvel::decode<Answer>(bytes);
        if (!decoded) co_return finish_locally(CallStatus{StatusCode::internal, decoded.error().text(), {}, {}});
        co_return std::move(decoded).value();
      }
    }
    CallStatus status = co_await final_status_.wait();
    move_to_if(Phase::draining, Phase::finished);
    if (status.code == StatusCode::ok) co_return StreamEnd{};
    co_return status;
  }

  // Any thread.
  void cancel() {
    advance([](Phase phase) {
      switch (phase) {
        case Phase::opening:
          return Phase::opening_abandoned;
        case Phase::idle:
          return Phase::draining;
        case Phase::reading:
          return Phase::reading_cancelled;
        default:
          return phase;
      }
    });
    context_.TryCancel();
    writer_abort();
  }

 private:
  static bool is_holding(Phase phase) noexcept {
    return phase == Phase::opening || phase == Phase::idle || phase == Phase::reading ||
           phase == Phase::reading_cancelled;
  }
  static bool is_live(Phase phase) noexcept {
    return phase == Phase::opening || phase == Phase::idle || phase == Phase::reading;
  }

  // Moves to the phase that `choose` gives for the current one, in one step under the lock, then
  // gives back the reading hold and stops the writer as the new phase requires.
  template <class Choose>
  void advance(Choose choose) {
    bool release = false;
    bool stop_writer = false;
    {
      std::lock_guard lock(mutex_);
      const Phase from = phase_;
      phase_ = choose(from);
      release = is_holding(from) && !is_holding(phase_);
      stop_writer = is_live(from) && !is_live(phase_);
    }
    if (stop_writer) writer_abort();
    if (release) RemoveHold();
  }

  // Moves from `from` to `to` only when the call is still in `from`.
  void move_to_if(Phase from, Phase to) {
    advance([from, to](Phase phase) { return phase == from ? to : phase; });
  }

  StreamItem<Answer> finish_locally(CallStatus status) {
    move_to_if(Phase::idle, Phase::finished);
    context_.TryCancel();
    writer_abort();
    return status;
  }

  // Under the lock rather than through a copy of the handle: called on gRPC's threads, a copy
  // released there could be the last reference to the writer's strand once the runtime is gone.
  void writer_abort() {
    std::lock_guard lock(mutex_);
    writer_.abort();
  }

  asio::awaitable<void> write_requests(std::shared_ptr<StreamingCall> self) {
    // The handle refers to the runtime's strand: it must not outlive the task, since the call
    // itself may outlive the runtime until grpc++ is done with it.
    struct ReleaseHold {
      StreamingCall* call;
      ~ReleaseHold() {
        {
          std::lock_guard lock(call->mutex_);
          call->writer_ = runtime::AbortHandle();
        }
        call->RemoveHold();
      }
    } release{this};
    // A spawned task may start running inline, while start() still holds the lock.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!is_live(phase_)) co_return;
      }
      // A failed request stream ends like a finished one: the peer sees what was sent so far.
      auto item = co_await requests_->next();
      if (!item.is_message()) {
        StartWritesDone();
        co_return;
      }
      write_buffer_ = encode_message(item.message(), channel_.compression);
      auto pending = std::make_shared<PendingValue<bool>>();
      {
        std::lock_guard lock(mutex_);
        if (!is_live(phase_)) co_return;
        pending_write_ = pending;
      }
      StartWrite(&write_buffer_, write_options(channel_));
      // Not cancellable on purpose: the buffer must stay untouched until grpc++ is done with it, and
      // a stopping call completes the write promptly.
      if (!co_await pending->wait()) co_return;
    }
  }

  std::shared_ptr<StreamingCall> self_;
  std::shared_ptr<Requests> requests_;
  grpc::ByteBuffer write_buffer_;
  grpc::ByteBuffer read_buffer_;
  PendingValue<OpenOutcome> opened_;
  PendingValue<CallStatus> final_status_;

  std::mutex mutex_;
  Phase phase_ = Phase::opening;
  runtime::AbortHandle writer_;  // cleared by the writer task as it ends
  std::shared_ptr<PendingValue<bool>> pending_read_;
  std::shared_ptr<PendingValue<bool>> pending_write_;
};

// The request queue of StreamUpdates as a message stream; the queue's close ends it once drained.
class QueueStream final : public MessageStream<corvel::StreamRequest> {
 public:
  explicit QueueStream(RequestQueue::Receiver queue) : queue_(std::move(queue)) {}

  asio::awaitable<StreamItem<corvel::StreamRequest>> next() override {
    auto batch = co_await queue_.receive_batch(1);
    if (batch.empty()) co_return StreamEnd{};
    co_return std::move(batch.front());
  }

 private:
  RequestQueue::Receiver queue_;
};

namespace {

// Waits for a place on the channel. The request timeout starts only once the call has one: a
// call queued behind the limit is not yet dispatched. nullopt: no place can ever come (a limit of
// zero), and the call has run out its timeout waiting.
asio::awaitable<std::optional<Clock::time_point>> take_place(ChannelState& channel) {
  if (channel.settings.concurrency_limit == 0) {
    co_await channel.time->sleep_until(deadline_after(*channel.time, channel.settings.request_timeout));
    co_return std::nullopt;
  }
  co_await channel.permits.acquire();
  co_return deadline_after(*channel.time, channel.settings.request_timeout);
}

// Ends the call with "Timeout expired" unless its response has begun by `deadline`. Abort the
// returned task once the call is over.
template <class Call>
runtime::AbortHandle start_timeout(asio::any_io_executor executor, const ChannelState& channel,
                                   Clock::time_point deadline, const std::shared_ptr<Call>& call) {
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
  timeout.abort();
  if (timeout.is_finished()) co_return;
  try {
    co_await timeout.wait_ready();
  } catch (const boost::system::system_error&) {
    // Cancelled once more while waiting: the task still ends by itself.
  }
}

template <class Answer>
asio::awaitable<CallResult<Answer>> collect(FeatureEvaluationClient client, Method method,
                                              std::vector<grpc::ByteBuffer> requests, Metadata metadata) {
  ChannelState& channel = client.channel()->state();
  auto deadline = co_await take_place(channel);
  if (!deadline) co_return timeout_status();
  auto call = std::make_shared<CollectCall>(channel, std::move(requests));
  auto timeout = start_timeout(co_await asio::this_coro::executor, channel, *deadline, call);
  call->start(call, method_path(method).data(), metadata);
  auto outcome = co_await call->outcome().wait();
  {
    const bool throwing = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await end_timeout(std::move(timeout));
    co_await asio::this_coro::throw_if_cancelled(throwing);
  }
  if (outcome.status) co_return std::move(*outcome.status);
  auto decoded = corvel::decode<Answer>(outcome.message);
  if (!decoded) co_return CallStatus{StatusCode::internal, decoded.error().text(), {}, std::move(outcome.metadata)};
  co_return Response<Answer>{std::move(decoded).value(), std::move(outcome.metadata)};
}

template <class Answer, class Request>
asio::awaitable<CallResult<Answer>> unary(FeatureEvaluationClient client, Method method, const Request& request,
                                            Metadata metadata) {
  std::vector<grpc::ByteBuffer> requests;
  requests.push_back(encode_message(request, client.channel()->compression()));
  return collect<Answer>(std::move(client), method, std::move(requests), std::move(metadata));
}

}  // namespace

}  // namespace detail

UpdateStream::UpdateStream(std::shared_ptr<detail::StreamCall> call) noexcept : call_(std::move(call)) {}
UpdateStream::UpdateStream(UpdateStream&&) noexcept = default;

UpdateStream& UpdateStream::operator=(UpdateStream&& other) noexcept {
  if (this != &other) {
    cancel();
    call_ = std::move(other.call_);
  }
  return *this;
}

UpdateStream::~UpdateStream() { cancel(); }

asio::awaitable<StreamItem<corvel::FeatureUpdate>> UpdateStream::next() {
  if (!call_) co_return StreamEnd{};
  auto call = call_;
  co_return co_await call->next(call);
}

void UpdateStream::cancel() {
  if (call_) call_->cancel();
}

asio::awaitable<std::optional<std::string>> connect(FeatureEvaluationClient client, asio::any_io_executor blocking) {
  auto wait_ready = [channel = client.channel()]() -> std::optional<std::string> {
    grpc::Channel& link = *channel->state().channel;
    const auto timeout = channel->settings().connect_timeout;
    const auto deadline = std::chrono::system_clock::now() + timeout;
    grpc_connectivity_state state = link.GetState(true);
    for (;;) {
      if (state == GRPC_CHANNEL_READY) return std::nullopt;
      // A failed attempt is final for this wait: the caller decides when to try again.
      if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
        return std::string("transport error: the connection could not be established");
      }
      if (!link.WaitForStateChange(state, deadline)) {
        return "transport error: not connected within " + std::to_string(timeout.count()) + "s";
      }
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

asio::awaitable<CallResult<corvel::GetFeatureByKeyResponse>> get_feature_by_key(
    FeatureEvaluationClient client, corvel::GetFeatureByKeyRequest request, Metadata metadata) {
  return detail::unary<corvel::GetFeatureByKeyResponse>(std::move(client), Method::get_feature_by_key, request,
                                                        std::move(metadata));
}

asio::awaitable<CallResult<corvel::PushEvaluationEventsResponse>> push_evaluation_events(
    FeatureEvaluationClient client, corvel::PushEvaluationEventsRequest request, Metadata metadata) {
  return detail::unary<corvel::PushEvaluationEventsResponse>(std::move(client), Method::push_evaluation_events,
                                                             request, std::move(metadata));
}

asio::awaitable<CallResult<corvel::PushEvaluationEventsResponse>> push_encoded_evaluation_events(
    FeatureEvaluationClient client, std::string request, Metadata metadata) {
  if (client.channel()->compression() == config::GrpcCompression::gzip) request = detail::gzip_compress(request);
  std::vector<grpc::ByteBuffer> requests;
  requests.push_back(detail::to_byte_buffer(std::move(request)));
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
  for (const auto& row : rows) requests.push_back(detail::encode_message(row, client.channel()->compression()));
  return detail::collect<corvel::Ack>(std::move(client), Method::push_user_assignments, std::move(requests),
                                      std::move(metadata));
}

asio::awaitable<CallResult<UpdateStream>> stream_updates(FeatureEvaluationClient client,
                                                         RequestQueue::Receiver requests, Metadata metadata) {
  detail::ChannelState& channel = client.channel()->state();
  auto deadline = co_await detail::take_place(channel);
  if (!deadline) co_return detail::timeout_status();
  auto executor = co_await asio::this_coro::executor;
  auto call = std::make_shared<detail::StreamCall>(channel, std::make_shared<detail::QueueStream>(std::move(requests)));
  auto timeout = detail::start_timeout(executor, channel, *deadline, call);
  call->start(call, Method::stream_updates, metadata, executor);
  auto opened = co_await call->opened().wait();
  {
    const bool throwing = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await detail::end_timeout(std::move(timeout));
    co_await asio::this_coro::throw_if_cancelled(throwing);
  }
  if (auto* status = std::get_if<CallStatus>(&opened)) co_return std::move(*status);
  co_return Response<UpdateStream>{UpdateStream(call), std::move(std::get<Metadata>(opened))};
}

asio::awaitable<CallResult<corvel::Ack>> push_user_assignments_streaming(FeatureEvaluationClient client,
                                                               std::shared_ptr<MessageStream<corvel::UserFlagAssignment>> rows,
                                                               Metadata metadata) {
  using Call = detail::StreamingCall<corvel::UserFlagAssignment, corvel::Ack>;
  detail::ChannelState& channel = client.channel()->state();
  auto deadline = co_await detail::take_place(channel);
  if (!deadline) co_return detail::timeout_status();
  auto executor = co_await asio::this_coro::executor;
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
  if (auto* status = std::get_if<CallStatus>(&opened)) co_return std::move(*status);
  Metadata headers = std::move(std::get<Metadata>(opened));
  auto first = co_await call->next(call);
  if (first.is_status()) co_return std::move(first.status());
  if (first.is_end()) co_return CallStatus{StatusCode::internal, "Missing response message.", {}, std::move(headers)};
  // Further answer messages are read and dropped; the trailers still decide.
  for (;;) {
    auto more = co_await call->next(call);
    if (more.is_end()) break;
    if (more.is_status()) co_return std::move(more.status());
  }
  co_return Response<corvel::Ack>{std::move(first.message()), std::move(headers)};
}

}  // namespace quennet::rpc
