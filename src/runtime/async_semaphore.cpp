#include "runtime/async_semaphore.hpp"

#include <mutex>

namespace quennet::runtime {

bool AsyncSemaphore::take_if_available(void* context) {
  auto* self = static_cast<AsyncSemaphore*>(context);
  if (self->available_ == 0) return false;
  --self->available_;
  return true;
}

boost::asio::awaitable<void> AsyncSemaphore::acquire() {
  if (try_acquire()) co_return;
  // Woken means handed a place by release(); the ready check takes one that came free meanwhile.
  co_await waiters_.wait(&take_if_available, this);
}

bool AsyncSemaphore::try_acquire() {
  std::lock_guard lock(waiters_.mutex());
  return take_if_available(this);
}

void AsyncSemaphore::release() noexcept {
  std::lock_guard lock(waiters_.mutex());
  // The place stays taken when a waiter inherits it.
  if (!waiters_.wake_one()) ++available_;
}

std::uint64_t AsyncSemaphore::in_use() const {
  std::lock_guard lock(waiters_.mutex());
  return places_ - available_;
}

}  // namespace quennet::runtime
