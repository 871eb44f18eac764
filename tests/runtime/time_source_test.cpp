/*
 * Tests a hand-driven clock that coroutines sleep on. Each test runs its sleepers on an io_context
 * thread and waits on the test thread until wait_for_sleepers reports the expected number
 * registered. It then moves time with advance and checks which sleepers woke. Wake-ups land on
 * another thread, so results are polled with eventually, or made certain with drain, which queues
 * a marker behind everything already posted. The cases cover deadline order, cancellation that
 * removes the sleeper, wall time moved apart from steady time, lost wake-ups on a four-thread
 * context, and short sleeps that move time themselves once pass_short_sleeps allows it.
 */
#include "runtime/time_source.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "eventually.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quennet::runtime::ManualTimeSource;

namespace {

// Runs one io_context on its own thread. The work guard keeps run() from returning while nothing
// is queued. Member order matters: the context and the guard exist before the thread starts
// running the context.
struct Loop {
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
  std::thread thread{[this] { context.run(); }};
  ~Loop() {
    // Releasing the guard and calling stop makes run() return even while detached sleepers are
    // still suspended, so the join cannot hang.
    work.reset();
    context.stop();
    thread.join();
  }
};

// Returns once every handler queued on the loop before the call has run.
void drain(Loop& loop) {
  std::promise<void> reached;
  // Waiting on the future keeps the promise, which the handler captures by reference, alive until
  // the handler has set it.
  asio::post(loop.context, [&] { reached.set_value(); });
  reached.get_future().wait();
}

TEST(ManualTimeSource, SleepersWakeOnlyWhenTimeReachesTheirDeadline) {
  Loop loop;
  ManualTimeSource time;
  std::atomic<int> woken{0};
  // Two sleepers measured from the same start, with deadlines at 5s and 10s.
  for (auto delay : {5s, 10s}) {
    asio::co_spawn(
        loop.context,
        [&time, &woken, delay]() -> asio::awaitable<void> {
          co_await time.sleep_for(delay);
          ++woken;
        },
        asio::detached);
  }
  // Both must be registered before time moves, so that both deadlines count from the untouched
  // starting time.
  ASSERT_TRUE(time.wait_for_sleepers(2, 5s));
  // At 4s neither deadline (5s, 10s) is due, so both stay registered.
  time.advance(4s);
  EXPECT_EQ(time.sleeper_count(), 2u);
  // Runs anything the advance might have queued before the check that nobody woke.
  drain(loop);
  EXPECT_EQ(woken.load(), 0);
  // Time is now exactly 5s: the first deadline is reached and the 10s one is not.
  time.advance(1s);
  // The 10s sleeper keeps the count from reaching 0, so this passes through the second condition
  // once the due sleeper has left.
  ASSERT_TRUE(time.wait_for_sleepers(0, 5s) || time.sleeper_count() == 1);
  ASSERT_TRUE(quennet::testing::eventually([&] { return woken.load() >= 1; }));
  EXPECT_EQ(woken.load(), 1);
  EXPECT_EQ(time.sleeper_count(), 1u);
  // One hour passes the remaining 10s deadline at once.
  time.advance(1h);
  ASSERT_TRUE(quennet::testing::eventually([&] { return woken.load() >= 2; }));
  EXPECT_EQ(woken.load(), 2);
}

TEST(ManualTimeSource, CancelledSleepThrowsAndLeavesNoSleeper) {
  Loop loop;
  ManualTimeSource time;
  asio::cancellation_signal signal;
  std::atomic<int> outcome{0};  // 1 woke, 2 aborted
  asio::co_spawn(
      loop.context,
      [&]() -> asio::awaitable<void> {
        try {
          co_await time.sleep_for(1min);
          outcome = 1;
        } catch (const boost::system::system_error& error) {
          // Any other error code maps to 3, so a wrong error is told apart from waking (1) and
          // from never finishing (0).
          outcome = error.code() == asio::error::operation_aborted ? 2 : 3;
        }
      },
      asio::bind_cancellation_slot(signal.slot(), asio::detached));
  ASSERT_TRUE(time.wait_for_sleepers(1, 5s));
  // Emitting from the loop's thread keeps the signal on the same thread as the coroutine it
  // cancels, since a cancellation_signal is not thread-safe.
  asio::post(loop.context, [&] { signal.emit(asio::cancellation_type::terminal); });
  ASSERT_TRUE(quennet::testing::eventually([&] { return outcome.load() != 0; }));
  EXPECT_EQ(outcome.load(), 2);
  // The cancelled sleep must also unregister, so a later advance finds nothing to wake.
  EXPECT_EQ(time.sleeper_count(), 0u);
}

TEST(ManualTimeSource, WallTimeMovesWithAdvanceAndAloneWithSetWall) {
  ManualTimeSource time;
  auto wall = time.wall_now();
  auto steady = time.steady_now();
  time.advance(3s);
  EXPECT_EQ(time.wall_now() - wall, 3s);
  EXPECT_EQ(time.steady_now() - steady, 3s);
  // set_wall rewinds wall time alone; steady time keeps the 3s it gained.
  time.set_wall(wall);
  EXPECT_EQ(time.wall_now(), wall);
  EXPECT_EQ(time.steady_now() - steady, 3s);
}

}  // namespace

