#pragma once

// Internal to the gRPC layer: included by its .cpp files only.
//
// One call the server serves: it is admitted, reads, inflates and decodes its requests within
// the request byte budget, writes its answers, and is finished exactly once; a watch ends it when
// its peer takes too long to deliver what it waits for.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/support/byte_buffer.h>

#include "rpc/detail/async_calls.hpp"
#include "rpc/detail/decoded_bound.hpp"
#include "rpc/detail/grpc_support.hpp"
#include "rpc/detail/pending_value.hpp"
#include "rpc/detail/server_admission.hpp"
#include "rpc/method_table.hpp"
#include "proto/codec.hpp"
#include "runtime/spawn.hpp"
#include "runtime/time_source.hpp"

namespace quennet::rpc::detail {

// Held by its grpc++ call until OnDone, and by the task that serves it until that ends.
class ServerCall : public detail::CallReactor, public std::enable_shared_from_this<ServerCall> {
 public:
  // `handed`: the record of the connection the call arrived on, when it was handed to the server.
  ServerCall(std::shared_ptr<Dispatch> dispatch, grpc::GenericServerContext* context, Method method,
             std::shared_ptr<HandedConnectionRecord> handed)
      : dispatch_(std::move(dispatch)),
        context_(context),
        method_(method),
        kind_(method_table[static_cast<std::size_t>(method)].kind) {
    detail::append_metadata(head_.metadata, context->client_metadata());
    head_.peer = handed && !handed->peer().empty() ? handed->peer() : context->peer();
    head_.connection = CallConnection(std::move(handed));
  }

  ~ServerCall() override;

  // Admits the call or finishes it with the reason it is refused; then serves it.
  void OnStart() override;

  void OnReadDone(bool ok) override;

  // A batch goes out write after write from here, on grpc++'s thread: the coroutine that handed it
  // over wakes once, when the last write is done (or one failed).
  void OnWriteDone(bool ok) override;

  void OnCancel() override;

  void OnDone() override { stop_receive_watch(); }

  // The next message in order, taken from the reads already back or else from a read it starts or
  // joins (one read outstanding at a time): the message's bytes, or nullopt at the end of the body
  // (or once the call is over).
  asio::awaitable<std::optional<grpc::ByteBuffer>> read_message();

  bool cancelled();

  std::size_t max_request_bytes() const noexcept { return dispatch_->max_request_bytes; }

  // Reads one request message and decodes it: the message, the end, or a failure status.
  // With `keep`, the message's share of the request byte budget (its decoded form and the copy
  // that the implementation passes on) goes there instead of being given back once it is decoded.
  template <class M>
  asio::awaitable<StreamItem<M>> read_request(BudgetShare* keep = nullptr) {
    auto buffer = co_await read_message();
    if (!buffer) {
      if (cancelled()) co_return cancelled_status();
      co_return StreamEnd{};
    }
    if (auto refusal = refusal_on_arrival(*buffer)) co_return std::move(*refusal);
    RequestCharge charge = charge_for(*buffer);
    if (charge.budgeted) {
      const bool room_to_inflate = co_await charge.share.grow(charge.arrival_bytes, dispatch_->time, charge.deadline);
      if (!room_to_inflate) co_return request_bytes_exhausted_status();
    }
    std::string bytes;
    if (read_compressed_) {
      // Only gzip gets this far: grpc-core refuses the other encodings before the body is read.
      auto inflated = detail::gunzip_limited(*buffer, charge.inflate_limit);
      if (inflated.outcome == detail::Inflated::Outcome::too_large && charge.inflate_limit < max_request_bytes()) {
        inflated = detail::Inflated();
        const bool room_for_limit =
            co_await charge.share.grow(max_request_bytes() - charge.inflate_limit, dispatch_->time, charge.deadline);
        if (!room_for_limit) co_return request_bytes_exhausted_status();
        inflated = detail::gunzip_limited(*buffer, max_request_bytes());
      }
      buffer->Clear();
      if (auto failure = inflate_failure(inflated)) co_return std::move(*failure);
      bytes = std::move(inflated.bytes);
    } else {
      bytes = detail::to_bytes(*buffer);
      buffer->Clear();
    }
    if (charge.budgeted) {
      // The bytes alone are held now; decoding them holds up to their bound, and a unary call's
      // request goes on as a copy of about their size.
      charge.share.shrink_to(bytes.size());
      const bool room_to_decode = co_await charge.share.grow(decoded_bound<M>(bytes) + (keep ? bytes.size() : 0),
                                                             dispatch_->time, charge.deadline);
      if (!room_to_decode) co_return request_bytes_exhausted_status();
    }
    auto decoded = corvel::decode<M>(bytes);
    if (!decoded) co_return CallStatus{StatusCode::internal, decoded.error().text(), {}, {}};
    if (keep && charge.budgeted) {
      charge.share.shrink_to(charge.share.bytes() - bytes.size());
      *keep = std::move(charge.share);
    }
    co_return std::move(decoded).value();
  }

