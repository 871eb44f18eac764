#pragma once

// Internal to the gRPC layer: included by its .cpp files only.
//
// What the server shares with every call in flight to decide which calls it takes and how many
// request bytes it holds: the waiting calls per connection and per address (and which one gives
// way under pressure), the calls per connection, and the budget of request bytes.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "rpc/call_status.hpp"
#include "rpc/detail/handed_connections.hpp"
#include "rpc/feature_evaluation_service.hpp"
#include "runtime/select.hpp"
#include "runtime/time_source.hpp"
#include "runtime/wait_list.hpp"

namespace quennet::rpc::detail {

namespace asio = boost::asio;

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

CallStatus request_bytes_exhausted_status();
CallStatus cancelled_status();
CallStatus request_timeout_status(std::chrono::seconds limit);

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

  // Shared with the records that those who handed connections over keep.
  std::shared_ptr<HandedConnections> handed = std::make_shared<HandedConnections>();
};

}  // namespace quennet::rpc::detail
