#pragma once

// Building block of the runtime's waitable structures (bounded queue, async mutex): a list of
// suspended coroutines guarded by one mutex that the owning structure also uses for its own data,
// so that "check the data, else register as a waiter" and "change the data, then wake a waiter"
// can never miss each other.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace quennet::runtime::detail {

class WaitList {
 public:
  // Evaluated with mutex() held when a waiter registers; true completes the wait at once. It may
  // also take something on the waiter's behalf (the async mutex takes the lock this way).
  using ReadyCheck = bool (*)(void* context);
  // Chooses, with mutex() held, which waiters a wake_all_where() resumes, by the tag they registered with.
  using TagMatch = bool (*)(void* context, std::size_t tag);

  // `fallback` serves handlers that have no executor of their own; coroutine waits never use it.
  explicit WaitList(boost::asio::any_io_executor fallback = {});
  // Pending waiters are dropped without being resumed; their coroutines are destroyed through their
  // executors. Destroy waitable structures before the contexts their waiters run on.
  ~WaitList();

  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  std::mutex& mutex() const noexcept { return state_->mutex; }

  // The members below require mutex() to be held.
  bool has_waiters() const noexcept { return !state_->waiters.empty(); }
  std::size_t waiter_count() const noexcept { return state_->waiters.size(); }
  // Resumes the oldest waiter with "woken"; false when nobody waits.
  bool wake_one();
  void wake_all();
  // Resumes, oldest first, every waiter whose tag `match` accepts.
  void wake_all_where(TagMatch match, void* context);

  // Suspends until woken (or `ready` holds at registration). Returns true. Throws
  // boost::system::system_error(operation_aborted) when cancelled through the coroutine's
  // cancellation slot; a cancelled waiter leaves the list at once, so no wake-up is spent on it.
  // `tag` is the waiter's for wake_all_where().
  boost::asio::awaitable<bool> wait(ReadyCheck ready, void* context, std::size_t tag = 0);

  struct Waiter;
  struct State {
    std::mutex mutex;
    std::list<std::shared_ptr<Waiter>> waiters;
    boost::asio::any_io_executor fallback;
  };

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quennet::runtime::detail