 protected:
  virtual asio::awaitable<void> serve() = 0;

  const RequestHead& head() const noexcept { return head_; }
  FeatureEvaluationService& service() const noexcept { return *dispatch_->service; }

  // Every path ends here exactly once; later calls do nothing.
  void finish(const CallStatus& status);

  template <corvel::Message M>
  void finish(Response<M>& response) {
    if (!mark_finished()) return;
    add_initial_metadata(response.metadata);
    std::string bytes;
    corvel::encode(response.message, bytes);
    write_buffer_ = detail::to_byte_buffer(std::move(bytes));
    StartWriteAndFinish(&write_buffer_, grpc::WriteOptions(), grpc::Status::OK);
  }

  template <corvel::Message M>
  void finish(CallResult<M>& answer) {
    if (answer.has_value()) {
      finish(answer.response());
    } else {
      finish(answer.status());
    }
  }

  void add_initial_metadata(const Metadata& metadata);

  // Writes the messages in order, all but the last with the buffer hint, so that the transport
  // gathers them into as few frames and socket writes as it can and the last one sends them. False
  // when the call was already finished or cancelled, or a write failed.
  asio::awaitable<bool> write_messages(std::vector<EncodedMessage> messages);

 private:
  // A read that has come back and that the coroutine has not taken yet, with what grpc-core knew of
  // its message then.
  struct ArrivedRead {
    bool ok = false;
    bool compressed = false;
    bool without_encoding = false;
    grpc::ByteBuffer message;
  };

  // The share of the request byte budget that one message takes while it is read, and what bounds it.
  struct RequestCharge {
    BudgetShare share;
    bool budgeted = false;
    runtime::SteadyTime deadline{};
    // How far a compressed message is inflated at first.
    std::size_t inflate_limit = 0;
    // The message as it came and all that inflating or copying it may make, charged before either is done.
    std::size_t arrival_bytes = 0;
  };

  // Why the message just read is refused as it came, before anything is made of it; nullopt when it is not.
  std::optional<CallStatus> refusal_on_arrival(const grpc::ByteBuffer& buffer) const;

  RequestCharge charge_for(const grpc::ByteBuffer& buffer) const;

  // Why an inflated message is refused; nullopt when it is not.
  std::optional<CallStatus> inflate_failure(const detail::Inflated& inflated) const;

  // Cancels the call when the runtime of its coroutine is torn down while grpc++ owes it a read or
  // a write.
  std::function<void()> teardown_hurry();

  // How long the peer may take to deliver what the call waits for, or nullopt when it may take
  // any time.
  std::optional<std::chrono::seconds> receive_limit() const;

  CallStatus receive_timeout_status(std::chrono::seconds limit) const;

  static grpc::Status waiting_full_status();

  // Counts the call as waiting for its request, or says why it is refused. To make room it may
  // take the place of the oldest waiting call of the address that holds most, which it then names
  // in `displaced` for the caller to end. Only once the call is bound to its grpc call: from then
  // on another thread may end it.
  std::optional<grpc::Status> admit(std::shared_ptr<ServerCall>& displaced);

