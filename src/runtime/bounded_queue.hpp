#pragma once

// A bounded multi-producer queue: producers on any thread offer items without waiting and learn at
// once whether the item was accepted, or wait for room, or reserve a place first and fill it later;
// consumer coroutines take items in batches up to a maximum, or wait without taking (for
// runtime::select) and take with try_receive_batch. make_queue() hands out
// reference-counted senders and one receiver: the queue closes when the last sender or the receiver
// goes.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/send_result.hpp"
#include "runtime/wait_list.hpp"

namespace quennet::runtime {

// Thread-safe. One short mutex guards the items; try_send never allocates once the storage has grown
// to the queue's peak fill (it grows by doubling up to the capacity and never shrinks).
// A waiting receiver is woken only once an item is there (or at the close).
// Waits are cancellable through the awaiting coroutine's cancellation slot (operation_aborted); a
// cancelled wait takes nothing and spends no wake-up.
// The queue must be destroyed before the contexts its waiters run on.
template <class T>
class BoundedQueue {
  static_assert(std::is_nothrow_move_constructible_v<T>, "queued items are moved under the queue's lock");

 public:
  class Permit;
  class Sender;
  class Receiver;

  // Throws std::invalid_argument when capacity is 0.
  explicit BoundedQueue(std::size_t capacity) : BoundedQueue(boost::asio::any_io_executor(), capacity) {}
  // `executor` serves waits whose handlers have no executor of their own; coroutines resume on theirs.
  BoundedQueue(boost::asio::any_io_executor executor, std::size_t capacity)
      : waiters_(std::move(executor)), capacity_(capacity) {
    if (capacity == 0) throw std::invalid_argument("a bounded queue needs a capacity of at least 1");
  }

  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // --- Sending -------------------------------------------------------------------------------------

  // Non-blocking, any thread. The value is moved from only when it is accepted.
  SendResult try_send(T&& value) { return push(std::move(value)); }
  SendResult try_send(const T& value) { return push(value); }

  // Waits for room, then queues the value: accepted, or closed when the queue closed first (the value
  // is then dropped; reserve() keeps it with the caller instead).
  boost::asio::awaitable<SendResult> send(T value) {
    for (;;) {
      {
        std::lock_guard lock(waiters_.mutex());
        if (closed_) co_return SendResult::closed;
        if (has_room_locked()) {
          push_locked(std::move(value));
          co_return SendResult::accepted;
        }
      }
      co_await waiters_.wait(&has_room_or_closed, this, room_tag);
    }
  }

  // Waits for room and reserves a place for one item, to be filled later without any chance of
  // refusal; an empty permit, whose result() says why, when the queue closed first.
  boost::asio::awaitable<Permit> reserve() {
    for (;;) {
      {
        std::lock_guard lock(waiters_.mutex());
        if (closed_) co_return Permit(SendResult::closed);
        if (has_room_locked()) {
          ++reserved_;
          co_return Permit(this, nullptr);
        }
      }
      co_await waiters_.wait(&has_room_or_closed, this, room_tag);
    }
  }

  // --- Receiving -----------------------------------------------------------------------------------

  // Waits until at least one item is queued or the queue is closed, then takes up to max_items (at
  // least 1) in the order they were sent. An empty result means closed and drained.
  // It takes what it was woken for: do not race it against other waits.
  boost::asio::awaitable<std::vector<T>> receive_batch(std::size_t max_items) {
    check_batch_limit(max_items);
    Want want{this, 1};
    for (;;) {
      {
        std::lock_guard lock(waiters_.mutex());
        if (count_ != 0 || finished_locked()) co_return take_locked(max_items);
      }
      co_await waiters_.wait(&wants_met, &want, 1);
    }
  }

  // Takes up to max_items (at least 1) without waiting; empty when nothing is queued.
  std::vector<T> try_receive_batch(std::size_t max_items) {
    check_batch_limit(max_items);
    std::lock_guard lock(waiters_.mutex());
    return take_locked(max_items);
  }

  // --- State ---------------------------------------------------------------------------------------

  // Refuses further items (reserved places may still be filled); queued items stay receivable, and
  // every waiter wakes up. Idempotent.
  void close() {
    std::lock_guard lock(waiters_.mutex());
    closed_ = true;
    waiters_.wake_all();
  }

  bool is_closed() const {
    std::lock_guard lock(waiters_.mutex());
    return closed_;
  }

