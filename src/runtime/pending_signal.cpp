/*
 * Implements PendingSignal over a shared Core: notify() sets the pending flag and wakes all
 * waiters under the wait list's mutex; wait() clears the flag when it finds it set, while
 * wait_ready() only reads it.
 */
#include "runtime/pending_signal.hpp"

#include <mutex>
#include <utility>

namespace quennet::runtime {

bool PendingSignal::is_pending(void* context) { return static_cast<Core*>(context)->pending; }

void PendingSignal::notify() {
  std::lock_guard lock(core_->waiters.mutex());
  core_->pending = true;
  // Waiters that only watch take nothing, so a wake-up spent on one alone could leave a taker asleep.
  core_->waiters.wake_all();
}

bool PendingSignal::ready() const {
  std::lock_guard lock(core_->waiters.mutex());
  return core_->pending;
}

bool PendingSignal::try_take() {
  std::lock_guard lock(core_->waiters.mutex());
  return std::exchange(core_->pending, false);
}

boost::asio::awaitable<void> PendingSignal::wait() {
  // The local copy keeps Core alive across the suspension below even if this PendingSignal is
  // destroyed meanwhile.
  auto core = core_;
  for (;;) {
    {
      std::lock_guard lock(core->waiters.mutex());
      if (std::exchange(core->pending, false)) co_return;
    }
    // Being woken does not mean the signal is still there, since another waiter may have taken it
    // first; the loop checks again under the lock.
    co_await core->waiters.wait(&is_pending, core.get());
  }
}

boost::asio::awaitable<void> PendingSignal::wait_ready() {
  auto core = core_;
  for (;;) {
    {
      std::lock_guard lock(core->waiters.mutex());
      if (core->pending) co_return;
    }
    co_await core->waiters.wait(&is_pending, core.get());
  }
}

}  // namespace quennet::runtime
