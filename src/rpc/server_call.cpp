#include "rpc/detail/server_call.hpp"

#include <grpc/compression.h>
#include <grpc/grpc.h>
#include <grpcpp/version_info.h>

// grpc++ shows a server neither the flag byte of a request message nor the request's encoding;
// grpc-core keeps both for its own tests behind these two functions (C++ linkage, exported by
// libgrpc 1.51, not declared in the installed headers). With grpc-core's own inflating switched
// off, the layer sees every compressed message as it came and inflates it itself, with a limit.
#if GRPC_CPP_VERSION_MAJOR != 1 || GRPC_CPP_VERSION_MINOR != 51
#error "the call inspection declarations below match grpc 1.51 only"
#endif
grpc_compression_algorithm grpc_call_test_only_get_compression_algorithm(grpc_call* call);
uint32_t grpc_call_test_only_get_message_flags(grpc_call* call);

namespace quennet::rpc::detail {

namespace {
// grpc-core's flag of a message that arrived with the compressed flag (GRPC_WRITE_INTERNAL_COMPRESS).
constexpr std::uint32_t message_arrived_compressed = 0x80000000u;
}  // namespace

void ServerCall::OnStart() {
  // Only now, bound to its grpc call, may the call be published among the waiting calls: from
  // there another queue's thread may end it to make room.
  std::shared_ptr<ServerCall> displaced;
  auto refusal = admit(displaced);
  if (displaced) displaced->end_displaced();
  if (refusal) return finish(detail::from_grpc_status(*refusal));
  {
    // The request is read from here on, on this thread, however long the coroutine waits for its
    // turn on the runtime: the peer is charged for the time its request takes, not for ours.
    std::lock_guard lock(mutex_);
    start_read_locked();
  }
  auto self = shared_from_this();
  if (auto limit = receive_limit()) watch_receiving(self, *limit);
  auto task = runtime::spawn_abortable(dispatch_->executor, run(std::move(self)), "gRPC request");
  bool cancelled = false;
  {
    std::lock_guard lock(mutex_);
    if (!task_ended_) task_ = task;
    cancelled = cancelled_;
  }
  if (cancelled) task.abort();
}

void ServerCall::OnReadDone(bool ok) {
  std::shared_ptr<detail::PendingValue<bool>> pending;
  {
    std::lock_guard lock(mutex_);
    auto& arrived = arrived_[(arrived_first_ + arrived_count_) % arrived_.size()];
    ++arrived_count_;
    arrived.ok = ok;
    // The context is grpc++'s and goes with the call: look at it here, not in the coroutine.
    if (ok) {
      grpc_call* call = context_->c_call();
      arrived.compressed = (grpc_call_test_only_get_message_flags(call) & message_arrived_compressed) != 0;
      arrived.without_encoding = grpc_call_test_only_get_compression_algorithm(call) == GRPC_COMPRESS_NONE;
      arrived.message.Swap(&read_buffer_);
    }
    pending = std::move(pending_read_);
    reading_ = false;
    read_started_.reset();
    if (!ok) body_ended_ = true;
    // A unary request is owed until its body ends: its end is looked for at once.
    if (ok && kind_ == MethodKind::unary && arrived_count_ < arrived_.size()) start_read_locked();
  }
  // A unary request has arrived with the end of its body, a streaming one with its first message.
  if (!ok || kind_ != MethodKind::unary) mark_received();
  if (pending) pending->set(ok);
}

void ServerCall::OnWriteDone(bool ok) {
  std::shared_ptr<detail::PendingValue<bool>> pending;
  {
    std::lock_guard lock(mutex_);
    if (ok && !finished_ && !cancelled_ && next_queued_write_ < queued_writes_.size()) {
      start_queued_write_locked();
      return;
    }
    queued_writes_.clear();
    next_queued_write_ = 0;
    pending = std::move(pending_write_);
  }
  if (pending) pending->set(ok);
}

void ServerCall::OnCancel() {
  runtime::AbortHandle task;
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    task = task_;
  }
  task.abort();
}

std::optional<CallStatus> ServerCall::refusal_on_arrival(const grpc::ByteBuffer& buffer) const {
  if (read_compressed_ && read_without_encoding_) {
    return CallStatus{StatusCode::internal,
                      "protocol error: received message with compressed-flag but no grpc-encoding was specified",
                      {},
                      {}};
  }
  const std::size_t length = buffer.Length();
  if (length > max_request_bytes()) return message_too_large_status(length, max_request_bytes());
  return std::nullopt;
}

