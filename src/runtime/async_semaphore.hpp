#pragma once

// A counting semaphore for coroutines: waiting for a place suspends the coroutine instead of
// blocking its thread. The async mutex is one with a single place.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "runtime/wait_list.hpp"

namespace quennet::runtime {

// Waiters are served oldest first: a place given back goes straight to the oldest waiter, so a
// stream of try_acquire/acquire calls cannot starve anyone. A waiter cancelled through its
// coroutine's cancellation slot (operation_aborted) never takes a place and passes no wake-up by.
// Must be destroyed with no place taken, before the contexts its waiters run on.
class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::uint64_t places) : places_(places), available_(places) {}

  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Completes once a place is taken, however long that takes.
  boost::asio::awaitable<void> acquire();
  bool try_acquire();
  // Any thread; once per place taken.
  void release() noexcept;

  std::uint64_t in_use() const;

 private:
  static bool take_if_available(void* context);

  detail::WaitList waiters_;
  const std::uint64_t places_;
  std::uint64_t available_;  // guarded by waiters_.mutex()
};

}  // namespace quennet::runtime
