#pragma once

// A doorbell for one consumer coroutine: producers on any thread ring it, the consumer waits for a
// ring. A ring while nobody waits is remembered (once), so a ring can never fall between the
// consumer's last look at its data and its wait. Waiting takes nothing but the ring itself, so the
// wait may lose a race against another wait (a timer) without losing anything.

#include <boost/asio/awaitable.hpp>

#include "runtime/wait_list.hpp"

namespace quennet::state {

class Doorbell {
 public:
  Doorbell() = default;
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;

  // Any thread; takes a short lock, so callers ring only when the consumer has asked for it.
  void ring();

  // Completes once the bell has rung since the last completed wait. Cancellable through the
  // awaiting coroutine's cancellation slot (operation_aborted); a cancelled wait leaves a ring
  // that came meanwhile for the next one.
  boost::asio::awaitable<void> wait();

 private:
  static bool is_rung(void* context);

  runtime::detail::WaitList waiters_;
  bool rung_ = false;
};

}  // namespace quennet::state
