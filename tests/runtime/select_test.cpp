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

#include "runtime/bounded_queue.hpp"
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
  std::shared_ptr<BoundedQueue<int>> signal = std::make_shared<BoundedQueue<int>>(1);

  bool ready() const { return open; }
  asio::awaitable<void> wait_ready() { return signal->wait_ready(); }
  void open_now() {
    open = true;
    signal->close();
  }
};

// Ready once its wait has passed through the executor: the other side of every race below.
struct Yield {
  std::atomic<bool> fired{false};

  bool ready() const { return fired.load(); }
  asio::awaitable<void> wait_ready() {
    auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
    fired = true;
  }
};

TEST(Select, AnswersTheFirstReadyBranchInArgumentOrder) {
  asio::io_context context;
  Gate first, second, third;
  second.open_now();
  third.open_now();
  EXPECT_EQ(testing::run_to_end(context, select(first, second, third)), 1u);
  first.open_now();
  EXPECT_EQ(testing::run_to_end(context, select(first, second, third)), 0u);
  EXPECT_TRUE(testing::runs_dry(context));
}

TEST(Select, WaitsForABranchAndCancelsTheWaitsThatLost) {
  asio::io_context context;
  auto time = std::make_shared<ManualTimeSource>();
  BoundedQueue<int> queue(context.get_executor(), 4);
  Deadline deadline(time, time->steady_now() + 10s);
  Gate gate;

  Outcome<std::size_t> by_item;
  asio::co_spawn(context, select(gate, queue, deadline), record_into(by_item));
  settle(context);
  ASSERT_FALSE(by_item.done);
  queue.try_send(5);
  settle(context);
  ASSERT_TRUE(by_item.done);
  EXPECT_EQ(*by_item.value, 1u);
  EXPECT_EQ(queue.try_receive_batch(4), std::vector<int>{5});  // the select took nothing

  Outcome<std::size_t> by_time;
  asio::co_spawn(context, select(gate, queue, deadline), record_into(by_time));
  settle(context);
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
  auto skipped = only_if(false, open);
  auto kept = only_if(true, open);
  EXPECT_FALSE(skipped.ready());
  EXPECT_EQ(testing::run_to_end(context, select(skipped, kept)), 1u);

  Outcome<std::size_t> waiting;
  asio::co_spawn(context, select(skipped, later), record_into(waiting));
  settle(context);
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
  BoundedQueue<int> queue(context.get_executor(), 4);
  Deadline deadline(time, time->steady_now() + 1h);
  bool returned = false;
  auto selecting = [&]() -> asio::awaitable<void> {
    co_await select(queue, deadline);
    returned = true;
  };
  CancellableTask task(context, GetParam(), selecting());
  settle(context);
  ASSERT_FALSE(task.done());
  task.cancel();
  settle(context);
  EXPECT_TRUE(task.aborted());
  EXPECT_FALSE(returned);
  EXPECT_EQ(time->sleeper_count(), 0u);
  EXPECT_TRUE(testing::runs_dry(context));
  queue.try_send(1);
  EXPECT_EQ(queue.try_receive_batch(4), std::vector<int>{1});
}

INSTANTIATE_TEST_SUITE_P(Ways, SelectCancellation,
                         ::testing::Values(CancelWay::abort_handle, CancelWay::cancellation_signal),
                         [](const auto& info) { return std::string(testing::name_of(info.param)); });

// Racing a wait on the queue against a posted yield while another thread sends: every round one
// of the two wins, and an item whose wake-up came just as the yield won must still be there.
TEST(Select, RacingAQueueAgainstAYieldLosesNoItem) {
  constexpr std::uint64_t items = 200'000;
  MainRuntime runtime(2, 1);
  BoundedQueue<std::uint64_t> queue(runtime.executor(), 64);

  std::thread producer([&] {
    for (std::uint64_t next = 0; next < items;) {
      if (queue.try_send(next) == SendResult::accepted)
        ++next;
      else
        std::this_thread::yield();
    }
    queue.close();
  });

  std::uint64_t received = 0, in_order = 0, rounds = 0, yields = 0;
  runtime.run([&]() -> asio::awaitable<int> {
    Yield yield;
    for (;;) {
      yield.fired = false;
      std::size_t winner = co_await select(queue, yield);
      ++rounds;
      if (winner == 1) {
        ++yields;
        continue;
      }
      auto batch = queue.try_receive_batch(1);
      if (batch.empty()) {
        if (queue.is_finished()) co_return 0;
        continue;
      }
      if (batch.front() == received) ++in_order;
      ++received;
    }
  });
  producer.join();
  EXPECT_EQ(received, items);
  EXPECT_EQ(in_order, items);
  EXPECT_GE(rounds, items);
  RecordProperty("yields_won", std::to_string(yields));
}

}  // namespace
}  // namespace quennet::runtime