ServerCall::RequestCharge ServerCall::charge_for(const grpc::ByteBuffer& buffer) const {
  RequestCharge charge{BudgetShare(dispatch_->request_bytes.get())};
  charge.budgeted = dispatch_->request_bytes != nullptr;
  charge.deadline =
      charge.budgeted ? dispatch_->time->steady_now() + dispatch_->request_bytes_wait : runtime::SteadyTime{};
  // A gzip message is inflated no further than the size it declares, when that is within the
  // limit: a small message reserves little. One that lied, or is made of several members, is
  // inflated again with room for the whole limit.
  charge.inflate_limit = max_request_bytes();
  if (read_compressed_ && charge.budgeted) {
    const auto declared = detail::gzip_declared_size(buffer);
    if (declared && *declared < charge.inflate_limit) charge.inflate_limit = *declared;
  }
  const std::size_t length = buffer.Length();
  charge.arrival_bytes = length + (read_compressed_ ? charge.inflate_limit + 1 : length);
  return charge;
}

std::optional<CallStatus> ServerCall::inflate_failure(const detail::Inflated& inflated) const {
  if (inflated.outcome == detail::Inflated::Outcome::too_large) {
    return inflated_message_too_large_status(max_request_bytes());
  }
  if (inflated.outcome == detail::Inflated::Outcome::malformed) {
    return CallStatus{
        StatusCode::internal, "Error decompressing: " + inflated.error + ", while sending request", {}, {}};
  }
  return std::nullopt;
}

asio::awaitable<std::optional<grpc::ByteBuffer>> ServerCall::read_message() {
  std::shared_ptr<detail::PendingValue<bool>> pending;
  {
    std::lock_guard lock(mutex_);
    if (finished_) co_return std::nullopt;
    if (arrived_count_ == 0) {
      pending = std::make_shared<detail::PendingValue<bool>>();
      pending->on_teardown(teardown_hurry());
      pending_read_ = pending;
      start_read_locked();
    }
  }
  // grpc++ completes a read promptly once the call is cancelled, so the wait needs no canceller.
  if (pending) {
    co_await pending->wait();
  }
  grpc::ByteBuffer message;
  bool ok = false;
  {
    std::lock_guard lock(mutex_);
    auto& arrived = arrived_[arrived_first_];
    arrived_first_ = (arrived_first_ + 1) % arrived_.size();
    --arrived_count_;
    ok = arrived.ok;
    read_compressed_ = arrived.compressed;
    read_without_encoding_ = arrived.without_encoding;
    message.Swap(&arrived.message);
  }
  if (!ok) co_return std::nullopt;
  co_return message;
}

bool ServerCall::cancelled() {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void ServerCall::finish(const CallStatus& status) {
  if (!mark_finished()) return;
  for (const auto& entry : status.metadata) {
    if (detail::is_sendable_metadata(entry)) context_->AddTrailingMetadata(entry.key, entry.value);
  }
  Finish(detail::to_grpc_status(status));
}

void ServerCall::add_initial_metadata(const Metadata& metadata) {
  for (const auto& entry : metadata) {
    if (detail::is_sendable_metadata(entry)) context_->AddInitialMetadata(entry.key, entry.value);
  }
}

asio::awaitable<bool> ServerCall::write_messages(std::vector<EncodedMessage> messages) {
  if (messages.empty()) co_return true;
  auto pending = std::make_shared<detail::PendingValue<bool>>();
  pending->on_teardown(teardown_hurry());
  {
    std::lock_guard lock(mutex_);
    if (finished_ || cancelled_) co_return false;
    pending_write_ = pending;
    queued_writes_ = std::move(messages);
    next_queued_write_ = 0;
    start_queued_write_locked();
  }
  co_return co_await pending->wait();
}

std::function<void()> ServerCall::teardown_hurry() {
  return [weak = weak_from_this()] {
    if (auto call = weak.lock()) call->context_->TryCancel();
  };
}

std::optional<std::chrono::seconds> ServerCall::receive_limit() const {
  if (kind_ == MethodKind::bidirectional_streaming && dispatch_->first_message_timeout) {
    return dispatch_->first_message_timeout;
  }
  return dispatch_->request_timeout;
}

CallStatus ServerCall::receive_timeout_status(std::chrono::seconds limit) const {
  if (kind_ == MethodKind::bidirectional_streaming && dispatch_->first_message_timeout) {
    return dispatch_->first_message_timeout_status;
  }
  return request_timeout_status(limit);
}

void ServerCall::start_read_locked() {
  if (reading_ || finished_) return;
  reading_ = true;
  read_started_ = dispatch_->time->steady_now();
  // Under the lock, so that no read starts once the call is finished. StartRead only queues the
  // operation, so holding the lock over it cannot meet OnReadDone on this thread.
  StartRead(&read_buffer_);
}

void ServerCall::mark_received() {
  if (received_.exchange(true)) return;
  leave_waiting();
  // A streaming call is watched message by message from here on only when it takes a stream of
  // requests.
  if (kind_ != MethodKind::client_streaming) stop_receive_watch();
}

void ServerCall::stop_receive_watch() {
  runtime::AbortHandle watch;
  {
    std::lock_guard lock(mutex_);
    watch = std::move(receive_watch_);
  }
  watch.abort();
}

std::optional<runtime::SteadyTime> ServerCall::check_receiving(runtime::SteadyTime now, std::chrono::seconds limit) {
  std::optional<runtime::SteadyTime> next;
  bool overdue = false;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return std::nullopt;
    if (kind_ == MethodKind::client_streaming) {
      if (body_ended_) return std::nullopt;
      const auto due = read_started_ ? *read_started_ + limit : now + limit;
      overdue = read_started_ && now >= due;
      next = due;
    } else {
      if (received_.load()) return std::nullopt;
      overdue = now >= receive_due_;
      next = receive_due_;
    }
  }
  if (!overdue) return next;
  finish(receive_timeout_status(limit));
  return std::nullopt;
}

