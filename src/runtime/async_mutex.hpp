#pragma once

// A mutex for coroutines: waiting for it suspends the coroutine instead of blocking its thread.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "runtime/async_semaphore.hpp"

namespace quennet::runtime {

// A semaphore of one place with a guard: served oldest first, and a cancelled waiter never takes the
// lock (see AsyncSemaphore). The mutex must be destroyed unlocked, before the contexts its waiters
// run on.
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

  AsyncMutex() : place_(1) {}

  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  AsyncSemaphore place_;
};

}  // namespace quennet::runtime
