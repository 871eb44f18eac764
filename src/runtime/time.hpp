#pragma once

// Sleeps and periodic ticks for coroutines. Every wait here is cancellable through the awaiting
// coroutine's cancellation slot (it then throws boost::system::system_error(operation_aborted)).

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace quennet::runtime {

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);
boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline);

// Ticks at start, start + period, start + 2 * period, ... where start is the construction time, so
// the first tick completes at once. A consumer that comes so late that a whole period went by gets
// one tick at once, and the schedule then restarts from that moment (next tick one period later)
// instead of firing the missed ticks in a burst. Used by one coroutine at a time.
class Interval {
 public:
  // Throws std::invalid_argument when period is not positive.
  Interval(boost::asio::any_io_executor executor, std::chrono::steady_clock::duration period);
  ~Interval();
  Interval(Interval&&) noexcept;
  Interval& operator=(Interval&&) noexcept;

  boost::asio::awaitable<void> tick();

  // When the next tick() completes at the earliest.
  std::chrono::steady_clock::time_point next_tick() const;
  std::chrono::steady_clock::duration period() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quennet::runtime