  // Closed, empty, and no reserved place left to fill: nothing will ever be received again.
  bool is_finished() const {
    std::lock_guard lock(waiters_.mutex());
    return finished_locked();
  }

  std::size_t size() const {
    std::lock_guard lock(waiters_.mutex());
    return count_;
  }

  // Places neither filled nor reserved.
  std::size_t free_slots() const {
    std::lock_guard lock(waiters_.mutex());
    return capacity_ - count_ - reserved_;
  }

  std::size_t capacity() const noexcept { return capacity_; }

  // A reserved place. Move-only; dropping an unused permit gives the place back. It must not outlive
  // its queue (permits of a Sender keep the queue alive themselves).
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept
        : queue_(std::exchange(other.queue_, nullptr)), keep_(std::move(other.keep_)), result_(other.result_) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        queue_ = std::exchange(other.queue_, nullptr);
        keep_ = std::move(other.keep_);
        result_ = other.result_;
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    // True while the permit holds a place.
    explicit operator bool() const noexcept { return queue_ != nullptr; }
    // accepted for a permit that got a place (also once used); full or closed otherwise.
    SendResult result() const noexcept { return result_; }

    // Fills the place; never refused, also after the queue closed. The permit is then empty.
    // Throws std::logic_error on an empty permit.
    void send(T value) {
      if (queue_ == nullptr) throw std::logic_error("a permit without a place cannot send");
      std::exchange(queue_, nullptr)->fill_reserved(std::move(value));
      keep_.reset();
    }

   private:
    friend class BoundedQueue;
    friend class Sender;
    explicit Permit(SendResult refusal) : result_(refusal) {}
    Permit(BoundedQueue* queue, std::shared_ptr<BoundedQueue> keep)
        : queue_(queue), keep_(std::move(keep)), result_(SendResult::accepted) {}
    void release() noexcept {
      if (queue_ != nullptr) std::exchange(queue_, nullptr)->release_reserved();
      keep_.reset();
    }

    BoundedQueue* queue_ = nullptr;
    std::shared_ptr<BoundedQueue> keep_;
    SendResult result_ = SendResult::closed;
  };

