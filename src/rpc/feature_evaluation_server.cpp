#include "rpc/feature_evaluation_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <grpc/compression.h>
#include <grpc/grpc.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>
#include <grpcpp/version_info.h>

#include "rpc/detail/async_calls.hpp"
#include "rpc/detail/grpc_support.hpp"
#include "rpc/method_table.hpp"
#include "rpc/detail/pending_value.hpp"
#include "proto/codec.hpp"
#include "proto/wire.hpp"
#include "runtime/select.hpp"
#include "runtime/spawn.hpp"
#include "runtime/wait_list.hpp"
#include "runtime/time_source.hpp"

// grpc++ shows a server neither the flag byte of a request message nor the request's encoding;
// grpc-core keeps both for its own tests behind these two functions (C++ linkage, exported by
// libgrpc 1.51, not declared in the installed headers). With grpc-core's own inflating switched
// off, the layer sees every compressed message as it came and inflates it itself, with a limit.
#if GRPC_CPP_VERSION_MAJOR != 1 || GRPC_CPP_VERSION_MINOR != 51
#error "the call inspection declarations below match grpc 1.51 only"
#endif
grpc_compression_algorithm grpc_call_test_only_get_compression_algorithm(grpc_call* call);
uint32_t grpc_call_test_only_get_message_flags(grpc_call* call);

namespace quennet::rpc {

namespace asio = boost::asio;

namespace {
// grpc-core's flag of a message that arrived with the compressed flag (GRPC_WRITE_INTERNAL_COMPRESS).
constexpr std::uint32_t message_arrived_compressed = 0x80000000u;
}  // namespace

asio::awaitable<std::vector<FeatureUpdateStream::EncodedItem>> FeatureUpdateStream::next_batch(std::size_t) {
  std::vector<EncodedItem> batch;
  auto item = co_await next();
  if (item.is_message()) {
    EncodedMessage encoded;
    corvel::encode(item.message(), encoded.head);
    batch.emplace_back(std::move(encoded));
  } else if (item.is_status()) {
    batch.emplace_back(std::move(item.status()));
  } else {
    batch.emplace_back(StreamEnd{});
  }
  co_return batch;
}

namespace {

// The bytes the server holds for request messages, all calls together. Waiting for room takes
// nothing: a waiter woken by a release looks again and takes with try_take, so a wait that loses
// its race with the deadline loses no bytes.
class RequestByteBudget {
 public:
  explicit RequestByteBudget(std::size_t capacity) : capacity_(capacity) {}

  // What a charge of `bytes` may reach: the whole budget for small messages, the budget less the
  // part kept for them for the others.
  std::size_t ceiling(std::size_t bytes) const noexcept {
    return bytes <= small_message_bytes ? capacity_ : capacity_ - capacity_ / 8;
  }

  bool try_take(std::size_t bytes) {
    std::lock_guard lock(waiters_.mutex());
    return take_locked(bytes);
  }

  void give_back(std::size_t bytes) {
    if (bytes == 0) return;
    std::lock_guard lock(waiters_.mutex());
    held_ -= bytes;
    waiters_.wake_all();
  }

  // Takes `bytes` once there is room, waiting until `deadline` at most; false when there was none.
  asio::awaitable<bool> take(std::size_t bytes, const std::shared_ptr<const runtime::TimeSource>& time,
                             runtime::SteadyTime deadline) {
    if (bytes > ceiling(bytes)) co_return false;
    Room room{this, bytes};
    runtime::Deadline expiry(time, deadline);
    for (;;) {
      if (try_take(bytes)) co_return true;
      const std::size_t first = co_await runtime::select(room, expiry);
      if (first == 1) co_return try_take(bytes);
    }
  }

  std::size_t held() const {
    std::lock_guard lock(waiters_.mutex());
    return held_;
  }

 private:
  static constexpr std::size_t small_message_bytes = 64 * 1024;

  struct Room {
    RequestByteBudget* budget;
    std::size_t bytes;

    bool ready() const {
      std::lock_guard lock(budget->waiters_.mutex());
      return budget->fits_locked(bytes);
    }
    asio::awaitable<void> wait_ready() {
      co_await budget->waiters_.wait(
          [](void* context) {
            auto* room = static_cast<Room*>(context);
            return room->budget->fits_locked(room->bytes);
          },
          this);
    }
  };

  bool fits_locked(std::size_t bytes) const noexcept { return held_ + bytes <= ceiling(bytes); }

  bool take_locked(std::size_t bytes) {
    if (!fits_locked(bytes)) return false;
    held_ += bytes;
    return true;
  }

