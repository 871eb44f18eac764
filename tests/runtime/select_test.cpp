/*
 * Tests select, which awaits several branches and answers the index of the first ready one, taking
 * the earliest in argument order when several are ready. Each branch offers ready() and
 * wait_ready(): Gate opens by hand, Yield becomes ready after one pass through the executor, and
 * PendingSignal and Deadline are used as they are. The tests check that losing waits end, that a
 * signal is seen but not taken, that only_if(false, ...) leaves a branch out, that cancellation
 * ends every wait, and that a signal racing a yield is never lost.
 */
#include "runtime/select.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime/pending_signal.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time_source.hpp"
#include "test_support.hpp"

namespace quennet::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::CancellableTask;
using testing::CancelWay;
using testing::Outcome;
using testing::record_into;
using testing::settle;

// A branch the test opens by hand.
struct Gate {
  bool open = false;
  std::shared_ptr<PendingSignal> signal = std::make_shared<PendingSignal>();

  bool ready() const { return open; }
  asio::awaitable<void> wait_ready() { return signal->wait_ready(); }
  void open_now() {
    // open is set before the notify, so ready() is already true when any waiter on the signal
    // wakes.
    open = true;
    signal->notify();
  }
};

// Ready once its wait has passed through the executor: the other side of every race below.
struct Yield {
  std::atomic<bool> fired{false};

  bool ready() const { return fired.load(); }
  asio::awaitable<void> wait_ready() {
    auto executor = co_await asio::this_coro::executor;
    // The post sends the wait once through the executor queue, so the yield wins only if no other
    // branch became ready during that pass.
    co_await asio::post(executor, asio::use_awaitable);
    fired = true;
  }
};

TEST(Select, AnswersTheFirstReadyBranchInArgumentOrder) {
  asio::io_context context;
  Gate first, second, third;
  second.open_now();
  third.open_now();
  // Second and third are open and first is closed, so the answer is 1; once first opens too it is
  // 0.
  EXPECT_EQ(testing::run_to_end(context, select(first, second, third)), 1u);
  first.open_now();
  EXPECT_EQ(testing::run_to_end(context, select(first, second, third)), 0u);
  // Nothing is left queued after both selects end, so no branch wait outlived its select.
  EXPECT_TRUE(testing::runs_dry(context));
}

TEST(Select, WaitsForABranchAndCancelsTheWaitsThatLost) {
  asio::io_context context;
  auto time = std::make_shared<ManualTimeSource>();
  PendingSignal signal;
  Deadline deadline(time, time->steady_now() + 10s);
  Gate gate;

  Outcome<std::size_t> by_signal;
  asio::co_spawn(context, select(gate, signal, deadline), record_into(by_signal));
  settle(context);
  ASSERT_FALSE(by_signal.done);
  signal.notify();
  settle(context);
  ASSERT_TRUE(by_signal.done);
  EXPECT_EQ(*by_signal.value, 1u);
  // The signal was only seen, so it can still be taken once after the select.
  EXPECT_TRUE(signal.try_take());  // the select took nothing

  Outcome<std::size_t> by_time;
  asio::co_spawn(context, select(gate, signal, deadline), record_into(by_time));
  settle(context);
  // Only this select's deadline sleeps: the earlier select's deadline wait ended when the signal
  // won.
  ASSERT_EQ(time->sleeper_count(), 1u);
  time->advance(10s);
  settle(context);
  ASSERT_TRUE(by_time.done);
  EXPECT_EQ(*by_time.value, 2u);
  EXPECT_TRUE(testing::runs_dry(context));
}

