#pragma once

// A bounded multi-producer queue: producers on any thread offer items without waiting and learn at
// once whether the item was accepted; consumer coroutines take items in batches, waiting when the
// queue is empty.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/wait_list.hpp"

namespace quennet::runtime {

enum class SendResult { accepted, full, closed };

// Thread-safe. One short mutex guards the items; try_send never allocates once the storage has grown
// to the queue's peak fill (it grows by doubling up to the capacity and never shrinks).
// Waits are cancellable through the awaiting coroutine's cancellation slot (operation_aborted); a
// cancelled receive takes nothing and leaves wake-ups to the other receivers.
// The queue must be destroyed before the contexts its receivers run on.
template <class T>
class BoundedQueue {
  static_assert(std::is_nothrow_move_constructible_v<T>, "queued items are moved under the queue's lock");

 public:
  // Throws std::invalid_argument when capacity is 0.
  explicit BoundedQueue(std::size_t capacity) : BoundedQueue(boost::asio::any_io_executor(), capacity) {}
  // `executor` serves waits whose handlers have no executor of their own; coroutines resume on theirs.
  BoundedQueue(boost::asio::any_io_executor executor, std::size_t capacity)
      : waiters_(std::move(executor)), capacity_(capacity) {
    if (capacity == 0) throw std::invalid_argument("a bounded queue needs a capacity of at least 1");
  }

  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Non-blocking, any thread. The value is moved from only when it is accepted.
  SendResult try_send(T&& value) { return push(std::move(value)); }
  SendResult try_send(const T& value) { return push(value); }

  // Waits until at least one item is queued or the queue is closed, then takes up to max_items (at
  // least 1) in the order they were sent. An empty result means closed and drained.
  boost::asio::awaitable<std::vector<T>> receive_batch(std::size_t max_items) {
    check_batch_limit(max_items);
    for (;;) {
      {
        std::lock_guard lock(waiters_.mutex());
        if (count_ != 0 || closed_) co_return take_locked(max_items);
      }
      co_await waiters_.wait(&has_items_or_closed, this);
    }
  }

  // As receive_batch, but gives up at `deadline`: an empty result then means that nothing came in
  // time (is_closed() tells the two apart).
  boost::asio::awaitable<std::vector<T>> receive_batch_until(std::size_t max_items,
                                                              std::chrono::steady_clock::time_point deadline) {
    check_batch_limit(max_items);
    for (;;) {
      {
        std::lock_guard lock(waiters_.mutex());
        if (count_ != 0 || closed_) co_return take_locked(max_items);
      }
      if (!co_await waiters_.wait_until(&has_items_or_closed, this, deadline)) co_return try_receive_batch(max_items);
    }
  }

  // Takes up to max_items (at least 1) without waiting; empty when nothing is queued.
  std::vector<T> try_receive_batch(std::size_t max_items) {
    check_batch_limit(max_items);
    std::lock_guard lock(waiters_.mutex());
    return take_locked(max_items);
  }

  // Refuses further items; queued items stay receivable, and waiting receivers wake up. Idempotent.
  void close() {
    std::lock_guard lock(waiters_.mutex());
    closed_ = true;
    waiters_.wake_all();
  }

  bool is_closed() const {
    std::lock_guard lock(waiters_.mutex());
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(waiters_.mutex());
    return count_;
  }

  std::size_t capacity() const noexcept { return capacity_; }

 private:
  static void check_batch_limit(std::size_t max_items) {
    if (max_items == 0) throw std::invalid_argument("a batch needs room for at least 1 item");
  }

  static bool has_items_or_closed(void* context) {
    auto* self = static_cast<BoundedQueue*>(context);
    return self->count_ != 0 || self->closed_;
  }

  template <class U>
  SendResult push(U&& value) {
    std::lock_guard lock(waiters_.mutex());
    if (closed_) return SendResult::closed;
    if (count_ == capacity_) return SendResult::full;
    if (count_ == slots_.size()) grow();
    std::size_t tail = head_ + count_;
    if (tail >= slots_.size()) tail -= slots_.size();
    slots_[tail].emplace(std::forward<U>(value));
    ++count_;
    if (waiters_.has_waiters()) waiters_.wake_one();
    return SendResult::accepted;
  }

  // Mutex held; the storage is full and below the capacity.
  void grow() {
    std::size_t new_size = std::min(capacity_, std::max<std::size_t>(16, slots_.size() * 2));
    std::vector<std::optional<T>> larger(new_size);
    for (std::size_t i = 0; i < count_; ++i) {
      std::size_t index = head_ + i;
      if (index >= slots_.size()) index -= slots_.size();
      larger[i].emplace(std::move(*slots_[index]));
    }
    slots_.swap(larger);
    head_ = 0;
  }

  // Mutex held.
  std::vector<T> take_locked(std::size_t max_items) {
    std::size_t taken = std::min(max_items, count_);
    std::vector<T> batch;
    batch.reserve(taken);
    for (std::size_t i = 0; i < taken; ++i) {
      std::optional<T>& slot = slots_[head_];
      batch.push_back(std::move(*slot));
      slot.reset();
      if (++head_ == slots_.size()) head_ = 0;
    }
    count_ -= taken;
    if (count_ == 0) head_ = 0;
    // A receiver that was woken for items it did not take passes the wake-up on.
    else if (waiters_.has_waiters()) waiters_.wake_one();
    return batch;
  }

  detail::WaitList waiters_;
  const std::size_t capacity_;
  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool closed_ = false;
};

}  // namespace quennet::runtime
