/*
 * Tests the asynchronous mutex: try_lock and the ownership moves of its Guard, exclusion among
 * coroutines on a multi-thread runtime, and cancellation of waiters. Waiters are started with
 * co_spawn, and settle runs the io_context until idle between steps, so each test checks who holds
 * the lock at a fixed point. A Guard gives up the lock on destruction, on unlock or when assigned
 * over. The tests check that the lock passes to waiters in order and is never lost or given to two
 * owners.
 */
#include "runtime/async_mutex.hpp"

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "test_support.hpp"

namespace quennet::runtime {
namespace {

namespace asio = boost::asio;
using Guard = AsyncMutex::Guard;
using testing::CancellableTask;
using testing::CancelWay;
using testing::Outcome;
using testing::record_into;
using testing::settle;

TEST(AsyncMutex, TryLockFailsWhileHeldAndGuardsReleaseExactlyOnce) {
  AsyncMutex mutex;
  AsyncMutex other;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(mutex.try_lock().has_value());

  Guard moved = std::move(*first);
  // The optional still holds a Guard, but after the move it owns nothing.
  EXPECT_FALSE(first->owns_lock());
  first.reset();  // a moved-from guard releases nothing
  EXPECT_FALSE(mutex.try_lock().has_value());

  Guard empty;
  empty = std::move(moved);  // the lock moves on, still held
  EXPECT_FALSE(mutex.try_lock().has_value());
  // unlock ends the only ownership, so the lock is free again after this.
  empty.unlock();
  EXPECT_FALSE(empty.owns_lock());

  auto again = mutex.try_lock();
  ASSERT_TRUE(again.has_value());
  auto other_guard = other.try_lock();
  *again = std::move(*other_guard);  // assigning over a guard releases the lock it held
  // The mutex is free because `again` was assigned over, while `other` stays held through the
  // guard moved into `again`.
  EXPECT_TRUE(mutex.try_lock().has_value());
  EXPECT_FALSE(other.try_lock().has_value());
}

TEST(AsyncMutex, ExcludesAcrossThreads) {
  constexpr int tasks = 8;
  constexpr int rounds = 500;
  MainRuntime runtime(4, 1);
  AsyncMutex mutex;
  // `inside` flags two tasks in the critical section at once, and `overlaps` counts each time that
  // happened.
  std::atomic<bool> inside{false};
  std::atomic<int> overlaps{0};
  int counter = 0;  // deliberately unsynchronised but for the mutex
  std::atomic<int> remaining{tasks};
  // The last task to finish fulfils this promise, so the test thread can wait for all of them.
  std::promise<void> all_done;

  for (int t = 0; t < tasks; ++t) {
    asio::co_spawn(
        runtime.executor(),
        [&]() -> asio::awaitable<void> {
          for (int round = 0; round < rounds; ++round) {
            Guard guard = co_await mutex.lock();
            if (inside.exchange(true)) ++overlaps;
            // Reads, yields, then writes. Any overlap inside the lock would lose increments and
            // leave counter below 8 * 500 = 4000.
            int seen = counter;
            // Yield to the pool while holding the lock, so other tasks run and try to get in.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            counter = seen + 1;
            inside = false;
          }
        },
        [&](std::exception_ptr error) {
          EXPECT_FALSE(error);
          // Only the decrement that reaches zero sets the promise, so it is set exactly once.
          if (--remaining == 0) all_done.set_value();
        });
  }
  all_done.get_future().wait();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, tasks * rounds);
  // Every guard was released, so the lock is free.
  EXPECT_TRUE(mutex.try_lock().has_value());
}

class MutexCancellation : public ::testing::TestWithParam<CancelWay> {};

TEST_P(MutexCancellation, CancelledWaiterNeverTakesTheLockNorBlocksTheNext) {
  asio::io_context context;
  AsyncMutex mutex;
  auto holder = mutex.try_lock();
  bool cancelled_got_lock = false;
  auto cancelled_locker = [&]() -> asio::awaitable<void> {
    Guard guard = co_await mutex.lock();
    cancelled_got_lock = true;
  };
  CancellableTask cancelled(context, GetParam(), cancelled_locker());
  settle(context);
  // `next` queues behind the cancelled waiter. A cancellation that left its place in the queue
  // would strand `next`.
  Outcome<Guard> next;
  asio::co_spawn(context, mutex.lock(), record_into(next));
  settle(context);

  cancelled.cancel();
  settle(context);
  ASSERT_TRUE(cancelled.done());
  EXPECT_TRUE(cancelled.aborted());

  // Releasing the holder must pass the lock over the cancelled waiter to `next`.
  holder.reset();
  settle(context);
  EXPECT_FALSE(cancelled_got_lock);
  ASSERT_TRUE(next.done);
  ASSERT_TRUE(next.value.has_value());
  EXPECT_TRUE(next.value->owns_lock());
  EXPECT_FALSE(mutex.try_lock().has_value());
  next.value.reset();
  EXPECT_TRUE(mutex.try_lock().has_value());
}

INSTANTIATE_TEST_SUITE_P(Ways, MutexCancellation,
                         ::testing::Values(CancelWay::abort_handle, CancelWay::cancellation_signal),
                         [](const auto& info) { return std::string(testing::name_of(info.param)); });

TEST(AsyncMutex, CancellationArrivingAfterTheHandOverKeepsTheLockOwned) {
  // Once unlock has handed the lock to a waiter, a late cancellation must neither drop the lock on
  // the floor nor give it to two owners.
  asio::io_context context;
  AsyncMutex mutex;
  auto holder = mutex.try_lock();
  asio::cancellation_signal signal;
  Outcome<Guard> first, second;
  asio::co_spawn(context, mutex.lock(), asio::bind_cancellation_slot(signal.slot(), record_into(first)));
  asio::co_spawn(context, mutex.lock(), record_into(second));
  settle(context);

  holder.reset();
  // The signal fires after unlock has already handed the lock to `first`, so it arrives too late
  // to cancel.
  signal.emit(asio::cancellation_type::terminal);
  settle(context);
  ASSERT_TRUE(first.done);
  ASSERT_TRUE(first.value.has_value());
  EXPECT_TRUE(first.value->owns_lock());
  // `second` keeps waiting because `first` still owns the lock.
  EXPECT_FALSE(second.done);

  first.value.reset();
  settle(context);
  ASSERT_TRUE(second.done);
  EXPECT_TRUE(second.value->owns_lock());
}

TEST(AsyncMutex, GuardReleasedOnAnotherThreadWakesTheNextWaiter) {
  asio::io_context context;
  AsyncMutex mutex;
  Outcome<Guard> first, second;
  asio::co_spawn(context, mutex.lock(), record_into(first));
  settle(context);
  ASSERT_TRUE(first.done);
  asio::co_spawn(context, mutex.lock(), record_into(second));
  settle(context);
  ASSERT_FALSE(second.done);

  // The guard is moved into another thread and released there. The wake-up must still reach the
  // waiter running on the io_context.
  std::thread([guard = std::move(*first.value)]() mutable { guard.unlock(); }).join();
  settle(context);
  ASSERT_TRUE(second.done);
  EXPECT_TRUE(second.value->owns_lock());
}

}  // namespace
}  // namespace quennet::runtime
