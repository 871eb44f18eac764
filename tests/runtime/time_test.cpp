/*
 * Tests real-clock sleeps and the Interval ticker on an io_context that the test_support helpers
 * drive to completion. Sleep tests measure elapsed steady time. Cancellation tests run a sleep or
 * a tick under each CancelWay, cancel it once it is suspended, and check that the task ended
 * aborted and left no work behind. Interval tests check that the first tick is immediate, that
 * later ticks stay at start plus a whole number of periods, and that overdue ticks are given once
 * rather than in a burst.
 */
#include "runtime/time.hpp"

#include <chrono>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace quennet::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::CancellableTask;
using testing::CancelWay;
using testing::settle;

TEST(Sleep, LastsAtLeastTheDuration) {
  asio::io_context context;
  auto start = Clock::now();
  // Only a lower bound is checked, since a timer may fire late but never early.
  testing::run_to_end(context, sleep_for(20ms));
  EXPECT_GE(Clock::now() - start, 20ms);
  auto deadline = Clock::now() + 10ms;
  testing::run_to_end(context, sleep_until(deadline));
  EXPECT_GE(Clock::now(), deadline);
}

class SleepCancellation : public ::testing::TestWithParam<CancelWay> {};

TEST_P(SleepCancellation, EndsALongSleepAndItsTimer) {
  asio::io_context context;
  bool woke = false;
  auto sleeper = [&]() -> asio::awaitable<void> {
    co_await sleep_for(1h);
    woke = true;
  };
  // The cancel comes only after settle has let the task reach its hour-long wait, so it hits a
  // suspended sleep.
  CancellableTask task(context, GetParam(), sleeper());
  settle(context);
  ASSERT_FALSE(task.done());
  task.cancel();
  settle(context);
  EXPECT_TRUE(task.aborted());
  EXPECT_FALSE(woke);
  // A context with no work left shows that the hour-long timer went away with the cancelled sleep.
  EXPECT_TRUE(testing::runs_dry(context));
}

TEST_P(SleepCancellation, EndsAWaitForTheNextTick) {
  asio::io_context context;
  Interval interval(context.get_executor(), 1h);
  auto ticker = [&]() -> asio::awaitable<void> {
    co_await interval.tick();
    co_await interval.tick();
  };
  // Read before anything runs: the first tick is immediate, so the second tick waits for next_tick
  // + 1h.
  auto second_tick_at = interval.next_tick() + 1h;
  CancellableTask task(context, GetParam(), ticker());
  settle(context);
  ASSERT_FALSE(task.done());
  task.cancel();
  settle(context);
  EXPECT_TRUE(task.aborted());
  EXPECT_EQ(interval.next_tick(), second_tick_at);  // the schedule is untouched by the cancelled wait
}

// The name generator gives each instantiation a readable test name after its CancelWay.
INSTANTIATE_TEST_SUITE_P(Ways, SleepCancellation,
                         ::testing::Values(CancelWay::abort_handle, CancelWay::cancellation_signal),
                         [](const auto& info) { return std::string(testing::name_of(info.param)); });

TEST(Interval, RejectsAPeriodThatIsNotPositive) {
  asio::io_context context;
  EXPECT_THROW(Interval(context.get_executor(), 0s), std::invalid_argument);
  EXPECT_THROW(Interval(context.get_executor(), -1s), std::invalid_argument);
}

TEST(Interval, FirstTickIsImmediateAndTheScheduleStaysAnchoredToTheStart) {
  asio::io_context context;
  Interval interval(context.get_executor(), 1h);
  auto start = interval.next_tick();
  // A fresh interval's next tick is already due, so the first tick does not wait.
  EXPECT_LE(start, Clock::now());
  testing::run_to_end(context, interval.tick());
  EXPECT_EQ(interval.next_tick(), start + 1h);
  EXPECT_EQ(interval.period(), 1h);

  // A tick that completes close to its time keeps the schedule at start + n * period.
  Interval short_interval(context.get_executor(), 200ms);
  auto short_start = short_interval.next_tick();
  testing::run_to_end(context, short_interval.tick());
  testing::run_to_end(context, short_interval.tick());
  // The first tick is immediate and the second comes at start + 200ms, leaving the next at start +
  // 400ms. Exact equality shows the schedule steps by the period, not from when a tick completed.
  EXPECT_EQ(short_interval.next_tick(), short_start + 400ms);
}

TEST(Interval, MissedTicksAreDelayedNotBursted) {
  asio::io_context context;
  constexpr auto period = 20ms;
  Interval interval(context.get_executor(), period);
  testing::run_to_end(context, interval.tick());
  // After a 60ms sleep, the slots at start + 20ms, + 40ms and + 60ms have all passed.
  testing::run_to_end(context, sleep_for(3 * period));  // the consumer misses two ticks

  auto before_late_tick = Clock::now();
  testing::run_to_end(context, interval.tick());  // the overdue tick comes at once...
  auto next = interval.next_tick();
  // At least a full period after the late tick: the skipped slots are dropped instead of being
  // fired back to back.
  EXPECT_GE(next, before_late_tick + period);  // ...and the missed ones are not owed
  testing::run_to_end(context, interval.tick());
  EXPECT_GE(Clock::now(), next);
  // After the late tick, the schedule keeps stepping by one period from the new anchor.
  EXPECT_GE(interval.next_tick(), next + period);
}

}  // namespace
}  // namespace quennet::runtime
