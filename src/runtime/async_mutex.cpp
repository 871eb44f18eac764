#include "runtime/async_mutex.hpp"

#include <mutex>

namespace quennet::runtime {

AsyncMutex::Guard::Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() { unlock(); }

void AsyncMutex::Guard::unlock() noexcept {
  if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->release();
}

bool AsyncMutex::take_if_free(void* context) {
  auto* self = static_cast<AsyncMutex*>(context);
  if (self->locked_) return false;
  self->locked_ = true;
  return true;
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto guard = try_lock()) co_return std::move(*guard);
  // Woken means handed the lock by release(); the ready check takes it if it came free meanwhile.
  co_await waiters_.wait(&take_if_free, this);
  co_return Guard(*this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(waiters_.mutex());
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(*this);
}

void AsyncMutex::release() noexcept {
  std::lock_guard lock(waiters_.mutex());
  // The lock stays taken when a waiter inherits it.
  if (!waiters_.wake_one()) locked_ = false;
}

}  // namespace quennet::runtime
