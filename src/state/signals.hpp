#pragma once

// Signals between tasks that live in the shared state: the mark of a changed store with its request
// for a write, a watched value with a version, and the bounded broadcast of applied updates with lag
// detection. All are thread-safe; waits are
// cancellable through the awaiting coroutine's cancellation slot. Receivers share the signal's core,
// so they may outlive the sending side. Each offers ready() and a wait_ready() that takes nothing
// (the store change: request_ready() and wait_request()), so that it can be a branch of
// runtime::select; the waits that also take (changed, receive) must not be raced.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "proto/messages.hpp"
#include "runtime/pending_signal.hpp"
#include "runtime/wait_list.hpp"

namespace quennet::state {

// The signal that the served state changed since the local snapshot was written: a mark that the
// snapshot writer takes at its next tick, and a request that wakes it for a write at once. A writer
// that takes the mark and then does not write puts it back with mark().
class StoreChange {
 public:
  // Written at the writer's next tick.
  void mark() noexcept { changed_.store(true); }
  // Written at once: for changes a restart should not miss (a completed snapshot, a relay status).
  void mark_and_request() {
    mark();
    request_.notify();
  }
  // Asks for a write at once, even when nothing is marked.
  void request() { request_.notify(); }

  bool marked() const noexcept { return changed_.load(); }
  // Takes the mark; false when none was there.
  bool take() noexcept { return changed_.exchange(false); }
  // Drops the mark, for when what changed is gone (a team switch).
  void clear() noexcept { changed_.store(false); }
  // Takes a pending request without waiting; false when there was none.
  bool take_request() { return request_.try_take(); }
  // Completes once a request is pending, without taking it, so it can lose a race against another
  // wait without losing the request (take it afterwards with take_request()).
  bool request_ready() const { return request_.ready(); }
  boost::asio::awaitable<void> wait_request() { return request_.wait_ready(); }

 private:
  std::atomic<bool> changed_{false};
  runtime::PendingSignal request_;
};

// A value that tasks watch: every change raises its version and wakes every waiting receiver.
template <class T>
class WatchValue {
  struct Core {
    explicit Core(T initial) : value(std::move(initial)) {}
    runtime::detail::WaitList waiters;
    T value;                    // guarded by waiters.mutex()
    std::uint64_t version = 0;  // guarded by waiters.mutex()
  };

 public:
  explicit WatchValue(T initial) : core_(std::make_shared<Core>(std::move(initial))) {}

  T borrow() const {
    std::lock_guard lock(core_->waiters.mutex());
    return core_->value;
  }
  std::uint64_t version() const {
    std::lock_guard lock(core_->waiters.mutex());
    return core_->version;
  }
  void send(T value) {
    send_modify([&value](T& current) { current = std::move(value); });
  }
  // `change` runs under the value's lock; keep it to a store.
  template <class F>
  void send_modify(F&& change) {
    std::lock_guard lock(core_->waiters.mutex());
    change(core_->value);
    ++core_->version;
    core_->waiters.wake_all();
  }

  class Receiver {
   public:
    bool has_changed() const {
      std::lock_guard lock(core_->waiters.mutex());
      return core_->version != seen_;
    }
    bool ready() const { return has_changed(); }
    // Completes once the version differs from the last one seen; marks nothing seen.
    boost::asio::awaitable<void> wait_ready() {
      for (;;) {
        {
          std::lock_guard lock(core_->waiters.mutex());
          if (core_->version != seen_) co_return;
        }
        co_await core_->waiters.wait(&Receiver::differs, this);
      }
    }
    // The current value, which counts as seen.
    T borrow_and_update() {
      std::lock_guard lock(core_->waiters.mutex());
      seen_ = core_->version;
      return core_->value;
    }
    // Waits until the version differs from the last one seen, and marks it seen.
    boost::asio::awaitable<void> changed() {
      for (;;) {
        {
          std::lock_guard lock(core_->waiters.mutex());
          if (core_->version != seen_) {
            seen_ = core_->version;
            co_return;
          }
        }
        co_await core_->waiters.wait(&Receiver::differs, this);
      }
    }

