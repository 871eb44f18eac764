#include "grpc/feature_evaluation_client.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/error_code.hpp>
#include <grpc/compression.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/client_callback.h>

#include "grpc/channel_state.hpp"
#include "grpc/grpc_support.hpp"
#include "grpc/pending_value.hpp"
#include "proto/codec.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"

namespace quennet::rpc {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace detail {

namespace {

CallStatus timeout_status() { return CallStatus{StatusCode::cancelled, "Timeout expired", {}, {}}; }

Clock::time_point deadline_after(std::chrono::seconds timeout) {
  // Far enough to never come, near enough not to overflow the clock.
  constexpr auto far = std::chrono::hours(24 * 365 * 100);
  if (timeout >= far) return Clock::now() + far;
  return Clock::now() + timeout;
}

template <corvel::Message M>
grpc::ByteBuffer encode_message(const M& message) {
  std::string bytes;
  corvel::encode(message, bytes);
  return to_byte_buffer(std::move(bytes));
}

void prepare_context(grpc::ClientContext& context, const ChannelState& channel, const Metadata& metadata) {
  for (const auto& entry : metadata) {
    // grpc++ aborts the process on an invalid key or value.
    if (is_valid_metadata_key(entry.key) && is_valid_metadata_value(entry.key, entry.value)) {
      context.AddMetadata(entry.key, entry.value);
    }
  }
  if (channel.compression == config::GrpcCompression::gzip) context.set_compression_algorithm(GRPC_COMPRESS_GZIP);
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
      StartWriteLast(&requests_[next_write_], grpc::WriteOptions());
    } else {
      StartWrite(&requests_[next_write_]);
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

// StreamUpdates: requests come from a queue through a writer task; the consumer pulls answers one
// at a time. Operations started outside grpc++'s reactions are covered by two holds, one for the
// writer and one for the reading side, so that OnDone waits for both.
class StreamCall final : public CallBase, public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  using OpenOutcome = std::variant<Metadata, CallStatus>;

  StreamCall(ChannelState& channel, std::shared_ptr<RequestQueue> requests)
      : CallBase(channel), requests_(std::move(requests)) {}

  PendingValue<OpenOutcome>& opened() { return opened_; }

  void start(std::shared_ptr<StreamCall> self, const Metadata& metadata, asio::any_io_executor executor) {
    std::weak_ptr<StreamCall> weak = self;
    auto canceller = [weak] {
      if (auto call = weak.lock()) call->cancel();
    };
    opened_.on_cancel(canceller);
    final_status_.on_cancel(canceller);
    self_ = self;
    prepare_context(context_, channel_, metadata);
    channel_.stub->PrepareBidiStreamingCall(&context_, method_path(Method::stream_updates).data(),
                                            grpc::StubOptions(), this);
    AddHold();  // writer
    AddHold();  // reading side
    StartCall();
    auto writer = runtime::spawn_abortable(std::move(executor), write_requests(std::move(self)), "update stream writer");
    bool stopping = false;
    {
      std::lock_guard lock(mutex_);
      if (!writer_ended_) writer_ = writer;
      stopping = writer_stopping_;
    }
    // The call may have ended on grpc++'s threads before the handle was stored.
    if (stopping) writer.abort();
  }

  void OnReadInitialMetadataDone(bool ok) override {
    response_begins(ok);
    if (!ok) {
      // Refused before any answer: the status follows in OnDone.
      writer_abort();
      release_reading_side();
      return;
    }
    Metadata metadata;
    append_metadata(metadata, context_.GetServerInitialMetadata());
    {
      std::lock_guard lock(mutex_);
      open_reported_ = true;
    }
    opened_.set(std::move(metadata));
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
    bool release = false;
    {
      std::lock_guard lock(mutex_);
      read_in_progress_ = false;
      pending = std::move(pending_read_);
      if ((!ok || cancelled_) && !reading_released_) {
        reading_released_ = true;
        release = true;
      }
    }
    if (release) {
      writer_abort();
      RemoveHold();
    }
    if (pending) pending->set(ok);
  }

  void OnDone(const grpc::Status& status) override {
    auto self = std::move(self_);
    release_place();
    CallStatus result = status.ok() ? CallStatus{StatusCode::ok, {}, {}, response_metadata()} : failed_status(status);
    bool report_open = false;
    {
      std::lock_guard lock(mutex_);
      report_open = !open_reported_;
      open_reported_ = true;
    }
    if (report_open) {
      // An OK status without any header block cannot happen; an opening must not look successful.
      if (result.code == StatusCode::ok) result = CallStatus{StatusCode::internal, "Missing response message.", {}, {}};
      opened_.set(std::move(result));
    } else {
      final_status_.set(std::move(result));
    }
  }

  // Called by UpdateStream, one at a time.
  asio::awaitable<StreamItem<corvel::FeatureUpdate>> next(std::shared_ptr<StreamCall> self) {
    auto pending = std::make_shared<PendingValue<bool>>();
    bool read = false;
    {
      std::lock_guard lock(mutex_);
      if (consumer_finished_) co_return StreamEnd{};
      if (!reading_released_) {
        read_in_progress_ = true;
        pending_read_ = pending;
        read = true;
      }
    }
    if (read) {
      pending->on_cancel([self] { self->cancel(); });
      StartRead(&read_buffer_);
      const bool ok = co_await pending->wait();
      if (ok) {
        const std::size_t length = read_buffer_.Length();
        if (length > max_message_bytes) co_return finish_locally(message_too_large_status(length, max_message_bytes));
        std::string bytes = to_bytes(read_buffer_);
        read_buffer_.Clear();
        auto decoded = corvel::decode<corvel::FeatureUpdate>(bytes);
        if (!decoded) co_return finish_locally(CallStatus{StatusCode::internal, decoded.error().text(), {}, {}});
        co_return std::move(decoded).value();
      }
    }
    CallStatus status = co_await final_status_.wait();
    {
      std::lock_guard lock(mutex_);
      consumer_finished_ = true;
    }
    if (status.code == StatusCode::ok) co_return StreamEnd{};
    co_return status;
  }

  // Any thread.
  void cancel() {
    bool release = false;
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
      if (!read_in_progress_ && !reading_released_) {
        reading_released_ = true;
        release = true;
      }
    }
    context_.TryCancel();
    writer_abort();
    if (release) RemoveHold();
  }

