#pragma once

// A mutex for coroutines: waiting for it suspends the coroutine instead of blocking its thread.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "runtime/wait_list.hpp"

namespace quennet::runtime {

// Waiters are served oldest first: an unlock hands the lock straight to the oldest waiter, so a
// stream of try_lock/lock calls cannot starve anyone. A waiter cancelled through its coroutine's
// cancellation slot (operation_aborted) never takes the lock and passes no wake-up by.
// The mutex must be destroyed unlocked, before the contexts its waiters run on.
class AsyncMutex {
 public:
  // Owns the lock until destroyed or unlock()ed; may be moved to and released on any thread.
  class Guard {
   public:
    Guard() noexcept = default;
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard();

    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    bool owns_lock() const noexcept { return mutex_ != nullptr; }
    void unlock() noexcept;

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex& mutex) noexcept : mutex_(&mutex) {}

    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;

  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  static bool take_if_free(void* context);
  void release() noexcept;

  detail::WaitList waiters_;
  bool locked_ = false;  // guarded by waiters_.mutex()
};

}  // namespace quennet::runtime