   private:
    friend class WatchValue;
    Receiver(std::shared_ptr<Core> core, std::uint64_t seen) : core_(std::move(core)), seen_(seen) {}
    static bool differs(void* context) {
      auto* self = static_cast<Receiver*>(context);
      return self->core_->version != self->seen_;
    }

    std::shared_ptr<Core> core_;
    std::uint64_t seen_;
  };

  // A receiver that has seen the current version.
  Receiver subscribe() const {
    std::lock_guard lock(core_->waiters.mutex());
    return Receiver(core_, core_->version);
  }

 private:
  std::shared_ptr<Core> core_;
};

// A broadcast of applied updates with room for `capacity` of them and `byte_budget` bytes (each update
// weighed by its encoded size, once, as it is published). A publish never waits. An update is held
// while some receiver has not taken it; when the held updates exceed either bound the oldest go, and
// a receiver that had not taken them loses them and is told how many.
class UpdateBroadcast {
 public:
  using Update = std::shared_ptr<const corvel::FeatureUpdate>;

  // `capacity` at least 1, rounded up to a power of two. Reserves every slot now; throws
  // std::bad_alloc or std::length_error when they cannot be reserved. The newest update is kept
  // even when it alone weighs more than `byte_budget`.
  UpdateBroadcast(std::uint64_t capacity, std::uint64_t byte_budget);

  std::uint64_t capacity() const noexcept { return capacity_; }
  std::uint64_t byte_budget() const noexcept { return byte_budget_; }
  std::size_t receiver_count() const;
  // The weight of the updates still owed to some receiver.
  std::uint64_t held_bytes() const;

  // Hands the update to every current receiver; returns how many there were. Without receivers the
  // update is dropped.
  std::size_t publish(Update update);

  struct Received {
    Update update;             // null when the receiver lagged
    std::uint64_t missed = 0;  // updates lost to lag; the receiver goes on with the oldest kept
  };

  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept;
    Receiver& operator=(Receiver&& other) noexcept;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver();

    // The next update or lag report; none when nothing new is there.
    std::optional<Received> try_receive();
    // Waits for the next update or lag report.
    boost::asio::awaitable<Received> receive();
    // Whether try_receive() has something; wait_ready() completes once it has, and takes nothing.
    bool ready() const;
    boost::asio::awaitable<void> wait_ready();
    // Lets go of what the receiver has not taken and of everything published later, as dropping it
    // would, while tasks may still wait on it: it is never ready again.
    void leave();

   private:
    friend class UpdateBroadcast;
    struct Core;
    Receiver(std::shared_ptr<Core> core, std::uint64_t next) : core_(std::move(core)), next_(next) {}
    std::optional<Received> take_locked();
    void leave_locked();
    bool news_locked() const;
    static bool has_news(void* context);

    std::shared_ptr<Core> core_;
    std::uint64_t next_;
    bool left_ = false;
  };

  // Receives the updates published from now on.
  Receiver subscribe();

 private:
  std::uint64_t capacity_;
  std::uint64_t byte_budget_;
  std::shared_ptr<Receiver::Core> core_;
};

// The relay broadcast's capacity: 2 x `max_capacity` (saturating), at least 8192, rounded up to a
// power of two; none when that sum reaches 2^63, whose power of two would not be representable.
std::optional<std::uint64_t> relay_broadcast_capacity(std::uint64_t max_capacity);

// The relay broadcast's byte budget. When the backend sends a team again, the relay publishes all
// of it at once, and every child's backlog is the whole team until its connection has taken it: a
// team that fills the default cache, 10,000 flags of about 3 KB (30 MB), must pass without lagging
// a child that reads. So 32 MiB, or 3 KiB for each flag `max_capacity` lets the cache hold when
// that is more. A child that falls further behind is asked to resynchronise, and what it held goes.
std::uint64_t relay_broadcast_byte_budget(std::uint64_t max_capacity);

}  // namespace quennet::state