  const std::size_t capacity_;
  runtime::detail::WaitList waiters_;
  std::size_t held_ = 0;  // guarded by waiters_.mutex()
};

// A part of the budget held by one message, given back when it goes. Without a budget it holds
// nothing and every take succeeds.
class BudgetShare {
 public:
  BudgetShare() = default;
  explicit BudgetShare(RequestByteBudget* budget) : budget_(budget) {}
  BudgetShare(BudgetShare&& other) noexcept
      : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
  BudgetShare& operator=(BudgetShare&& other) noexcept {
    if (this != &other) {
      release();
      budget_ = std::exchange(other.budget_, nullptr);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~BudgetShare() { release(); }

  // Grows the share by `more` bytes, waiting for room until `deadline` at most.
  asio::awaitable<bool> grow(std::size_t more, const std::shared_ptr<const runtime::TimeSource>& time,
                             runtime::SteadyTime deadline) {
    if (!budget_ || more == 0) co_return true;
    // Named first: g++ 12 miscompiles a co_await inside an if's condition here (SIGILL).
    const bool taken = co_await budget_->take(more, time, deadline);
    if (taken) bytes_ += more;
    co_return taken;
  }

  void shrink_to(std::size_t bytes) {
    if (!budget_ || bytes >= bytes_) return;
    budget_->give_back(bytes_ - bytes);
    bytes_ = bytes;
  }

  void release() {
    if (budget_) budget_->give_back(std::exchange(bytes_, 0));
  }

  std::size_t bytes() const noexcept { return bytes_; }

 private:
  RequestByteBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;
};

// What a decoded request may cost beyond its own size, told by the sizes of the elements of its
// repeated fields: `field` for each length-delimited field of the message (the elements of its
// repeated message fields), `nested_field` for each one inside those (the elements of theirs). An
// element takes a whole object however few bytes it came in: two bytes on the wire make an event
// of some 280 bytes, so a 4 MiB message of empty events would decode to 600 MB.
template <class M>
struct DecodedShape {
  static constexpr std::size_t field = 0;
  static constexpr std::size_t nested_field = 0;
};
template <>
struct DecodedShape<corvel::PushEvaluationEventsRequest> {
  static constexpr std::size_t field = sizeof(corvel::FeatureEvaluationEvent);
  static constexpr std::size_t nested_field = sizeof(corvel::Context);
};
template <>
struct DecodedShape<corvel::TrackMetricRequest> {
  static constexpr std::size_t field = sizeof(corvel::MetricEvent);
  static constexpr std::size_t nested_field = 0;
};
template <>
struct DecodedShape<corvel::EvaluateRequest> {
  static constexpr std::size_t field = sizeof(corvel::Context);
  static constexpr std::size_t nested_field = 0;
};
template <>
struct DecodedShape<corvel::StreamRequest> {
  static constexpr std::size_t field = 0;
  static constexpr std::size_t nested_field = std::max(sizeof(corvel::ChildNode), sizeof(std::string));
};

struct FieldCounts {
  std::size_t fields = 0;
  std::size_t nested_fields = 0;
};

// Counts the length-delimited fields of `bytes` read as a message and, with `nested`, those inside
// each of them; stops where the bytes stop reading as fields (a decode stops there too, after
// what was counted).
FieldCounts count_length_delimited(std::string_view bytes, bool nested) {
  FieldCounts counts;
  proto::Reader reader(bytes);
  while (!reader.empty()) {
    std::uint32_t field_number = 0;
    proto::WireType wire_type = proto::WireType::Varint;
    if (!reader.read_key(field_number, wire_type).ok()) break;
    if (wire_type != proto::WireType::LengthDelimited) {
      if (!proto::skip_field(wire_type, field_number, reader, proto::recursion_limit).ok()) break;
      continue;
    }
    std::size_t length = 0;
    if (!reader.read_length(length).ok()) break;
    ++counts.fields;
    if (nested) {
      const auto* start = reinterpret_cast<const char*>(reader.cursor());
      counts.nested_fields += count_length_delimited(std::string_view(start, length), false).fields;
    }
    reader.advance(length);
  }
  return counts;
}

// A bound on what decoding `bytes` as M holds at its peak: the elements of its repeated fields
// (three times over: a vector's capacity runs up to twice its size, and while it grows the old
// array is still held) and the heap copies of its texts (at most three times their bytes).
template <class M>
std::size_t decoded_bound(std::string_view bytes) {
  std::size_t bound = 3 * bytes.size();
  if constexpr (DecodedShape<M>::field != 0 || DecodedShape<M>::nested_field != 0) {
    const auto counts = count_length_delimited(bytes, DecodedShape<M>::nested_field != 0);
    bound += 3 * (counts.fields * DecodedShape<M>::field + counts.nested_fields * DecodedShape<M>::nested_field);
  }
  return bound;
}

CallStatus request_bytes_exhausted_status() {
  return CallStatus{StatusCode::resource_exhausted, "too many request bytes are in flight", {}, {}};
}

class ServerCall;

// Shared by the server and every call in flight.
struct Dispatch {
  std::shared_ptr<FeatureEvaluationService> service;
  asio::any_io_executor executor;
  std::size_t max_request_bytes = max_message_bytes;
  std::optional<std::chrono::seconds> first_message_timeout;
  CallStatus first_message_timeout_status;
  std::optional<std::chrono::seconds> request_timeout;
  std::optional<std::size_t> max_waiting_calls;
  std::shared_ptr<const runtime::TimeSource> time;

  std::optional<std::size_t> max_waiting_per_connection;
  std::optional<std::size_t> max_waiting_per_address;
  std::optional<std::size_t> max_calls_per_connection;
  std::unique_ptr<RequestByteBudget> request_bytes;
  std::chrono::milliseconds request_bytes_wait{0};

  std::atomic<std::size_t> calls{0};
  std::atomic<std::size_t> waiting_calls{0};

  // Counts one more call waiting for its request, unless that would pass the limit.
  bool admit_waiting_call() {
    std::size_t waiting = waiting_calls.load();
    do {
      if (max_waiting_calls && waiting >= *max_waiting_calls) return false;
    } while (!waiting_calls.compare_exchange_weak(waiting, waiting + 1));
    return true;
  }

  // Calls counted per connection and per address; only when a limit asks for it, so that a server
  // without one takes no lock per call.
  bool counts_peers() const noexcept {
    return max_waiting_per_connection || max_waiting_per_address || max_calls_per_connection;
  }

  struct ConnectionCalls {
    std::size_t calls = 0;
    std::size_t waiting = 0;
  };
  // The waiting calls of one address, oldest first.
  struct WaitingCall {
    std::weak_ptr<ServerCall> call;
    ServerCall* raw;
  };
  using WaitingList = std::list<WaitingCall>;

  std::mutex admission_mutex;
  std::unordered_map<std::string, ConnectionCalls> connections;
  std::unordered_map<std::string, WaitingList> waiting_by_address;

  std::mutex peers_mutex;
  std::unordered_map<std::string, std::string> handed_peers;  // grpc++'s name of a handed fd -> peer

  std::string peer_of(const std::string& grpc_peer) {
    std::lock_guard lock(peers_mutex);
    auto found = handed_peers.find(grpc_peer);
    return found == handed_peers.end() ? grpc_peer : found->second;
  }
};

CallStatus cancelled_status() { return CallStatus{StatusCode::cancelled, "the call was cancelled", {}, {}}; }

CallStatus request_timeout_status(std::chrono::seconds limit) {
  return CallStatus{StatusCode::deadline_exceeded,
                    "request not received within " + std::to_string(limit.count()) + " seconds",
                    {},
                    {}};
}

// Answers at once without reading anything: a path that is no method of the service, or a call
// the server has no room for.
class RefusedCall final : public detail::CallReactor {
 public:
  explicit RefusedCall(grpc::Status status) : status_(std::move(status)) {}
  void OnStart() override { Finish(status_); }

 private:
  grpc::Status status_;
};

// Held by its grpc++ call until OnDone, and by the task that serves it until that ends.
class ServerCall : public detail::CallReactor, public std::enable_shared_from_this<ServerCall> {
 public:
  ServerCall(std::shared_ptr<Dispatch> dispatch, grpc::GenericServerContext* context, Method method)
      : dispatch_(std::move(dispatch)),
        context_(context),
        method_(method),
        kind_(method_table[static_cast<std::size_t>(method)].kind) {
    detail::append_metadata(head_.metadata, context->client_metadata());
    head_.peer = dispatch_->peer_of(context->peer());
  }

  ~ServerCall() override {
    if (dispatch_->counts_peers()) {
      std::lock_guard lock(dispatch_->admission_mutex);
      leave_waiting_locked();
      if (counted_on_connection_) {
        auto connection = dispatch_->connections.find(connection_key_);
        if (connection != dispatch_->connections.end() && --connection->second.calls == 0) {
          dispatch_->connections.erase(connection);
        }
      }
    } else if (waiting_.exchange(false)) {
      --dispatch_->waiting_calls;
    }
    if (admitted_) --dispatch_->calls;
  }

  // Counts the call that has just arrived as waiting for its request, or says why it is refused.
  // To make room it may take the place of the oldest waiting call of the address that holds most,
  // which it then names in `displaced` for the caller to end.
  std::optional<grpc::Status> admit(std::shared_ptr<ServerCall>& displaced) {
    if (!dispatch_->counts_peers()) {
      if (!dispatch_->admit_waiting_call()) return waiting_full_status();
      waiting_ = true;
      count_admitted();
      return std::nullopt;
    }
    connection_key_ = context_->peer();
    address_key_ = address_of(connection_key_);
    std::lock_guard lock(dispatch_->admission_mutex);
    auto& connections = dispatch_->connections;
    auto& addresses = dispatch_->waiting_by_address;
    auto connection = connections.try_emplace(connection_key_).first;
    auto mine = addresses.try_emplace(address_key_).first;
    auto refuse = [&](grpc::Status status) -> std::optional<grpc::Status> {
      if (connection->second.calls == 0) connections.erase(connection);
      if (mine->second.empty()) addresses.erase(mine);
      return status;
    };
    const auto& limit_calls = dispatch_->max_calls_per_connection;
    if (limit_calls && connection->second.calls >= *limit_calls) {
      return refuse(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "too many calls on one connection"));
    }
    const auto& per_connection = dispatch_->max_waiting_per_connection;
    const auto& per_address = dispatch_->max_waiting_per_address;
    if ((per_connection && connection->second.waiting >= *per_connection) ||
        (per_address && mine->second.size() >= *per_address)) {
      return refuse(waiting_full_status());
    }
    if (dispatch_->max_waiting_calls && dispatch_->waiting_calls.load() >= *dispatch_->max_waiting_calls) {
      // Under pressure the address holding most gives way, oldest call first, to one holding fewer.
      auto most = addresses.end();
      for (auto it = addresses.begin(); it != addresses.end(); ++it) {
        if (most == addresses.end() || it->second.size() > most->second.size()) most = it;
      }
      if (most == addresses.end() || most == mine || most->second.size() <= mine->second.size()) {
        return refuse(waiting_full_status());
      }
      Dispatch::WaitingCall oldest = most->second.front();
      displaced = oldest.call.lock();
      oldest.raw->leave_waiting_locked();
    }
    ++connection->second.calls;
    ++connection->second.waiting;
    counted_on_connection_ = true;
    mine->second.push_back(Dispatch::WaitingCall{weak_from_this(), this});
    waiting_position_ = std::prev(mine->second.end());
    waiting_ = true;
    ++dispatch_->waiting_calls;
    count_admitted();
    return std::nullopt;
  }

  // Ends a call that lost its place among the waiting calls.
  void end_displaced() { finish(detail::from_grpc_status(waiting_full_status())); }

  void OnStart() override {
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

  void OnReadDone(bool ok) override {
    // The context is grpc++'s and goes with the call: look at it here, not in the coroutine.
    if (ok) {
      grpc_call* call = context_->c_call();
      read_compressed_ = (grpc_call_test_only_get_message_flags(call) & message_arrived_compressed) != 0;
      read_without_encoding_ = grpc_call_test_only_get_compression_algorithm(call) == GRPC_COMPRESS_NONE;
    }
    std::shared_ptr<detail::PendingValue<bool>> pending;
    {
      std::lock_guard lock(mutex_);
      pending = std::move(pending_read_);
      read_started_.reset();
      if (!ok) body_ended_ = true;
    }
    // A unary request has arrived with the end of its body, a streaming one with its first message.
    if (!ok || kind_ != MethodKind::unary) mark_received();
    if (pending) pending->set(ok);
  }

  // A batch goes out write after write from here, on grpc++'s thread: the coroutine that handed it
  // over wakes once, when the last write is done (or one failed).
  void OnWriteDone(bool ok) override {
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

  void OnCancel() override {
    runtime::AbortHandle task;
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
      task = task_;
    }
    task.abort();
  }

  void OnDone() override { stop_receive_watch(); }

  // One read at a time. The message's bytes, or nullopt at the end of the body (or once the call is
  // over).
  asio::awaitable<std::optional<grpc::ByteBuffer>> read_message() {
    auto pending = std::make_shared<detail::PendingValue<bool>>();
    pending->on_teardown(teardown_hurry());
    {
      std::lock_guard lock(mutex_);
      if (finished_) co_return std::nullopt;
      pending_read_ = pending;
      read_started_ = dispatch_->time->steady_now();
      // Under the lock, so that no read starts once the call is finished. StartRead only queues
      // the operation, so holding the lock over it cannot meet OnReadDone on this thread.
      StartRead(&read_buffer_);
    }
    // grpc++ completes a read promptly once the call is cancelled, so the wait needs no canceller.
    if (!co_await pending->wait()) co_return std::nullopt;
    grpc::ByteBuffer message;
    message.Swap(&read_buffer_);
    co_return message;
  }

  bool cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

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
    if (read_compressed_ && read_without_encoding_) {
      co_return CallStatus{StatusCode::internal,
                           "protocol error: received message with compressed-flag but no grpc-encoding was specified",
                           {},
                           {}};
    }
    const std::size_t length = buffer->Length();
    if (length > max_request_bytes()) co_return message_too_large_status(length, max_request_bytes());
    BudgetShare share(dispatch_->request_bytes.get());
    const bool budgeted = dispatch_->request_bytes != nullptr;
    const auto deadline =
        budgeted ? dispatch_->time->steady_now() + dispatch_->request_bytes_wait : runtime::SteadyTime{};
    // A gzip message is inflated no further than the size it declares, when that is within the
    // limit: a small message reserves little. One that lied, or is made of several members, is
    // inflated again with room for the whole limit.
    std::size_t inflate_limit = max_request_bytes();
    if (read_compressed_ && budgeted) {
      const auto declared = detail::gzip_declared_size(*buffer);
      if (declared && *declared < inflate_limit) inflate_limit = *declared;
    }
    if (budgeted) {
      // The message as it came and all that inflating or copying it may make, before either is done.
      const bool room_to_inflate =
          co_await share.grow(length + (read_compressed_ ? inflate_limit + 1 : length), dispatch_->time, deadline);
      if (!room_to_inflate) co_return request_bytes_exhausted_status();
    }
    std::string bytes;
    if (read_compressed_) {
      // Only gzip gets this far: grpc-core refuses the other encodings before the body is read.
      auto inflated = detail::gunzip_limited(*buffer, inflate_limit);
      if (inflated.outcome == detail::Inflated::Outcome::too_large && inflate_limit < max_request_bytes()) {
        inflated = detail::Inflated();
        const bool room_for_limit =
            co_await share.grow(max_request_bytes() - inflate_limit, dispatch_->time, deadline);
        if (!room_for_limit) co_return request_bytes_exhausted_status();
        inflated = detail::gunzip_limited(*buffer, max_request_bytes());
      }
      buffer->Clear();
      if (inflated.outcome == detail::Inflated::Outcome::too_large) {
        co_return inflated_message_too_large_status(max_request_bytes());
      }
      if (inflated.outcome == detail::Inflated::Outcome::malformed) {
        co_return CallStatus{
            StatusCode::internal, "Error decompressing: " + inflated.error + ", while sending request", {}, {}};
      }
      bytes = std::move(inflated.bytes);
    } else {
      bytes = detail::to_bytes(*buffer);
      buffer->Clear();
    }
    if (budgeted) {
      // The bytes alone are held now; decoding them holds up to their bound, and a unary call's
      // request goes on as a copy of about their size.
      share.shrink_to(bytes.size());
      const bool room_to_decode =
          co_await share.grow(decoded_bound<M>(bytes) + (keep ? bytes.size() : 0), dispatch_->time, deadline);
      if (!room_to_decode) co_return request_bytes_exhausted_status();
    }
    auto decoded = corvel::decode<M>(bytes);
    if (!decoded) co_return CallStatus{StatusCode::internal, decoded.error().text(), {}, {}};
    if (keep && budgeted) {
      share.shrink_to(share.bytes() - bytes.size());
      *keep = std::move(share);
    }
    co_return std::move(decoded).value();
  }

 protected:
  virtual asio::awaitable<void> serve() = 0;

  const RequestHead& head() const noexcept { return head_; }
  FeatureEvaluationService& service() const noexcept { return *dispatch_->service; }

  // Every path ends here exactly once; later calls do nothing.
  void finish(const CallStatus& status) {
    if (!mark_finished()) return;
    for (const auto& entry : status.metadata) {
      if (detail::is_sendable_metadata(entry)) context_->AddTrailingMetadata(entry.key, entry.value);
    }
    Finish(detail::to_grpc_status(status));
  }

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

  void add_initial_metadata(const Metadata& metadata) {
    for (const auto& entry : metadata) {
      if (detail::is_sendable_metadata(entry)) context_->AddInitialMetadata(entry.key, entry.value);
    }
  }

  // Writes the messages in order, all but the last with the buffer hint, so that the transport
  // gathers them into as few frames and socket writes as it can and the last one sends them. False
  // when the call was already finished or cancelled, or a write failed.
  asio::awaitable<bool> write_messages(std::vector<EncodedMessage> messages) {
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

 private:
  // Cancels the call when the runtime of its coroutine is torn down while grpc++ owes it a read or
  // a write.
  std::function<void()> teardown_hurry() {
    return [weak = weak_from_this()] {
      if (auto call = weak.lock()) call->context_->TryCancel();
    };
  }

  // How long the peer may take to deliver what the call waits for, or nullopt when it may take
  // any time.
  std::optional<std::chrono::seconds> receive_limit() const {
    if (kind_ == MethodKind::bidirectional_streaming && dispatch_->first_message_timeout) {
      return dispatch_->first_message_timeout;
    }
    return dispatch_->request_timeout;
  }

  CallStatus receive_timeout_status(std::chrono::seconds limit) const {
    if (kind_ == MethodKind::bidirectional_streaming && dispatch_->first_message_timeout) {
      return dispatch_->first_message_timeout_status;
    }
    return request_timeout_status(limit);
  }

  static grpc::Status waiting_full_status() {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "too many calls are waiting for their requests");
  }

  // "ipv4:127.0.0.1:51934" -> "ipv4:127.0.0.1", "ipv6:%5B::1%5D:48352" -> "ipv6:%5B::1%5D".
  static std::string address_of(const std::string& peer) {
    const auto colon = peer.rfind(':');
    if (colon == std::string::npos || peer.find(':') == colon) return peer;
    return peer.substr(0, colon);
  }

  void leave_waiting() {
    if (!dispatch_->counts_peers()) {
      if (waiting_.exchange(false)) --dispatch_->waiting_calls;
      return;
    }
    std::lock_guard lock(dispatch_->admission_mutex);
    leave_waiting_locked();
  }

  // Under the admission mutex.
  void count_admitted() {
    admitted_ = true;
    ++dispatch_->calls;
  }

  void leave_waiting_locked() {
    if (!waiting_.exchange(false)) return;
    --dispatch_->waiting_calls;
    auto address = dispatch_->waiting_by_address.find(address_key_);
    if (address != dispatch_->waiting_by_address.end()) {
      address->second.erase(waiting_position_);
      if (address->second.empty()) dispatch_->waiting_by_address.erase(address);
    }
    auto connection = dispatch_->connections.find(connection_key_);
    if (connection != dispatch_->connections.end()) --connection->second.waiting;
  }

  void mark_received() {
    if (received_.exchange(true)) return;
    leave_waiting();
    // A streaming call is watched message by message from here on only when it takes a stream of
    // requests.
    if (kind_ != MethodKind::client_streaming) stop_receive_watch();
  }

  // A watch left asleep would outlive the call until its time came.
  void stop_receive_watch() {
    runtime::AbortHandle watch;
    {
      std::lock_guard lock(mutex_);
      watch = std::move(receive_watch_);
    }
    watch.abort();
  }

  // When the watch must look again, or nullopt once the call needs no watching: a unary request
  // must arrive whole and a StreamUpdates call's first message within the limit of the call's
  // start; each message of PushUserAssignments within the limit of being asked for.
  std::optional<runtime::SteadyTime> check_receiving(runtime::SteadyTime now, std::chrono::seconds limit) {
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

  // Holds the call only weakly: a call that is over needs no watching.
  void watch_receiving(const std::shared_ptr<ServerCall>& self, std::chrono::seconds limit) {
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

  // Under mutex_, with a message left in the queue. StartWrite only queues the operation, so
  // holding the lock over it cannot meet OnWriteDone on this thread.
  // The message's buffer is made on the thread that writes it and let go as soon as grpc++ has
  // taken its own reference (it copies the buffer it is given): the slices' reference counts are
  // then touched by one thread until grpc-core releases them, instead of by the thread that
  // encoded the batch, the one that writes and the one that lets go of the previous buffer.
  void start_queued_write_locked() {
    grpc::ByteBuffer message = to_message_buffer(std::move(queued_writes_[next_queued_write_]));
    ++next_queued_write_;
    grpc::WriteOptions options;
    if (next_queued_write_ < queued_writes_.size()) options.set_buffer_hint();
    StartWrite(&message, options);
  }

  // The head is moved into the buffer; the shared bytes are lent to grpc++ as they are, kept
  // alive until it lets go of them.
  static grpc::ByteBuffer to_message_buffer(EncodedMessage message) {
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

  bool mark_finished() {
    std::lock_guard lock(mutex_);
    if (finished_) return false;
    finished_ = true;
    return true;
  }

  asio::awaitable<void> run(std::shared_ptr<ServerCall> self) {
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

  std::shared_ptr<Dispatch> dispatch_;
  grpc::GenericServerContext* context_;
  Method method_;
  MethodKind kind_;
  RequestHead head_;
  grpc::ByteBuffer read_buffer_;
  // Of the last message read.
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

template <class M>
class ServerInboundStream final : public InboundStream<M> {
 public:
  explicit ServerInboundStream(std::shared_ptr<ServerCall> call) : call_(std::move(call)) {}

  asio::awaitable<StreamItem<M>> next() override {
    if (over_) co_return StreamEnd{};
    auto item = co_await call_->read_request<M>();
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
      auto item = co_await read_request<RequestMessage>(first ? nullptr : &held);
      if (item.is_end()) break;
      if (item.is_status()) co_return finish(item.status());
      if (!first) first.emplace(std::move(item.message()));
    }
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
    if (!answer.has_value()) co_return finish(answer.status());
    add_initial_metadata(answer.response().metadata);
    std::shared_ptr<FeatureUpdateStream> updates = std::move(answer.response().message);
    if (!updates) co_return finish(CallStatus{StatusCode::ok, {}, {}, {}});
    StartSendInitialMetadata();
    for (;;) {
      // What the stream has ready goes out in one go: one wake-up and one flush per batch, not per
      // message. A batch is at most what a child's reply queue would hold.
      auto batch = co_await updates->next_batch(max_answer_batch);
      std::vector<EncodedMessage> messages;
      messages.reserve(batch.size());
      std::optional<CallStatus> last;
      for (auto& item : batch) {
        if (item.is_message()) {
          messages.push_back(std::move(item.message()));
          continue;
        }
        last = item.is_status() ? std::move(item.status()) : CallStatus{StatusCode::ok, {}, {}, {}};
        break;
      }
      if (!co_await write_messages(std::move(messages))) co_return finish(cancelled_status());
      if (last) co_return finish(*last);
    }
  }

  static constexpr std::size_t max_answer_batch = 64;
};

}  // namespace

// The peer text grpc++ gives a connection: "ipv4:127.0.0.1:51934", "ipv6:%5B::1%5D:48352".
static std::optional<std::string> grpc_peer_name(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    if (!::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text)) return std::nullopt;
    return "ipv4:" + std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    if (!::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text)) return std::nullopt;
    return "ipv6:%5B" + std::string(text) + "%5D:" + std::to_string(ntohs(v6->sin6_port));
  }
  return std::nullopt;
}

static int milliseconds_argument(std::chrono::milliseconds value) {
  using Count = std::chrono::milliseconds::rep;
  return static_cast<int>(std::clamp<Count>(value.count(), 1, std::numeric_limits<int>::max()));
}

// A call that has arrived: counted as waiting for its request, or refused at once.
static std::shared_ptr<detail::CallReactor> accept_call(const std::shared_ptr<Dispatch>& dispatch,
                                                        grpc::GenericServerContext& context) {
  auto method = find_method(context.method());
  if (!method) return std::make_shared<RefusedCall>(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
  std::shared_ptr<ServerCall> call;
  switch (*method) {
    case Method::evaluate:
      call = std::make_shared<UnaryCall<corvel::EvaluateRequest>>(dispatch, &context, *method);
      break;
    case Method::get_feature_by_key:
      call = std::make_shared<UnaryCall<corvel::GetFeatureByKeyRequest>>(dispatch, &context, *method);
      break;
    case Method::get_client_info:
      call = std::make_shared<UnaryCall<corvel::GetClientInfoRequest>>(dispatch, &context, *method);
      break;
    case Method::list_user_assignments:
      call = std::make_shared<UnaryCall<corvel::ListUserFlagAssignmentsRequest>>(dispatch, &context, *method);
      break;
    case Method::push_evaluation_events:
      call = std::make_shared<UnaryCall<corvel::PushEvaluationEventsRequest>>(dispatch, &context, *method);
      break;
    case Method::track_metrics:
      call = std::make_shared<UnaryCall<corvel::TrackMetricRequest>>(dispatch, &context, *method);
      break;
    case Method::push_user_assignments:
      call = std::make_shared<PushUserAssignmentsCall>(dispatch, &context, *method);
      break;
    case Method::stream_updates: call = std::make_shared<StreamUpdatesCall>(dispatch, &context, *method); break;
  }
  std::shared_ptr<ServerCall> displaced;
  auto refusal = call->admit(displaced);
  if (displaced) displaced->end_displaced();
  if (refusal) return std::make_shared<RefusedCall>(std::move(*refusal));
  return call;
}

namespace {

// A server's stop, carried out on a thread of its own: grpc++'s shutdown and the wait for every
// call to end block, and a cancelled call ends only once its task has run on the executor, which
// the stop must therefore leave free. Shared by the server and that thread.
class ServerStop {
 public:
  ServerStop(std::unique_ptr<grpc::Server> server,
             std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor,
             std::unique_ptr<detail::CallQueues> queues, std::chrono::system_clock::time_point deadline)
      : server_(std::move(server)), acceptor_(std::move(acceptor)), queues_(std::move(queues)), deadline_(deadline) {}

  // On the stopping thread; on the caller's where there is no server to wait for.
  void run() {
    if (server_) {
      server_->Shutdown(deadline_);
      server_->Wait();
      // The calls are cancelled now; each is over once its task has finished it.
      queues_->stop();
      server_.reset();
    }
    queues_.reset();
    acceptor_.reset();
    std::vector<std::shared_ptr<detail::PendingValue<bool>>> waiting;
    {
      std::lock_guard lock(mutex_);
      done_ = true;
      waiting = std::move(waiters_);
    }
    for (auto& waiter : waiting) waiter->set(true);
    // Last: a thread blocked in shutdown() may, once it returns, tear down the runtimes of the
    // coroutines that await the stop.
    {
      std::lock_guard lock(mutex_);
      blocking_done_ = true;
    }
    ended_.notify_all();
  }

  asio::awaitable<void> wait() {
    auto pending = std::make_shared<detail::PendingValue<bool>>();
    {
      std::lock_guard lock(mutex_);
      if (done_) co_return;
      waiters_.push_back(pending);
    }
    co_await pending->wait();
  }

  void wait_blocking() {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [this] { return blocking_done_; });
  }

 private:
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor_;
  std::unique_ptr<detail::CallQueues> queues_;
  std::chrono::system_clock::time_point deadline_;

  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  bool blocking_done_ = false;
  std::vector<std::shared_ptr<detail::PendingValue<bool>>> waiters_;
};

}  // namespace

struct FeatureEvaluationServer::Impl {
  std::shared_ptr<Dispatch> dispatch = std::make_shared<Dispatch>();
  ServerSettings settings;
  std::unique_ptr<grpc::ResourceQuota> quota;
  // Before the server, which must go first.
  std::unique_ptr<detail::CallQueues> queues;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor;  // without a listen address
  std::mutex server_mutex;
  // Set by the first stop, under server_mutex.
  std::shared_ptr<ServerStop> stop;