  // Ends a call that lost its place among the waiting calls.
  void end_displaced() { finish(detail::from_grpc_status(waiting_full_status())); }

  // "ipv4:127.0.0.1:51934" -> "ipv4:127.0.0.1", "ipv6:%5B::1%5D:48352" -> "ipv6:%5B::1%5D".
  static std::string address_of(const std::string& peer);

  void leave_waiting();

  // Under the admission mutex.
  void count_admitted();

  void leave_waiting_locked();

  void mark_received();

  // Under mutex_: starts a read unless one is outstanding or the call is finished.
  void start_read_locked();

  // A watch left asleep would outlive the call until its time came.
  void stop_receive_watch();

  // When the watch must look again, or nullopt once the call needs no watching: a unary request
  // must arrive whole and a StreamUpdates call's first message within the limit of the call's
  // start; each message of PushUserAssignments within the limit of being asked for.
  std::optional<runtime::SteadyTime> check_receiving(runtime::SteadyTime now, std::chrono::seconds limit);

  // Holds the call only weakly: a call that is over needs no watching.
  void watch_receiving(const std::shared_ptr<ServerCall>& self, std::chrono::seconds limit);

  // Under mutex_, with a message left in the queue. StartWrite only queues the operation, so
  // holding the lock over it cannot meet OnWriteDone on this thread.
  // The message's buffer is made on the thread that writes it and let go as soon as grpc++ has
  // taken its own reference (it copies the buffer it is given): the slices' reference counts are
  // then touched by one thread until grpc-core releases them, instead of by the thread that
  // encoded the batch, the one that writes and the one that lets go of the previous buffer.
  void start_queued_write_locked();

  // The head is moved into the buffer; the shared bytes are lent to grpc++ as they are, kept
  // alive until it lets go of them.
  static grpc::ByteBuffer to_message_buffer(EncodedMessage message);

  bool mark_finished();

  asio::awaitable<void> run(std::shared_ptr<ServerCall> self);

  std::shared_ptr<Dispatch> dispatch_;
  grpc::GenericServerContext* context_;
  Method method_;
  MethodKind kind_;
  RequestHead head_;
  // Of the last message the coroutine took.
  bool read_compressed_ = false;
  bool read_without_encoding_ = false;
  std::atomic<bool> received_{false};  // its request has arrived
  std::atomic<bool> waiting_{false};   // counted among the waiting calls
  // With peers counted: set before the call is admitted, then read-only.
  std::string connection_key_;
  std::string address_key_;
  // Under the admission mutex.
  Dispatch::WaitingList::iterator waiting_position_;
  bool counted_on_connection_ = false;
  // Counted among the server's calls: only once admitted, so that a call refused at its arrival
  // never shows in what the server holds.
  bool admitted_ = false;
  runtime::SteadyTime receive_due_{};  // set before the watch starts
  grpc::ByteBuffer write_buffer_;

  std::mutex mutex_;
  runtime::AbortHandle receive_watch_;
  std::optional<runtime::SteadyTime> read_started_;  // while a read waits
  bool reading_ = false;                             // a read is outstanding into read_buffer_
  grpc::ByteBuffer read_buffer_;
  // The reads back and not taken, oldest first: the first read is started as the call starts and,
  // for a unary call, one more to learn where its request ends, before the coroutine has its turn.
  std::array<ArrivedRead, 2> arrived_;
  std::size_t arrived_first_ = 0;
  std::size_t arrived_count_ = 0;
  bool body_ended_ = false;
  bool finished_ = false;
  bool cancelled_ = false;
  bool task_ended_ = false;
  runtime::AbortHandle task_;
  std::shared_ptr<detail::PendingValue<bool>> pending_read_;
  std::shared_ptr<detail::PendingValue<bool>> pending_write_;
  std::vector<EncodedMessage> queued_writes_;  // the batch being written
  std::size_t next_queued_write_ = 0;
};

}  // namespace quennet::rpc::detail