 private:
  StreamItem<corvel::FeatureUpdate> finish_locally(CallStatus status) {
    {
      std::lock_guard lock(mutex_);
      consumer_finished_ = true;
    }
    cancel();
    return status;
  }

  void release_reading_side() {
    bool release = false;
    {
      std::lock_guard lock(mutex_);
      if (!read_in_progress_ && !reading_released_) {
        reading_released_ = true;
        release = true;
      }
    }
    if (release) RemoveHold();
  }

  void writer_abort() {
    runtime::AbortHandle writer;
    {
      std::lock_guard lock(mutex_);
      writer_stopping_ = true;
      writer = writer_;
    }
    writer.abort();
  }

  asio::awaitable<void> write_requests(std::shared_ptr<StreamCall> self) {
    // The handle refers to the runtime's strand: it must not outlive the task, since the call
    // itself may outlive the runtime until grpc++ is done with it.
    struct ReleaseHold {
      StreamCall* call;
      ~ReleaseHold() {
        {
          std::lock_guard lock(call->mutex_);
          call->writer_ = runtime::AbortHandle();
          call->writer_ended_ = true;
        }
        call->RemoveHold();
      }
    } release{this};
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (writer_stopping_) co_return;
      }
      auto batch = co_await requests_->receive_batch(1);
      if (batch.empty()) {
        StartWritesDone();
        co_return;
      }
      std::string bytes;
      corvel::encode(batch.front(), bytes);
      write_buffer_ = to_byte_buffer(std::move(bytes));
      auto pending = std::make_shared<PendingValue<bool>>();
      {
        std::lock_guard lock(mutex_);
        if (writer_stopping_) co_return;
        pending_write_ = pending;
      }
      StartWrite(&write_buffer_);
      // Not cancellable on purpose: the buffer must stay untouched until grpc++ is done with it, and
      // a stopping call completes the write promptly.
      if (!co_await pending->wait()) co_return;
    }
  }

