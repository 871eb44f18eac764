/*
 * ring() sets the flag and wakes all waiters under the waiters' mutex; wait() resumes once it is
 * set, then clears it.
 */
#include "state/doorbell.hpp"

#include <mutex>

namespace quennet::state {

void Doorbell::ring() {
  std::lock_guard lock(waiters_.mutex());
  rung_ = true;
  waiters_.wake_all();
}

bool Doorbell::is_rung(void* context) { return static_cast<Doorbell*>(context)->rung_; }

boost::asio::awaitable<void> Doorbell::wait() {
  co_await waiters_.wait(&Doorbell::is_rung, this);
  std::lock_guard lock(waiters_.mutex());
  rung_ = false;
}

}  // namespace quennet::state
