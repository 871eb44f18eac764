#pragma once

// The reactors behind the calls of feature_evaluation_client.hpp: what runs on grpc++'s threads
// for one call, and how its outcome reaches the awaiting coroutine. Only src/rpc includes this.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/client_callback.h>

#include "rpc/detail/channel_state.hpp"
#include "rpc/detail/grpc_support.hpp"
#include "rpc/feature_evaluation_client.hpp"
#include "rpc/detail/pending_value.hpp"
#include "proto/codec.hpp"
#include "runtime/spawn.hpp"
#include "runtime/time_source.hpp"

namespace quennet::rpc::detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

CallStatus timeout_status();

Clock::time_point deadline_after(const runtime::TimeSource& time, std::chrono::seconds timeout);

// With gzip every request message goes out compressed: grpc-core would leave a message plain
// whenever compressing does not make it smaller, so the layer compresses itself.
template <corvel::Message M>
grpc::ByteBuffer encode_message(const M& message, config::GrpcCompression compression) {
  std::string bytes;
  corvel::encode(message, bytes);
  if (compression == config::GrpcCompression::gzip) bytes = gzip_compress(bytes);
  return to_byte_buffer(std::move(bytes));
}

// The call's metadata (every valid entry of `metadata`) and compression.
void prepare_context(grpc::ClientContext& context, const ChannelState& channel, const Metadata& metadata);

grpc::WriteOptions write_options(const ChannelState& channel);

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

  void start(std::shared_ptr<CollectCall> self, const char* path, const Metadata& metadata);

  void OnReadInitialMetadataDone(bool ok) override { response_begins(ok); }
  void OnWriteDone(bool ok) override;
  void OnReadDone(bool ok) override;
  void OnDone(const grpc::Status& status) override;

 private:
  void write_next();

  std::shared_ptr<CollectCall> self_;
  std::vector<grpc::ByteBuffer> requests_;
  std::size_t next_write_ = 0;
  grpc::ByteBuffer read_buffer_;
  std::optional<std::string> message_;
  std::optional<CallStatus> local_failure_;  // set on grpc++'s threads before OnDone
  PendingValue<Outcome> outcome_;
};

// A streaming call (StreamUpdates, and PushUserAssignments fed as rows come): requests are pulled
// from a message stream by a writer task. Answers are read ahead on grpc++'s threads, each read
// started from the reaction of the one before, into a bounded backlog that the consumer takes in
// batches: a fast peer costs one wake-up of the consumer per batch rather than per message. Once
// the backlog is full reading pauses, and the transport's flow control holds the peer back, until
// the consumer takes from it. Operations started outside grpc++'s reactions are covered by two
// holds, one for the writer task and one for the reading side, so that OnDone waits for both.
template <class Request, class Answer>
class StreamingCall final : public CallBase, public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  using OpenOutcome = std::variant<Metadata, CallStatus>;

  // Where the consumer's side stands, guarded by mutex_. Transitions:
  //   opening            -> open               the answer headers arrive: the opening reports them
  //                                            and reading starts
  //   opening            -> opening_abandoned  refused before any header, or cancel()
  //   opening_abandoned  -> cancelled          headers arrive after all: the opening reports them
  //   open               -> cancelled          cancel()
  //   open               -> finished           the consumer has taken the final status, or failed
  //                                            the stream itself (over-size, undecodable message)
  //   cancelled          -> finished           the consumer has taken the final status
  //   opening, opening_abandoned -> finished   OnDone reports the status as the opening's outcome
  // The reading side (reading_, reads_over_) is apart from it: the reading hold is given back once
  // no read is out and none can be started any more (reads are over, or the phase is no longer
  // live); the writer runs only while the phase is live and reads are not over.
  enum class Phase { opening, opening_abandoned, open, cancelled, finished };

  using Requests = MessageStream<Request>;
  using Batch = std::vector<StreamItem<Answer>>;

  StreamingCall(ChannelState& channel, std::shared_ptr<Requests> requests, ReadAhead limits = {})
      : CallBase(channel), requests_(std::move(requests)), limits_(sane(limits)) {}

  PendingValue<OpenOutcome>& opened() { return opened_; }

  void start(std::shared_ptr<StreamingCall> self, Method method, const Metadata& metadata,
             asio::any_io_executor executor);

  void OnReadInitialMetadataDone(bool ok) override;

  void OnWriteDone(bool ok) override;

  void OnReadDone(bool ok) override;

  void OnDone(const grpc::Status& status) override;

  // Called by UpdateStream, one at a time, once the opening has reported the headers. Every answer
  // already received, up to `max` (at least one), in arrival order; waits only while none has come.
  // Never empty: the end or a status, when it comes, is the last item.
  asio::awaitable<Batch> next_batch(std::shared_ptr<StreamingCall> self, std::size_t max);

  ReadAheadState read_ahead();

  // Any thread.
  void cancel();

 private:
  static ReadAhead sane(ReadAhead limits) noexcept {
    limits.max_messages = std::max<std::size_t>(limits.max_messages, 1);
    limits.max_batch = std::max<std::size_t>(limits.max_batch, 1);
    return limits;
  }

  static Batch one(StreamItem<Answer> item) {
    Batch batch;
    batch.push_back(std::move(item));
    return batch;
  }

  static bool is_live(Phase phase) noexcept { return phase == Phase::opening || phase == Phase::open; }

  // Under the lock.
  bool has_room() const noexcept {
    return backlog_.size() < limits_.max_messages && backlog_bytes_ < limits_.max_bytes;
  }
  bool writer_may_run() const noexcept { return is_live(phase_) && !reads_over_; }

  // Changes the state in one step under the lock, then wakes a waiting consumer, stops the writer
  // and gives back the reading hold as the new state requires.
  template <class Change>
  void update(Change change);

  StreamItem<Answer> finish_locally(CallStatus status);

  // Under the lock rather than through a copy of the handle: called on gRPC's threads, a copy
  // released there could be the last reference to the writer's strand once the runtime is gone.
  void writer_abort();

  asio::awaitable<void> write_requests(std::shared_ptr<StreamingCall> self);

  std::shared_ptr<StreamingCall> self_;
  std::shared_ptr<Requests> requests_;
  const ReadAhead limits_;
  grpc::ByteBuffer write_buffer_;
  grpc::ByteBuffer read_buffer_;  // grpc++'s while reading_
  PendingValue<OpenOutcome> opened_;
  PendingValue<CallStatus> final_status_;

  std::mutex mutex_;
  Phase phase_ = Phase::opening;
  runtime::AbortHandle writer_;  // cleared by the writer task as it ends
  bool reading_ = false;         // a read is out, or about to be started by whoever set this
  bool reads_over_ = false;      // no answer will be read any more
  bool reading_hold_released_ = false;
  std::deque<grpc::ByteBuffer> backlog_;  // received, not yet taken, in arrival order
  std::size_t backlog_bytes_ = 0;
  std::optional<CallStatus> read_failure_;       // an over-size answer: comes after the backlog
  std::shared_ptr<PendingValue<bool>> waiting_;  // the consumer, waiting for the backlog to change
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

}  // namespace quennet::rpc::detail