TEST(Select, ABranchLeftOutIsNeverReady) {
  asio::io_context context;
  Gate open, closed;
  open.open_now();
  auto time = std::make_shared<ManualTimeSource>();
  Deadline later(time, time->steady_now() + 1s);
  // skipped wraps an open gate yet is not ready, so the select passes over it and picks kept at
  // index 1.
  auto skipped = only_if(false, open);
  auto kept = only_if(true, open);
  EXPECT_FALSE(skipped.ready());
  EXPECT_EQ(testing::run_to_end(context, select(skipped, kept)), 1u);

  Outcome<std::size_t> waiting;
  asio::co_spawn(context, select(skipped, later), record_into(waiting));
  settle(context);
  // The left-out branch never wakes, so only the deadline can end this select.
  time->advance(1s);
  settle(context);
  ASSERT_TRUE(waiting.done);
  EXPECT_EQ(*waiting.value, 1u);
  EXPECT_TRUE(testing::runs_dry(context));
}

class SelectCancellation : public ::testing::TestWithParam<CancelWay> {};

TEST_P(SelectCancellation, EndsEveryBranchWaitAndTakesNothing) {
  asio::io_context context;
  auto time = std::make_shared<ManualTimeSource>();
  PendingSignal signal;
  Deadline deadline(time, time->steady_now() + 1h);
  bool returned = false;
  auto selecting = [&]() -> asio::awaitable<void> {
    co_await select(signal, deadline);
    returned = true;
  };
  CancellableTask task(context, GetParam(), selecting());
  settle(context);
  ASSERT_FALSE(task.done());
  task.cancel();
  settle(context);
  EXPECT_TRUE(task.aborted());
  EXPECT_FALSE(returned);
  // Cancelling removed the deadline's sleeper from the time source.
  EXPECT_EQ(time->sleeper_count(), 0u);
  EXPECT_TRUE(testing::runs_dry(context));
  // The cancelled select took nothing, so a notify after it is still there to take.
  signal.notify();
  EXPECT_TRUE(signal.try_take());
}

INSTANTIATE_TEST_SUITE_P(Ways, SelectCancellation,
                         ::testing::Values(CancelWay::abort_handle, CancelWay::cancellation_signal),
                         [](const auto& info) { return std::string(testing::name_of(info.param)); });

// Racing a wait on a signal against a posted yield while another thread signals: every round one
// of the two wins, and a signal whose wake-up came just as the yield won must still be there.
TEST(Select, RacingASignalAgainstAYieldLosesNoSignal) {
  constexpr std::uint64_t signals = 200'000;
  MainRuntime runtime(2, 1);
  PendingSignal signal;
  std::atomic<std::uint64_t> sent{0};

  std::thread producer([&] {
    for (std::uint64_t next = 1; next <= signals; ++next) {
      // sent is stored with release before each notify and read with acquire below, so the
      // consumer never sees a count ahead of the notifies already sent.
      sent.store(next, std::memory_order_release);
      signal.notify();
      if (next % 64 == 0) std::this_thread::yield();
    }
  });

  std::uint64_t taken = 0, lost = 0, rounds = 0, yields = 0;
  runtime.run([&]() -> asio::awaitable<int> {
    Yield yield;
    for (;;) {
      // Reset each round; otherwise the previous round's fire would make the yield win at once.
      yield.fired = false;
      std::size_t winner = co_await select(signal, yield);
      ++rounds;
      if (winner == 1) {
        ++yields;
        continue;
      }
      // The select only saw the signal: it must still be there to take.
      if (signal.try_take())
        ++taken;
      else
        ++lost;
      // The loop ends once the producer has stored its last count and no signal is ready.
      if (sent.load(std::memory_order_acquire) == signals && !signal.ready()) co_return 0;
    }
  });
  producer.join();
  EXPECT_EQ(lost, 0u);
  EXPECT_GE(taken, 1u);
  // Each round that took a signal also counted as a round, so rounds is never below taken.
  EXPECT_GE(rounds, taken);
  // How often the yield won depends on thread timing, so it is only recorded.
  RecordProperty("yields_won", std::to_string(yields));
}

}  // namespace
}  // namespace quennet::runtime
