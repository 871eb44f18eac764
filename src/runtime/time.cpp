/*
 * Implements coroutine sleeps on Asio steady timers bound to the awaiting coroutine's executor,
 * and Interval, whose Impl keeps a timer, the period and the next scheduled tick behind one
 * pointer. tick() arms the timer for the stored next tick, waits, then moves that tick one period
 * on, or restarts from now when the consumer fell a whole period behind.
 */
#include "runtime/time.hpp"

#include <stdexcept>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quennet::runtime {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

asio::awaitable<void> sleep_until(Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_for(Clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

struct Interval::Impl {
  Impl(asio::any_io_executor executor, Clock::duration period)
      : timer(std::move(executor)), period(period), next(Clock::now()) {}

  asio::steady_timer timer;
  Clock::duration period;
  Clock::time_point next;
};

Interval::Interval(asio::any_io_executor executor, Clock::duration period) {
  if (period <= Clock::duration::zero()) throw std::invalid_argument("an interval needs a positive period");
  impl_ = std::make_unique<Impl>(std::move(executor), period);
}

Interval::~Interval() = default;
Interval::Interval(Interval&&) noexcept = default;
Interval& Interval::operator=(Interval&&) noexcept = default;

asio::awaitable<void> Interval::tick() {
  Impl& impl = *impl_;
  // An absolute expiry, so the time the consumer spends between ticks does not push the schedule
  // back.
  impl.timer.expires_at(impl.next);
  co_await impl.timer.async_wait(asio::use_awaitable);
  // Example with a 100 ms period and next at 1000: waking at 1050 gives next 1100; waking at 1250
  // is 250 late, at least one period, so next becomes 1350.
  Clock::time_point now = Clock::now();
  // A consumer late by less than a period keeps the schedule; a later one would otherwise see every
  // missed tick fire back to back.
  if (now - impl.next >= impl.period)
    impl.next = now + impl.period;
  else
    impl.next += impl.period;
}

Clock::time_point Interval::next_tick() const { return impl_->next; }

Clock::duration Interval::period() const { return impl_->period; }

}  // namespace quennet::runtime