namespace {

// On a multi-threaded context a wake-up may come while the sleeper is still between registering
// and waiting; none may be missed.
TEST(ManualTimeSource, NoSleeperIsMissedOnAMultiThreadedContext) {
  // With four threads running the context, the coroutine may resume on a different thread after
  // each sleep. The test thread's advance can race with the sleeper's registration.
  asio::io_context context;
  auto work = asio::make_work_guard(context);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { context.run(); });
  ManualTimeSource time;
  std::atomic<int> woken{0};
  // Two hundred rounds give that race many chances to show.
  constexpr int rounds = 200;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < rounds; ++i) {
          co_await time.sleep_for(1s);
          ++woken;
        }
      },
      asio::detached);
  for (int i = 0; i < rounds; ++i) {
    // Each round waits for the one sleeper to register, then advances exactly its 1s duration, so
    // each advance must wake it.
    ASSERT_TRUE(time.wait_for_sleepers(1, 5s)) << "round " << i;
    time.advance(1s);
    ASSERT_TRUE(quennet::testing::eventually([&] { return woken.load() > i; }));
    // Exactly i + 1 shows one wake per advance, with none missed and none doubled.
    ASSERT_EQ(woken.load(), i + 1);
  }
  // Once the coroutine has finished its last round nothing is left, so releasing the guard lets
  // run() return in every thread.
  work.reset();
  for (auto& thread : threads) thread.join();
}

}  // namespace

namespace {

// A short sleep moves time by its own length and lets out what falls due on the way; a longer one
// still waits for the test.
TEST(ManualTimeSource, ShortSleepsPassOnTheirOwnOnceAllowed) {
  Loop loop;
  ManualTimeSource time;
  const auto steady = time.steady_now();
  const auto wall = time.wall_now();
  std::atomic<int> long_woken{0};
  asio::co_spawn(
      loop.context,
      [&]() -> asio::awaitable<void> {
        // Registered before short sleeps are allowed, so this 10ms sleeper waits for time to be
        // moved for it.
        co_await time.sleep_for(10ms);
        ++long_woken;
      },
      asio::detached);
  ASSERT_TRUE(time.wait_for_sleepers(1, 5s));

  // From here, sleeps within the 16ms bound move time on their own; the 17ms sleep further down is
  // over it.
  time.pass_short_sleeps(16ms);
  std::atomic<bool> short_done{false};
  asio::co_spawn(
      loop.context,
      [&]() -> asio::awaitable<void> {
        // The 4ms and 8ms sleeps move time to 4ms and then 12ms. The 10ms sleeper falls due during
        // the second step and is let out.
        for (auto pause : {4ms, 8ms}) co_await time.sleep_for(pause);
        short_done = true;
      },
      asio::detached);
  ASSERT_TRUE(quennet::testing::eventually([&] { return short_done.load() && long_woken.load() == 1; }));
  EXPECT_TRUE(short_done.load());
  EXPECT_EQ(long_woken.load(), 1) << "the sleeper due on the way is let out";
  // 4ms + 8ms = 12ms, and wall time moves by the same amount as steady time.
  EXPECT_EQ(time.steady_now() - steady, 12ms);
  EXPECT_EQ(time.wall_now() - wall, 12ms);

  std::atomic<bool> long_done{false};
  asio::co_spawn(
      loop.context,
      [&]() -> asio::awaitable<void> {
        // 17ms exceeds the 16ms bound, so this sleep registers and waits like any other.
        co_await time.sleep_for(17ms);
        long_done = true;
      },
      asio::detached);
  ASSERT_TRUE(time.wait_for_sleepers(1, 5s));
  // Lets the loop run whatever the sleep might have done by itself before the check that it did
  // not finish.
  drain(loop);
  EXPECT_FALSE(long_done.load());
  EXPECT_EQ(time.sleeper_count(), 1u);
  time.advance(17ms);
  ASSERT_TRUE(quennet::testing::eventually([&] { return long_done.load(); }));
  EXPECT_TRUE(long_done.load());
}

}  // namespace
