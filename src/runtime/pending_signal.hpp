#pragma once

// A pending signal between tasks: notify() leaves a signal (one at most, later ones merge into it)
// that one waiter takes. A branch of runtime::select through ready() and wait_ready(), which watch
// without taking.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "runtime/wait_list.hpp"

namespace quennet::runtime {

// Thread-safe. Waits are cancellable through the awaiting coroutine's cancellation slot
// (operation_aborted); a cancelled wait takes nothing, so a signal that came meanwhile stays for the
// next one. Waiting coroutines share the signal's state, so it may go while they wait.
class PendingSignal {
 public:
  PendingSignal() : core_(std::make_shared<Core>()) {}

  PendingSignal(const PendingSignal&) = delete;
  PendingSignal& operator=(const PendingSignal&) = delete;

  // Any thread; takes a short lock.
  void notify();
  // Completes once a signal is there and takes it.
  boost::asio::awaitable<void> wait();
  // Takes a pending signal without waiting; false when there was none.
  bool try_take();
  // Whether a signal is pending; wait_ready() completes once one is, without taking it.
  bool ready() const;
  boost::asio::awaitable<void> wait_ready();

 private:
  struct Core {
    detail::WaitList waiters;
    bool pending = false;  // guarded by waiters.mutex()
  };
  static bool is_pending(void* context);

  std::shared_ptr<Core> core_;
};

}  // namespace quennet::runtime
