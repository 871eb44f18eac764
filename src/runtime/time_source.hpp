#pragma once

// One source of time for everything whose behaviour depends on it: steady time for lifetimes,
// deadlines and periods, wall time for what travels in files and messages as Unix milliseconds,
// and sleeping. Production uses the process's clocks; tests use ManualTimeSource and move time
// themselves instead of sleeping.

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace quennet::runtime {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class TimeSource {
 public:
  virtual ~TimeSource() = default;

  virtual SteadyTime steady_now() const noexcept = 0;
  virtual WallTime wall_now() const noexcept = 0;

  // Completes once steady_now() has reached `deadline`; a deadline already reached still passes
  // through the awaiting coroutine's executor once, so a loop of sleeps never starves it.
  // Cancellable through the awaiting coroutine's cancellation slot: it then throws
  // boost::system::system_error(operation_aborted).
  virtual boost::asio::awaitable<void> sleep_until(SteadyTime deadline) const = 0;

  boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) const;
};

// std::chrono::steady_clock, std::chrono::system_clock and Asio timers; shared by the process.
std::shared_ptr<const TimeSource> system_time_source();

// Time that moves only when a test says so. Thread-safe. Sleepers whose deadline is reached by
// advance() are resumed on their own executors.
class ManualTimeSource final : public TimeSource {
 public:
  ManualTimeSource();
  ManualTimeSource(SteadyTime steady_start, WallTime wall_start);
  ~ManualTimeSource() override;

  SteadyTime steady_now() const noexcept override;
  WallTime wall_now() const noexcept override;
  boost::asio::awaitable<void> sleep_until(SteadyTime deadline) const override;

  // Moves steady and wall time forward together and wakes the sleepers that are due.
  void advance(std::chrono::steady_clock::duration step);
  // Sets wall time alone (steady time never goes backwards).
  void set_wall(WallTime time);
  // From now on a sleep whose deadline is at most `limit` ahead moves time to that deadline itself
  // (as advance() would) instead of waiting for the test; zero, as at construction, turns this off.
  // For fixtures whose subject retries after short pauses while the test moves time only across
  // the longer periods it is about.
  void pass_short_sleeps(std::chrono::steady_clock::duration limit);

  // How many sleeps are pending now.
  std::size_t sleeper_count() const;
  // Blocks the calling (test) thread until at least `count` sleeps are pending or `real_timeout`
  // of real time has passed; true when they are. Lets a test advance time only once the task under
  // test has gone to sleep.
  bool wait_for_sleepers(std::size_t count, std::chrono::milliseconds real_timeout) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quennet::runtime