  // The stop under way, begun now unless it already was. Its thread is not joined: nobody may
  // have to wait for it but through the stop's own end, and it holds what it uses.
  std::shared_ptr<ServerStop> begin_stop(std::chrono::milliseconds grace) {
    std::shared_ptr<ServerStop> begun;
    bool serving = false;
    {
      std::lock_guard lock(server_mutex);
      if (stop) return stop;
      serving = server != nullptr;
      begun = stop = std::make_shared<ServerStop>(std::move(server), std::move(acceptor), std::move(queues),
                                                  std::chrono::system_clock::now() + grace);
    }
    if (serving) {
      try {
        std::thread stopper([begun] { begun->run(); });
        // Told apart from grpc++'s own threads in profiles.
        ::pthread_setname_np(stopper.native_handle(), "grpc-server-stop");
        stopper.detach();
        return begun;
      } catch (const std::system_error&) {
        // No thread to be had: stopping here is all that is left.
      }
    }
    // Without a server there is nothing to wait for.
    begun->run();
    return begun;
  }
};

FeatureEvaluationServer::FeatureEvaluationServer(std::shared_ptr<FeatureEvaluationService> service,
                                                 asio::any_io_executor executor, ServerSettings settings)
    : impl_((detail::hold_callback_queue(), std::make_unique<Impl>())) {
  impl_->dispatch->service = std::move(service);
  impl_->dispatch->executor = std::move(executor);
  impl_->dispatch->max_request_bytes = settings.max_request_message_bytes.value_or(max_message_bytes);
  impl_->dispatch->first_message_timeout = settings.first_message_timeout;
  impl_->dispatch->first_message_timeout_status = settings.first_message_timeout_status;
  impl_->dispatch->request_timeout = settings.request_receive_timeout;
  impl_->dispatch->max_waiting_calls = settings.max_waiting_calls;
  impl_->dispatch->max_waiting_per_connection = settings.max_waiting_calls_per_connection;
  impl_->dispatch->max_waiting_per_address = settings.max_waiting_calls_per_address;
  impl_->dispatch->max_calls_per_connection = settings.max_calls_per_connection;
  if (settings.max_request_bytes_in_flight) {
    impl_->dispatch->request_bytes = std::make_unique<RequestByteBudget>(*settings.max_request_bytes_in_flight);
  }
  impl_->dispatch->request_bytes_wait = settings.request_bytes_wait;
  impl_->dispatch->time = settings.time_source ? settings.time_source : runtime::system_time_source();
  impl_->settings = settings;
}

FeatureEvaluationServer::~FeatureEvaluationServer() { shutdown(); }

FeatureEvaluationServer::StartResult FeatureEvaluationServer::start(std::optional<std::string> listen_address,
                                                                    std::optional<ServerTlsIdentity> tls) {
  {
    std::lock_guard lock(impl_->server_mutex);
    if (impl_->stop) return StartResult{0, "the server is stopped"};
  }
  grpc::ServerBuilder builder;
  // One queue and thread per core: every call's completions run on its queue's thread.
  auto queues = std::make_unique<detail::CallQueues>(
      builder, std::max(2u, std::thread::hardware_concurrency()),
      [dispatch = impl_->dispatch](grpc::GenericServerContext& context) { return accept_call(dispatch, context); });
  // The layer checks its own request limit with its own status (OUT_OF_RANGE) at any size;
  // grpc-core's cap would answer RESOURCE_EXHAUSTED, which clients retry. grpc-core gathers a whole
  // message before either check, so its cap bounded no memory anyway.
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  // grpc-core would inflate a compressed message whole before anyone looks at its size (a 1 MB
  // request became 1 GiB): the layer inflates with a limit instead. grpc-core still refuses the
  // encodings switched off here, which keeps its grpc-accept-encoding true to what is taken.
  builder.AddChannelArgument(GRPC_ARG_ENABLE_PER_MESSAGE_DECOMPRESSION, 0);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, impl_->settings.accept_gzip_requests);
  const auto& settings = impl_->settings;
  if (settings.handshake_timeout) {
    builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS,
                               milliseconds_argument(*settings.handshake_timeout));
  }
  if (settings.idle_timeout) {
    builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, milliseconds_argument(*settings.idle_timeout));
  }
  if (settings.max_concurrent_streams) {
    builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, *settings.max_concurrent_streams);
  }
  if (settings.transport_memory_bytes) {
    impl_->quota = std::make_unique<grpc::ResourceQuota>("quennet server");
    impl_->quota->Resize(*settings.transport_memory_bytes);
    builder.SetResourceQuota(*impl_->quota);
  }
  // Clients keep their connections alive with PINGs, also while idle; a default server would
  // answer them with GOAWAY "too_many_pings".
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 1000);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);

  int port = 0;
  std::shared_ptr<grpc::ServerCredentials> credentials;
  if (tls) {
    grpc::SslServerCredentialsOptions options;
    options.pem_key_cert_pairs.push_back({tls->private_key_pem, tls->certificate_chain_pem});
    credentials = grpc::SslServerCredentials(options);
  } else {
    credentials = grpc::InsecureServerCredentials();
  }
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor;
  if (listen_address) {
    builder.AddListeningPort(*listen_address, credentials, &port);
  } else {
    // Connections accepted elsewhere get the server's credentials, TLS included.
    acceptor = builder.experimental().AddExternalConnectionAcceptor(
        grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, credentials);
  }
  auto server = builder.BuildAndStart();
  StartResult result;
  if (!server || (listen_address && port == 0)) {
    result.error = "cannot serve gRPC on " + listen_address.value_or(std::string("handed connections"));
    if (server) server->Shutdown();
    queues->stop();
    return result;
  }
  queues->start();
  std::lock_guard lock(impl_->server_mutex);
  impl_->server = std::move(server);
  impl_->acceptor = std::move(acceptor);
  impl_->queues = std::move(queues);
  result.port = static_cast<std::uint16_t>(port);
  return result;
}

