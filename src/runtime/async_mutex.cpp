/*
 * Builds the coroutine mutex on a one-place semaphore. lock and try_lock take the place and wrap
 * it in a Guard, and the Guard gives it back once, on unlock, on destruction or when it is
 * overwritten.
 */
#include "runtime/async_mutex.hpp"

#include <utility>

namespace quennet::runtime {

AsyncMutex::Guard::Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // Any lock this guard already holds is released before it takes over the other's.
    unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() { unlock(); }

void AsyncMutex::Guard::unlock() noexcept {
  // mutex_ is cleared before the release, so a later unlock or the destructor does nothing.
  if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->place_.release();
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await place_.acquire();
  co_return Guard(*this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  if (!place_.try_acquire()) return std::nullopt;
  return Guard(*this);
}

}  // namespace quennet::runtime
