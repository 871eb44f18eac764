/*
 * Runs calls that send a fixed list of request messages and keep one answer message. start ties
 * cancellation of the pending outcome to the call, keeps the call alive through self_, queues the
 * first write and the first read, and only then starts the call. Each finished write queues the
 * next one, and each read keeps the first message and reads again. OnDone gives back the channel
 * place and turns a local failure, a gRPC status or the kept message into the outcome.
 */
#include "grpc/client_reactors.hpp"

#include <grpc/compression.h>

namespace quennet::rpc::detail {

CallStatus timeout_status() { return CallStatus{StatusCode::cancelled, "Timeout expired", {}, {}}; }

Clock::time_point deadline_after(const runtime::TimeSource& time, std::chrono::seconds timeout) {
  // Far enough to never come, near enough not to overflow the clock.
  constexpr auto far = std::chrono::hours(24 * 365 * 100);
  // 24*365*100 hours is about a century, so an unbounded timeout is capped there; a 30s timeout
  // goes to the next line unchanged.
  if (timeout >= far) return time.steady_now() + far;
  return time.steady_now() + timeout;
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

void CollectCall::start(std::shared_ptr<CollectCall> self, const char* path, const Metadata& metadata) {
  // The lambda holds only a weak reference, so a cancel after the call is gone does nothing.
  outcome_.on_cancel([weak = std::weak_ptr<CollectCall>(self)] {
    if (auto call = weak.lock()) call->cancel_call();
  });
  self_ = std::move(self);
  prepare_context(context_, channel_, metadata);
  channel_.stub->PrepareBidiStreamingCall(&context_, path, grpc::StubOptions(), this);
  // Writes and the read are queued before StartCall; grpc++ holds them until the call starts.
  write_next();
  StartRead(&read_buffer_);
  StartCall();
}

void CollectCall::OnWriteDone(bool ok) {
  if (!ok) return;
  ++next_write_;
  write_next();
}

void CollectCall::OnReadDone(bool ok) {
  if (!ok) return;
  const std::size_t length = read_buffer_.Length();
  // The first over-size failure wins, and OnDone reports it instead of the cancelled status that
  // follows.
  if (length > max_message_bytes) {
    if (!local_failure_) local_failure_ = message_too_large_status(length, max_message_bytes);
    context_.TryCancel();
    return;
  }
  // Later messages are read and dropped so the stream drains to its trailers.
  if (!message_) message_ = to_bytes(read_buffer_);
  read_buffer_.Clear();
  StartRead(&read_buffer_);
}

void CollectCall::OnDone(const grpc::Status& status) {
  // The local keeps the object alive to the end of OnDone.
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

void CollectCall::write_next() {
  if (next_write_ >= requests_.size()) {
    // With two requests: StartWrite(0), then StartWriteLast(1), then the index reaches 2 and
    // stops. StartWriteLast already closes the stream, so only an empty list needs
    // StartWritesDone.
    if (requests_.empty()) StartWritesDone();
    return;
  }
  if (next_write_ + 1 == requests_.size()) {
    StartWriteLast(&requests_[next_write_], write_options(channel_));
  } else {
    StartWrite(&requests_[next_write_], write_options(channel_));
  }
}

}  // namespace quennet::rpc::detail
