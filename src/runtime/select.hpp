#pragma once

// Waiting for the first of several things with a fixed priority: `co_await select(a, b, c)` answers
// the index of the first branch, in argument order, that is ready. A branch is anything with a
// synchronous `ready()` and an awaitable `wait_ready()` that completes once ready() holds and takes
// nothing (the pending signal, the one-shot value, a task's end, the state's signals, Deadline
// below). Because no branch takes anything while waiting, the branches that lose the race lose
// nothing: the caller takes from the winner afterwards with its synchronous try_* call. The one
// exception on purpose is the flush loops' final push, whose wait is the push itself: there losing
// the race must stop it (grpc_client/flush_shared.cpp).
//
// This is the edge's one way to race waits. Asio's `||` is not used for it: cancelled by a stop, it
// throws multiple_exceptions, which a task reports as a failure although nothing failed; and its
// losing wait may have taken something (an item, a signal) that is then lost.

#include <array>
#include <concepts>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/time_source.hpp"

namespace quennet::runtime {

template <class W>
concept Readiness = requires(W& branch) {
  { branch.ready() } -> std::convertible_to<bool>;
  { branch.wait_ready() } -> std::same_as<boost::asio::awaitable<void>>;
};

// Ready once steady time on `time` has reached `at`.
class Deadline {
 public:
  Deadline(std::shared_ptr<const TimeSource> time, SteadyTime at) : time_(std::move(time)), at_(at) {}

  bool ready() const noexcept { return time_->steady_now() >= at_; }
  boost::asio::awaitable<void> wait_ready() const { return time_->sleep_until(at_); }
  SteadyTime at() const noexcept { return at_; }

 private:
  std::shared_ptr<const TimeSource> time_;
  SteadyTime at_;
};

// A branch that takes part only while `enabled`; disabled, it is never ready.
template <Readiness W>
class OnlyIf {
 public:
  OnlyIf(bool enabled, W& branch) : enabled_(enabled), branch_(branch) {}

  bool ready() const { return enabled_ && static_cast<bool>(branch_.ready()); }
  boost::asio::awaitable<void> wait_ready() {
    if (enabled_) return branch_.wait_ready();
    return never();
  }

 private:
  static boost::asio::awaitable<void> never() {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
    co_await timer.async_wait(boost::asio::use_awaitable);
  }

  bool enabled_;
  W& branch_;
};

template <Readiness W>
OnlyIf<W> only_if(bool enabled, W& branch) {
  return OnlyIf<W>(enabled, branch);
}

namespace detail {

template <Readiness... W>
std::optional<std::size_t> first_ready(W&... branches) {
  std::optional<std::size_t> found;
  std::size_t index = 0;
  // Left to right, stopping at the first ready branch.
  (void)((static_cast<bool>(branches.ready()) ? (found = index, true) : (++index, false)) || ...);
  return found;
}

// Completes once one of `waits` has completed without an exception, after the others have been
// cancelled and have ended; rethrows the first exception when none completed without one.
// The waits run as child coroutines on a strand of the caller's executor.
boost::asio::awaitable<void> wait_any(std::vector<boost::asio::awaitable<void>> waits);

}  // namespace detail

// Answers the index of the first ready branch in argument order, waiting while none is. Branches are
// taken by reference and must live until the select completes. The waits of the branches run as
// child coroutines on a strand of the caller's executor; those that lose are cancelled and awaited.
// Cancellable through the awaiting coroutine's cancellation slot (operation_aborted); an exception
// of a branch's wait other than its cancellation is rethrown.
template <Readiness... W>
boost::asio::awaitable<std::size_t> select(W&... branches) {
  static_assert(sizeof...(W) >= 1, "select needs at least one branch");
  for (;;) {
    if (auto index = detail::first_ready(branches...)) co_return *index;
    std::vector<boost::asio::awaitable<void>> waits;
    waits.reserve(sizeof...(W));
    (waits.push_back(branches.wait_ready()), ...);
    // A wake-up says only that a branch was ready a moment ago: the priority check above decides.
    co_await detail::wait_any(std::move(waits));
  }
}

}  // namespace quennet::runtime
