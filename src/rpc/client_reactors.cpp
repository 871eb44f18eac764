/*
 * Runs the client's gRPC calls as grpc++ callback reactors. CollectCall serves unary and
 * client-streaming calls: it writes a fixed list of requests and keeps the first answer.
 * StreamingCall pairs a writer coroutine, which pulls requests, with reads ahead into a bounded
 * backlog that next_batch hands out in batches. Each reactor keeps itself alive through self_ from
 * start() until OnDone. Each gives back its channel permit once the response begins or the call
 * ends. StreamingCall's phase, backlog and reading flags are shared between grpc++'s threads and
 * the consumer under mutex_, and most changes go through update() so that waking, writer stops and
 * hold releases follow them.
 */
#include "rpc/detail/client_reactors.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <grpc/compression.h>

namespace quennet::rpc::detail {

// A timeout is reported as a cancelled status with its own message, no details and no metadata.
CallStatus timeout_status() { return CallStatus{StatusCode::cancelled, "Timeout expired", {}, {}}; }

Clock::time_point deadline_after(const runtime::TimeSource& time, std::chrono::seconds timeout) {
  // Far enough to never come, near enough not to overflow the clock.
  constexpr auto far = std::chrono::hours(24 * 365 * 100);
  // For example, a timeout of 200 years is clamped to 100 years from now.
  if (timeout >= far) return time.steady_now() + far;
  return time.steady_now() + timeout;
}

// Invalid entries are dropped silently rather than failing the call.
void prepare_context(grpc::ClientContext& context, const ChannelState& channel, const Metadata& metadata) {
  for (const auto& entry : metadata) {
    // grpc++ aborts the process on an invalid key or value.
    if (is_valid_metadata_key(entry.key) && is_valid_metadata_value(entry.key, entry.value)) {
      context.AddMetadata(entry.key, entry.value);
    }
  }
  // With gzip the call both compresses its messages and tells the server it accepts gzip answers.
  if (channel.compression == config::GrpcCompression::gzip) {
    context.set_compression_algorithm(GRPC_COMPRESS_GZIP);
    context.AddMetadata("grpc-accept-encoding", "gzip,identity");
  }
}

grpc::WriteOptions write_options(const ChannelState& channel) {
  // With gzip the request bytes were already compressed by encode_message, so the writes use
  // precompressed_write() options.
  return channel.compression == config::GrpcCompression::gzip ? precompressed_write() : grpc::WriteOptions();
}

void CollectCall::start(std::shared_ptr<CollectCall> self, const char* path, const Metadata& metadata) {
  // A weak pointer, so that the cancel hook neither keeps the call alive nor touches it once it is
  // gone.
  outcome_.on_cancel([weak = std::weak_ptr<CollectCall>(self)] {
    if (auto call = weak.lock()) call->cancel_call();
  });
  // Held until OnDone moves it out: grpc++ keeps only a raw pointer to the reactor.
  self_ = std::move(self);
  prepare_context(context_, channel_, metadata);
  channel_.stub->PrepareBidiStreamingCall(&context_, path, grpc::StubOptions(), this);
  // The first write and read are queued before StartCall, and grpc++ starts them once the call
  // begins.
  write_next();
  StartRead(&read_buffer_);
  StartCall();
}

void CollectCall::OnWriteDone(bool ok) {
  // A failed write stops the writing; the status comes through OnDone.
  if (!ok) return;
  ++next_write_;
  write_next();
}

void CollectCall::OnReadDone(bool ok) {
  // False means no more answers will come.
  if (!ok) return;
  const std::size_t length = read_buffer_.Length();
  // Only the first failure is kept. Cancelling makes OnDone report it in place of grpc's own
  // status.
  if (length > max_message_bytes) {
    if (!local_failure_) local_failure_ = message_too_large_status(length, max_message_bytes);
    context_.TryCancel();
    return;
  }
  // Only the first answer is kept, but reading goes on so that later answers are drained and
  // dropped.
  if (!message_) message_ = to_bytes(read_buffer_);
  read_buffer_.Clear();
  StartRead(&read_buffer_);
}

void CollectCall::OnDone(const grpc::Status& status) {
  // The local keeps the reactor alive to the end of this method, after which it may be destroyed.
  auto self = std::move(self_);
  release_place();
  Outcome result;
  // The precedence is a local failure, then a gRPC error, then a missing answer, then success. For
  // example, an OK status with no answer message becomes internal.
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

void CollectCall::write_next() {
  // Past the end there is nothing to write. With no requests at all, StartWritesDone is the only
  // way to half-close, since StartWriteLast never ran.
  if (next_write_ >= requests_.size()) {
    if (requests_.empty()) StartWritesDone();
    return;
  }
  // With 3 requests, indices 0 and 1 use StartWrite and index 2 uses StartWriteLast, which
  // half-closes with it.
  if (next_write_ + 1 == requests_.size()) {
    StartWriteLast(&requests_[next_write_], write_options(channel_));
  } else {
    StartWrite(&requests_[next_write_], write_options(channel_));
  }
}

template <class Request, class Answer>
void StreamingCall<Request, Answer>::start(std::shared_ptr<StreamingCall> self, Method method, const Metadata& metadata,
                                           asio::any_io_executor executor) {
  // One weak canceller serves both the opening and the final status, so cancelling either wait
  // cancels the call.
  std::weak_ptr<StreamingCall> weak = self;
  auto canceller = [weak] {
    if (auto call = weak.lock()) call->cancel();
  };
  opened_.on_cancel(canceller);
  final_status_.on_cancel(canceller);
  self_ = self;
  prepare_context(context_, channel_, metadata);
  channel_.stub->PrepareBidiStreamingCall(&context_, method_path(method).data(), grpc::StubOptions(), this);
  // One hold is given back by write_requests' ReleaseHold and the other by update() once reading
  // is over, so OnDone waits for both sides.
  AddHold();  // writer
  AddHold();  // reading side
  StartCall();
  runtime::AbortHandle writer;
  {
    // The writer suspends before its first step (see write_requests), so its end, which clears
    // the handle under this lock, cannot come before the handle is stored.
    std::lock_guard lock(mutex_);
    writer_ = runtime::spawn_abortable(std::move(executor), write_requests(std::move(self)), "update stream writer");
    // If the call already stopped, the handle is copied so that it can be aborted after the lock
    // is released.
    if (!writer_may_run()) writer = writer_;
  }
  // The call may have ended on grpc++'s threads before the writer was started.
  writer.abort();
}

template <class Request, class Answer>
void StreamingCall<Request, Answer>::OnReadInitialMetadataDone(bool ok) {
  // The permit is given back whether or not headers came.
  response_begins(ok);
  if (!ok) {
    // Refused before any answer: the status follows in OnDone.
    update([](StreamingCall& call) {
      if (call.phase_ == Phase::opening) call.phase_ = Phase::opening_abandoned;
    });
    return;
  }
  Metadata metadata;
  append_metadata(metadata, context_.GetServerInitialMetadata());
  bool report = false;
  bool read = false;
  {
    std::lock_guard lock(mutex_);
    // Headers before any cancel open the stream and start reading. After a cancel the headers are
    // still reported so that the opening completes, but no read starts.
    if (phase_ == Phase::opening) {
      phase_ = Phase::open;
      report = true;
      read = reading_ = true;
    } else if (phase_ == Phase::opening_abandoned) {
      phase_ = Phase::cancelled;
      report = true;
    }
  }
  // reading_ was set under the lock, so update() cannot give back the reading hold while this read
  // is out.
  if (read) StartRead(&read_buffer_);
  if (report) opened_.set(std::move(metadata));
}

template <class Request, class Answer>
void StreamingCall<Request, Answer>::OnWriteDone(bool ok) {
  std::shared_ptr<PendingValue<bool>> pending;
  {
    std::lock_guard lock(mutex_);
    // The pending write is taken under the lock so that the writer task is woken once, outside the
    // lock.
    pending = std::move(pending_write_);
  }
  if (pending) pending->set(ok);
}

template <class Request, class Answer>
void StreamingCall<Request, Answer>::OnReadDone(bool ok) {
  bool read_on = false;
  bool too_large = false;
  update([&](StreamingCall& call) {
    call.reading_ = false;
    if (!ok) {
      call.reads_over_ = true;
      return;
    }
    // Nobody takes what comes after a cancel.
    if (call.phase_ != Phase::open) return;
    const std::size_t length = call.read_buffer_.Length();
    if (length > max_message_bytes) {
      call.read_failure_ = message_too_large_status(length, max_message_bytes);
      call.reads_over_ = too_large = true;
      return;
    }
    call.backlog_.emplace_back();
    call.backlog_.back().Swap(&call.read_buffer_);
    call.backlog_bytes_ += length;
    // Reading pauses when the backlog is full. For example, with max_messages 4 and 4 buffered,
    // has_room is false until next_batch takes some.
    read_on = call.reading_ = call.has_room();
  });
  if (too_large) context_.TryCancel();
  // Started from the reaction, so it needs no hold of its own.
  if (read_on) StartRead(&read_buffer_);
}

template <class Request, class Answer>
void StreamingCall<Request, Answer>::OnDone(const grpc::Status& status) {
  auto self = std::move(self_);
  release_place();
  CallStatus result = status.ok() ? CallStatus{StatusCode::ok, {}, {}, response_metadata()} : failed_status(status);
  bool report_open = false;
  {
    std::lock_guard lock(mutex_);
    // An opening that never reported gets the status as its outcome instead of final_status_, and
    // an OK there is turned into an internal error.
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

template <class Request, class Answer>
auto StreamingCall<Request, Answer>::next_batch(std::shared_ptr<StreamingCall> self, std::size_t max)
    -> asio::awaitable<Batch> {
  // For example, max 0 becomes 1, and max 500 with max_batch 64 becomes 64.
  max = std::clamp<std::size_t>(max, 1, limits_.max_batch);
  for (;;) {
    std::vector<grpc::ByteBuffer> taken;
    std::optional<CallStatus> failure;
    bool read_on = false;
    bool final_status = false;
    std::shared_ptr<PendingValue<bool>> pending;
    {
      std::lock_guard lock(mutex_);
      if (phase_ == Phase::finished) co_return one(StreamEnd{});
      // The final status is awaited when the stream was cancelled, or when the backlog is drained
      // and reads ended without an over-size failure.
      if (phase_ != Phase::open || (backlog_.empty() && reads_over_ && !read_failure_)) {
        final_status = true;
      } else if (!backlog_.empty()) {
        // The oldest answers are taken first, up to max, and backlog_bytes_ is kept equal to the
        // sum of what remains.
        const std::size_t count = std::min(max, backlog_.size());
        taken.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
          backlog_bytes_ -= backlog_.front().Length();
          taken.push_back(std::move(backlog_.front()));
          backlog_.pop_front();
        }
        // A paused reader goes on. Started outside a reaction: reading_ keeps the reading hold
        // until this read completes.
        if (!reading_ && !reads_over_ && has_room()) read_on = reading_ = true;
      } else if (read_failure_) {
        // An over-size answer is reported only after everything received before it, and it
        // finishes the stream.
        failure = std::move(read_failure_);
        read_failure_.reset();
      } else {
        // When nothing is ready, waiting_ lets the next update() wake the consumer, which then
        // checks again from the top.
        pending = std::make_shared<PendingValue<bool>>();
        waiting_ = pending;
      }
    }
    if (read_on) StartRead(&read_buffer_);
    if (failure) co_return one(finish_locally(std::move(*failure)));
    if (final_status) {
      CallStatus status = co_await final_status_.wait();
      update([](StreamingCall& call) {
        // Marking the stream finished makes any later call return StreamEnd at once.
        if (call.phase_ == Phase::open || call.phase_ == Phase::cancelled) call.phase_ = Phase::finished;
      });
      if (status.code == StatusCode::ok) co_return one(StreamEnd{});
      co_return one(std::move(status));
    }
    if (pending) {
      // Cancelling this wait cancels the whole call.
      pending->on_cancel([self] { self->cancel(); });
      co_await pending->wait();
      continue;
    }
    Batch batch;
    batch.reserve(taken.size());
    std::string bytes;
    for (const auto& buffer : taken) {
      bytes = to_bytes(buffer);
      auto decoded = corvel::decode<Answer>(bytes);
      if (!decoded) {
        // Answers decoded before a bad one stay in the batch, and the failure comes last and
        // finishes the call.
        batch.push_back(finish_locally(CallStatus{StatusCode::internal, decoded.error().text(), {}, {}}));
        break;
      }
      batch.push_back(std::move(decoded).value());
    }
    co_return batch;
  }
}

template <class Request, class Answer>
ReadAheadState StreamingCall<Request, Answer>::read_ahead() {
  std::lock_guard lock(mutex_);
  // The third value is true only while reading is paused for lack of room on an open stream.
  return ReadAheadState{backlog_.size(), backlog_bytes_, !reading_ && !reads_over_ && phase_ == Phase::open};
}

template <class Request, class Answer>
void StreamingCall<Request, Answer>::cancel() {
  update([](StreamingCall& call) {
    if (call.phase_ == Phase::opening) call.phase_ = Phase::opening_abandoned;
    if (call.phase_ == Phase::open) call.phase_ = Phase::cancelled;
  });
  // The phase changes first, so any answer or headers that arrive afterwards are not delivered as
  // live.
  context_.TryCancel();
  writer_abort();
}

template <class Request, class Answer>
template <class Change>
void StreamingCall<Request, Answer>::update(Change change) {
  bool release = false;
  bool stop_writer = false;
  std::shared_ptr<PendingValue<bool>> waiter;
  {
    std::lock_guard lock(mutex_);
    // Taken before the change, so the writer is aborted only on a transition from may-run to
    // may-not.
    const bool writer_ran = writer_may_run();
    change(*this);
    if (!is_live(phase_)) {
      // A phase that is no longer live cannot be read from, so buffered answers are dropped.
      backlog_.clear();
      backlog_bytes_ = 0;
    }
    stop_writer = writer_ran && !writer_may_run();
    // Given back exactly once, when no read is out and none can be started any more.
    if (!reading_hold_released_ && !reading_ && (reads_over_ || !is_live(phase_))) {
      reading_hold_released_ = release = true;
    }
    // Any waiting consumer is woken on every update and re-checks the state itself.
    waiter = std::move(waiting_);
  }
  if (stop_writer) writer_abort();
  if (waiter) waiter->set(true);
  // The actions run outside the lock, and RemoveHold runs after the others, since it may let
  // OnDone run.
  if (release) RemoveHold();
}

template <class Request, class Answer>
auto StreamingCall<Request, Answer>::finish_locally(CallStatus status) -> StreamItem<Answer> {
  update([](StreamingCall& call) {
    // Finishing the phase makes later next_batch calls return StreamEnd. The returned status is
    // the consumer's last item.
    if (call.phase_ == Phase::open) call.phase_ = Phase::finished;
  });
  context_.TryCancel();
  writer_abort();
  return status;
}

template <class Request, class Answer>
void StreamingCall<Request, Answer>::writer_abort() {
  std::lock_guard lock(mutex_);
  writer_.abort();
}

template <class Request, class Answer>
asio::awaitable<void> StreamingCall<Request, Answer>::write_requests(std::shared_ptr<StreamingCall> self) {
  // The handle refers to the runtime's strand: it must not outlive the task, since the call
  // itself may outlive the runtime until grpc++ is done with it.
  struct ReleaseHold {
    // Runs on every exit of the task: it clears the handle under the lock and gives back the
    // writer hold.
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
      // The writer stops once the call is no longer live or reads are over.
      if (!writer_may_run()) co_return;
    }
    // A failed request stream ends like a finished one: the peer sees what was sent so far.
    auto item = co_await requests_->next();
    if (!item.is_message()) {
      // A request stream that ends or fails half-closes the call.
      StartWritesDone();
      co_return;
    }
    // write_buffer_ must stay untouched until OnWriteDone, which the wait below ensures.
    write_buffer_ = encode_message(item.message(), channel_.compression);
    auto pending = std::make_shared<PendingValue<bool>>();
    // If the pending value is torn down before the write completes, the call is cancelled, through
    // a weak pointer so that the hook does not keep it alive.
    pending->on_teardown([weak = std::weak_ptr<StreamingCall>(self)] {
      if (auto call = weak.lock()) call->cancel_call();
    });
    {
      std::lock_guard lock(mutex_);
      // Checked again under the lock before pending_write_ is published for OnWriteDone.
      if (!writer_may_run()) co_return;
      pending_write_ = pending;
    }
    StartWrite(&write_buffer_, write_options(channel_));
    // Not cancellable on purpose: the buffer must stay untouched until grpc++ is done with it, and
    // a stopping call completes the write promptly.
    if (!co_await pending->wait()) co_return;
  }
}

// The two streaming calls of the client; the definitions above stay out of the header.
template class StreamingCall<corvel::StreamRequest, corvel::FeatureUpdate>;
template class StreamingCall<corvel::UserFlagAssignment, corvel::Ack>;

}  // namespace quennet::rpc::detail