  std::shared_ptr<StreamCall> self_;
  std::shared_ptr<RequestQueue> requests_;
  runtime::AbortHandle writer_;
  grpc::ByteBuffer write_buffer_;
  grpc::ByteBuffer read_buffer_;
  PendingValue<OpenOutcome> opened_;
  PendingValue<CallStatus> final_status_;

  std::mutex mutex_;
  bool open_reported_ = false;
  bool read_in_progress_ = false;
  bool reading_released_ = false;
  bool cancelled_ = false;
  bool consumer_finished_ = false;
  bool writer_stopping_ = false;
  bool writer_ended_ = false;
  std::shared_ptr<PendingValue<bool>> pending_read_;
  std::shared_ptr<PendingValue<bool>> pending_write_;
};

namespace {

// Waits for a place on the channel within the request timeout; nullopt when none came in time.
asio::awaitable<std::optional<Clock::time_point>> take_place(ChannelState& channel) {
  const auto deadline = deadline_after(channel.settings.request_timeout);
  if (!co_await channel.permits.acquire(deadline)) co_return std::nullopt;
  co_return deadline;
}

template <class Call>
void start_timeout(asio::steady_timer& timer, const std::shared_ptr<Call>& call) {
  timer.async_wait([call](boost::system::error_code error) {
    if (!error) call->on_timeout();
  });
}

template <class Answer>
asio::awaitable<CallResult<Answer>> collect(FeatureEvaluationClient client, Method method,
                                              std::vector<grpc::ByteBuffer> requests, Metadata metadata) {
  ChannelState& channel = client.channel()->state();
  auto deadline = co_await take_place(channel);
  if (!deadline) co_return timeout_status();
  auto call = std::make_shared<CollectCall>(channel, std::move(requests));
  asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
  start_timeout(timer, call);
  call->start(call, method_path(method).data(), metadata);
  auto outcome = co_await call->outcome().wait();
  timer.cancel();
  if (outcome.status) co_return std::move(*outcome.status);
  auto decoded = corvel::decode<Answer>(outcome.message);
  if (!decoded) co_return CallStatus{StatusCode::internal, decoded.error().text(), {}, std::move(outcome.metadata)};
  co_return Response<Answer>{std::move(decoded).value(), std::move(outcome.metadata)};
}

template <class Answer, class Request>
asio::awaitable<CallResult<Answer>> unary(FeatureEvaluationClient client, Method method, const Request& request,
                                            Metadata metadata) {
  std::vector<grpc::ByteBuffer> requests;
  requests.push_back(encode_message(request));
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
  for (const auto& row : rows) requests.push_back(detail::encode_message(row));
  return detail::collect<corvel::Ack>(std::move(client), Method::push_user_assignments, std::move(requests),
                                      std::move(metadata));
}

asio::awaitable<CallResult<UpdateStream>> stream_updates(FeatureEvaluationClient client,
                                                         std::shared_ptr<RequestQueue> requests, Metadata metadata) {
  detail::ChannelState& channel = client.channel()->state();
  auto deadline = co_await detail::take_place(channel);
  if (!deadline) co_return detail::timeout_status();
  auto executor = co_await asio::this_coro::executor;
  auto call = std::make_shared<detail::StreamCall>(channel, std::move(requests));
  asio::steady_timer timer(executor, *deadline);
  detail::start_timeout(timer, call);
  call->start(call, metadata, executor);
  auto opened = co_await call->opened().wait();
  timer.cancel();
  if (auto* status = std::get_if<CallStatus>(&opened)) co_return std::move(*status);
  co_return Response<UpdateStream>{UpdateStream(call), std::move(std::get<Metadata>(opened))};
}

}  // namespace quennet::rpc