void FeatureEvaluationServer::serve_connection(int fd, std::string peer) {
  std::lock_guard lock(impl_->server_mutex);
  if (!impl_->server || !impl_->acceptor) {
    ::close(fd);
    return;
  }
  if (!peer.empty()) {
    // grpc++ names the connection's peer after its address; requests on it report `peer` instead.
    if (auto name = grpc_peer_name(fd)) {
      std::lock_guard peers_lock(impl_->dispatch->peers_mutex);
      impl_->dispatch->handed_peers[*name] = std::move(peer);
    }
  }
  // grpc-core's own accept makes its sockets non-blocking; a handed one is taken as it is, and a
  // blocking read would stall grpc-core's poller (a TLS handshake then times out now and then).
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters connection;
  connection.fd = fd;
  impl_->acceptor->HandleNewConnection(&connection);
}

ServerActivity FeatureEvaluationServer::activity() const {
  const auto& dispatch = *impl_->dispatch;
  return ServerActivity{dispatch.calls.load(), dispatch.waiting_calls.load(),
                        dispatch.request_bytes ? dispatch.request_bytes->held() : 0};
}

asio::awaitable<void> FeatureEvaluationServer::stop(std::chrono::milliseconds grace) {
  auto stopping = impl_->begin_stop(grace);
  co_await stopping->wait();
}

void FeatureEvaluationServer::shutdown(std::chrono::milliseconds grace) { impl_->begin_stop(grace)->wait_blocking(); }

}  // namespace quennet::rpc