  // A sending end. Copies count as senders; the queue closes when the last one goes. An empty
  // (default-constructed or moved-from) sender refers to no queue.
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<BoundedQueue> queue) : queue_(std::move(queue)) {
      if (queue_) queue_->add_sender();
    }
    Sender(const Sender& other) : Sender(other.queue_) {}
    Sender(Sender&& other) noexcept : queue_(std::move(other.queue_)) {}
    Sender& operator=(const Sender& other) {
      if (this != &other) *this = Sender(other);
      return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        reset();
        queue_ = std::move(other.queue_);
      }
      return *this;
    }
    ~Sender() { reset(); }

    explicit operator bool() const noexcept { return queue_ != nullptr; }

    SendResult try_send(T&& value) { return queue_->try_send(std::move(value)); }
    SendResult try_send(const T& value) { return queue_->try_send(value); }
    boost::asio::awaitable<SendResult> send(T value) { return queue_->send(std::move(value)); }
    boost::asio::awaitable<Permit> reserve() { co_return keep_alive(co_await queue_->reserve()); }

    bool is_closed() const { return queue_->is_closed(); }
    std::size_t size() const { return queue_->size(); }
    std::size_t free_slots() const { return queue_->free_slots(); }
    std::size_t capacity() const noexcept { return queue_->capacity(); }

    // Drops this sender now (the queue closes if it was the last one).
    void reset() noexcept {
      if (queue_) std::exchange(queue_, nullptr)->drop_sender();
    }

   private:
    Permit keep_alive(Permit permit) const {
      if (permit) permit.keep_ = queue_;
      return permit;
    }

    std::shared_ptr<BoundedQueue> queue_;
  };

  // The receiving end. Move-only; the queue closes when it goes, so that later sends report closed.
  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<BoundedQueue> queue) : queue_(std::move(queue)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        if (queue_) queue_->close();
        queue_ = std::move(other.queue_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
      if (queue_) queue_->close();
    }

    explicit operator bool() const noexcept { return queue_ != nullptr; }

    boost::asio::awaitable<std::vector<T>> receive_batch(std::size_t max_items) {
      return queue_->receive_batch(max_items);
    }
    std::vector<T> try_receive_batch(std::size_t max_items) { return queue_->try_receive_batch(max_items); }
    // Closes the queue from the receiving side; what is queued stays receivable.
    void close() { queue_->close(); }

    bool is_closed() const { return queue_->is_closed(); }
    bool is_finished() const { return queue_->is_finished(); }
    std::size_t size() const { return queue_->size(); }
    std::size_t capacity() const noexcept { return queue_->capacity(); }

   private:
    std::shared_ptr<BoundedQueue> queue_;
  };

 private:
  // Tags of waiters: 0 waits for room; n >= 1 waits for n items (or the end).
  static constexpr std::size_t room_tag = 0;

  struct Want {
    BoundedQueue* queue;
    std::size_t items;
  };

  static void check_batch_limit(std::size_t max_items) {
    if (max_items == 0) throw std::invalid_argument("a batch needs room for at least 1 item");
  }

  // Mutex held.
  bool has_room_locked() const noexcept { return count_ + reserved_ < capacity_; }
  bool finished_locked() const noexcept { return closed_ && count_ == 0 && reserved_ == 0; }
  bool enough_for_locked(std::size_t items) const noexcept {
    return count_ >= items || (closed_ && (count_ != 0 || reserved_ == 0));
  }

  static bool wants_met(void* context) {
    auto* want = static_cast<Want*>(context);
    return want->queue->enough_for_locked(want->items);
  }
  static bool has_room_or_closed(void* context) {
    auto* self = static_cast<BoundedQueue*>(context);
    return self->closed_ || self->has_room_locked();
  }
  static bool receiver_satisfied(void* context, std::size_t tag) {
    return tag != room_tag && static_cast<BoundedQueue*>(context)->enough_for_locked(tag);
  }
  static bool is_room_waiter(void*, std::size_t tag) { return tag == room_tag; }

  template <class U>
  SendResult push(U&& value) {
    std::lock_guard lock(waiters_.mutex());
    if (closed_) return SendResult::closed;
    if (!has_room_locked()) return SendResult::full;
    push_locked(std::forward<U>(value));
    return SendResult::accepted;
  }

  // Mutex held; there is room.
  template <class U>
  void push_locked(U&& value) {
    if (count_ == slots_.size()) grow();
    std::size_t tail = head_ + count_;
    if (tail >= slots_.size()) tail -= slots_.size();
    slots_[tail].emplace(std::forward<U>(value));
    ++count_;
    if (waiters_.has_waiters()) waiters_.wake_all_where(&receiver_satisfied, this);
  }

  void fill_reserved(T&& value) {
    std::lock_guard lock(waiters_.mutex());
    --reserved_;
    push_locked(std::move(value));
  }

  void release_reserved() noexcept {
    std::lock_guard lock(waiters_.mutex());
    --reserved_;
    if (waiters_.has_waiters()) {
      waiters_.wake_all_where(&is_room_waiter, this);
      waiters_.wake_all_where(&receiver_satisfied, this);
    }
  }

  void add_sender() {
    std::lock_guard lock(waiters_.mutex());
    ++senders_;
  }

  void drop_sender() noexcept {
    std::lock_guard lock(waiters_.mutex());
    if (--senders_ == 0) {
      closed_ = true;
      waiters_.wake_all();
    }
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
    if (taken != 0 && waiters_.has_waiters()) {
      waiters_.wake_all_where(&is_room_waiter, this);
      // Other receivers may still find what they wait for.
      if (count_ != 0) waiters_.wake_all_where(&receiver_satisfied, this);
    }
    return batch;
  }

  detail::WaitList waiters_;
  const std::size_t capacity_;
  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t reserved_ = 0;
  std::size_t senders_ = 0;
  bool closed_ = false;
};

// The two ends of a new queue.
template <class T>
struct QueueEnds {
  typename BoundedQueue<T>::Sender sender;
  typename BoundedQueue<T>::Receiver receiver;
};

// A queue reachable only through its ends: it closes when the last sender or the receiver goes.
template <class T>
QueueEnds<T> make_queue(std::size_t capacity, boost::asio::any_io_executor executor = {}) {
  auto queue = std::make_shared<BoundedQueue<T>>(std::move(executor), capacity);
  QueueEnds<T> ends{typename BoundedQueue<T>::Sender(queue), typename BoundedQueue<T>::Receiver(queue)};
  return ends;
}

}  // namespace quennet::runtime