void ServerCall::watch_receiving(const std::shared_ptr<ServerCall>& self, std::chrono::seconds limit) {
  auto watch = [](std::shared_ptr<const runtime::TimeSource> time, runtime::SteadyTime first,
                  std::chrono::seconds limit, std::weak_ptr<ServerCall> weak) -> asio::awaitable<void> {
    std::optional<runtime::SteadyTime> deadline = first;
    while (deadline) {
      co_await time->sleep_until(*deadline);
      auto call = weak.lock();
      if (!call) co_return;
      deadline = call->check_receiving(time->steady_now(), limit);
    }
  };
  const auto& time = dispatch_->time;
  receive_due_ = time->steady_now() + limit;
  auto handle = runtime::spawn_abortable(dispatch_->executor, watch(time, receive_due_, limit, self),
                                         "gRPC request receive watch");
  std::lock_guard lock(mutex_);
  receive_watch_ = std::move(handle);
}

void ServerCall::start_queued_write_locked() {
  grpc::ByteBuffer message = to_message_buffer(std::move(queued_writes_[next_queued_write_]));
  ++next_queued_write_;
  grpc::WriteOptions options;
  if (next_queued_write_ < queued_writes_.size()) options.set_buffer_hint();
  StartWrite(&message, options);
}

grpc::ByteBuffer ServerCall::to_message_buffer(EncodedMessage message) {
  if (!message.shared || message.shared->empty()) return detail::to_byte_buffer(std::move(message.head));
  auto* keep = new std::shared_ptr<const std::string>(std::move(message.shared));
  grpc::Slice slices[2] = {
      grpc::Slice(message.head),
      grpc::Slice(
          const_cast<char*>((*keep)->data()), (*keep)->size(),
          [](void* held) { delete static_cast<std::shared_ptr<const std::string>*>(held); }, keep),
  };
  if (message.head.empty()) return grpc::ByteBuffer(&slices[1], 1);
  return grpc::ByteBuffer(slices, 2);
}

bool ServerCall::mark_finished() {
  std::lock_guard lock(mutex_);
  if (finished_) return false;
  finished_ = true;
  return true;
}

asio::awaitable<void> ServerCall::run(std::shared_ptr<ServerCall> self) {
  // The server waits for every call to be finished before it can shut down, so no way out of
  // here may leave the call open: not an exception, nor the frame being dropped unrun.
  // The task handle refers to the runtime's strand and must not outlive the task.
  struct FinishOnExit {
    ServerCall* call;
    ~FinishOnExit() {
      call->finish(cancelled_status());
      std::lock_guard lock(call->mutex_);
      call->task_ = runtime::AbortHandle();
      call->task_ended_ = true;
    }
  } guard{this};
  try {
    co_await serve();
  } catch (const boost::system::system_error& error) {
    if (error.code() != asio::error::operation_aborted) {
      finish(CallStatus{StatusCode::internal, std::string("the service failed: ") + error.what(), {}, {}});
    }
  } catch (const std::exception& error) {
    finish(CallStatus{StatusCode::internal, std::string("the service failed: ") + error.what(), {}, {}});
  }
}
}  // namespace quennet::rpc::detail
