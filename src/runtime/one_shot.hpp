#pragma once

// A value produced once and awaited by any number of coroutines: set() on any thread, the first
// value stays and later ones are dropped. A branch of runtime::select through ready() and
// wait_ready(), which take nothing, so a wait raced against a deadline loses nothing.

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/wait_list.hpp"

namespace quennet::runtime {

// Thread-safe. Waits are cancellable through the awaiting coroutine's cancellation slot
// (operation_aborted). Must outlive its waits: hold it by shared_ptr where producer and waiters
// part ways.
template <class T>
class OneShot {
 public:
  OneShot() = default;
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  // True when this value is the one kept.
  bool set(T value) {
    std::lock_guard lock(waiters_.mutex());
    if (value_) return false;
    value_.emplace(std::move(value));
    waiters_.wake_all();
    return true;
  }

  bool ready() const {
    std::lock_guard lock(waiters_.mutex());
    return value_.has_value();
  }

  boost::asio::awaitable<void> wait_ready() { co_await waiters_.wait(&is_set, this); }

  // How many coroutines wait for the value now.
  std::size_t waiting() const {
    std::lock_guard lock(waiters_.mutex());
    return waiters_.waiter_count();
  }

  // A copy of the value; none before set().
  std::optional<T> value() const {
    std::lock_guard lock(waiters_.mutex());
    return value_;
  }

 private:
  static bool is_set(void* context) { return static_cast<OneShot*>(context)->value_.has_value(); }

  detail::WaitList waiters_;
  std::optional<T> value_;  // guarded by waiters_.mutex()
};

}  // namespace quennet::runtime
