/*
 * Checks that a TaskGroup tracks the tasks it spawns by name, that its waits report true when the
 * awaited tasks end before a deadline and false when the deadline comes first, and that aborting
 * or destroying the group ends the tasks still running. Time comes from a ManualTimeSource, so
 * deadlines pass only when the test advances the clock.
 */
#include "runtime/task_group.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "runtime/bounded_queue.hpp"
#include "runtime/time_source.hpp"
#include "test_support.hpp"

namespace quennet::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Outcome;
using testing::record_into;
using testing::settle;

// A task that ends once its queue closes, as the flush loops do.
asio::awaitable<void> drain_until_closed(BoundedQueue<int>& queue) {
  for (;;) {
    auto batch = co_await queue.receive_batch(8);
    // An empty batch is taken as the sign that the queue has closed.
    if (batch.empty()) co_return;
  }
}

// On a manual clock this sleep ends only if the test advances time by a full day, which it never
// does.
asio::awaitable<void> sleep_for_ever(std::shared_ptr<const TimeSource> time) { co_await time->sleep_for(24h); }

TEST(TaskGroup, WaitsForTheTasksItIsGivenUntilTheDeadline) {
  asio::io_context context;
  auto time = std::make_shared<ManualTimeSource>();
  TaskGroup group(context.get_executor(), time);
  BoundedQueue<int> queue(context.get_executor(), 4);
  AbortHandle loop = group.spawn(drain_until_closed(queue), "loop");
  AbortHandle stuck = group.spawn(sleep_for_ever(time), "stuck");
  settle(context);
  EXPECT_EQ(group.running(), 2u);
  // Names are listed in the order the tasks were spawned.
  EXPECT_EQ(group.running_names(), (std::vector<std::string>{"loop", "stuck"}));

  // The loop ends once its queue closes: the wait for it succeeds before the deadline.
  Outcome<bool> loop_wait;
  asio::co_spawn(context, group.wait_until({loop}, time->steady_now() + 3s), record_into(loop_wait));
  settle(context);
  ASSERT_FALSE(loop_wait.done);
  queue.close();
  settle(context);
  ASSERT_TRUE(loop_wait.done);
  EXPECT_TRUE(*loop_wait.value);
  EXPECT_TRUE(loop.is_finished());
  EXPECT_EQ(group.running_names(), std::vector<std::string>{"stuck"});

  // A task that does not end is given up at the deadline, then aborted.
  Outcome<bool> all_wait;
  asio::co_spawn(context, group.wait_all_until(time->steady_now() + 3s), record_into(all_wait));
  settle(context);
  ASSERT_FALSE(all_wait.done);
  time->advance(3s);
  settle(context);
  ASSERT_TRUE(all_wait.done);
  // Reaching the deadline only ends the wait; the stuck task goes on running until abort_all.
  EXPECT_FALSE(*all_wait.value);
  EXPECT_FALSE(stuck.is_finished());
  group.abort_all();
  settle(context);
  EXPECT_TRUE(stuck.is_finished());
  EXPECT_EQ(group.running(), 0u);
  // With no task left running, a wait whose deadline is the current time still succeeds.
  EXPECT_TRUE(testing::run_to_end(context, group.wait_all_until(time->steady_now())));
  EXPECT_TRUE(testing::runs_dry(context));
}

TEST(TaskGroup, DroppingTheGroupAbortsItsTasks) {
  asio::io_context context;
  auto time = std::make_shared<ManualTimeSource>();
  AbortHandle stuck;
  {
    TaskGroup group(context.get_executor(), time);
    stuck = group.spawn(sleep_for_ever(time), "stuck");
    settle(context);
    ASSERT_FALSE(stuck.is_finished());
  }
  // The group's destruction aborts the sleeper, and this settle runs the abort so that the task
  // ends.
  settle(context);
  EXPECT_TRUE(stuck.is_finished());
  EXPECT_TRUE(testing::runs_dry(context));
}

}  // namespace
}  // namespace quennet::runtime
