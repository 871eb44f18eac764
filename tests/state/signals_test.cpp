#include "state/signals.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "runtime/select.hpp"

namespace quennet::state {
namespace {

namespace asio = boost::asio;

// Ready once its wait has passed through the executor.
struct Yield {
  std::atomic<bool> fired{false};
  bool ready() const { return fired.load(); }
  asio::awaitable<void> wait_ready() {
    auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
    fired = true;
  }
};

UpdateBroadcast::Update numbered(std::uint64_t n) {
  auto message = std::make_shared<corvel::FeatureUpdate>();
  message->message_id = std::to_string(n);
  return message;
}

// Polls a context until `done` or the context has nothing left to run.
template <class Done>
void run_until(asio::io_context& context, Done done) {
  context.restart();
  while (!done() && context.run_one() != 0) {
  }
}

TEST(Signals, WaitReadyLeavesTheSignalForTheSynchronousTake) {
  asio::io_context context;
  runtime::PendingSignal notification;
  WatchValue<int> watch(0);
  UpdateBroadcast broadcast(4);
  auto watcher = watch.subscribe();
  auto receiver = broadcast.subscribe();
  EXPECT_FALSE(notification.ready());
  EXPECT_FALSE(watcher.ready());
  EXPECT_FALSE(receiver.ready());

  int woken = 0;
  auto wait_all = [&]() -> asio::awaitable<void> {
    co_await notification.wait_ready();
    ++woken;
    co_await watcher.wait_ready();
    ++woken;
    co_await receiver.wait_ready();
    ++woken;
  };
  bool done = false;
  asio::co_spawn(context, wait_all(), [&](std::exception_ptr) { done = true; });
  context.poll();
  EXPECT_EQ(woken, 0);
  notification.notify();
  watch.send(5);
  broadcast.publish(numbered(1));
  run_until(context, [&] { return done; });
  ASSERT_TRUE(done);

  // Each wait left what it saw in place.
  EXPECT_TRUE(notification.ready());
  EXPECT_TRUE(notification.try_take());
  EXPECT_FALSE(notification.ready());
  EXPECT_TRUE(watcher.ready());
  EXPECT_EQ(watcher.borrow_and_update(), 5);
  EXPECT_FALSE(watcher.ready());
  ASSERT_TRUE(receiver.ready());
  EXPECT_EQ(receiver.try_receive()->update->message_id, "1");
  EXPECT_FALSE(receiver.ready());
}

TEST(Signals, ANotificationWakesTheTakerAlsoWhenAWatcherWaitsBeforeIt) {
  asio::io_context context;
  runtime::PendingSignal notification;
  bool watched = false, taken = false;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        co_await notification.wait_ready();
        watched = true;
      },
      [](std::exception_ptr) {});
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        co_await notification.wait();
        taken = true;
      },
      [](std::exception_ptr) {});
  context.poll();
  notification.notify();
  run_until(context, [&] { return watched && taken; });
  EXPECT_TRUE(watched);
  EXPECT_TRUE(taken);
  EXPECT_FALSE(notification.ready());
}

// Racing the broadcast receiver's wait against a posted yield while another thread publishes: every
// update published must be received, none lost to a wake-up that came as the yield won.
TEST(Signals, RacingABroadcastReceiverAgainstAYieldLosesNoUpdate) {
  constexpr std::uint64_t updates = 200'000;
  runtime::MainRuntime runtime(2, 1);
  UpdateBroadcast broadcast(std::uint64_t{1} << 18);  // room for all: no lag can excuse a loss
  auto receiver = broadcast.subscribe();
  runtime::PendingSignal finished;

  std::thread publisher([&] {
    for (std::uint64_t n = 0; n < updates; ++n) broadcast.publish(numbered(n));
    finished.notify();
  });

  std::uint64_t received = 0, in_order = 0, missed = 0;
  runtime.run([&]() -> asio::awaitable<int> {
    Yield yield;
    for (;;) {
      yield.fired = false;
      std::size_t winner = co_await runtime::select(receiver, yield, finished);
      if (winner == 1) continue;
      if (winner == 2 && !receiver.ready()) co_return 0;
      auto got = receiver.try_receive();
      if (!got) continue;
      missed += got->missed;
      if (!got->update) continue;
      if (got->update->message_id == std::to_string(received)) ++in_order;
      ++received;
    }
  });
  publisher.join();
  EXPECT_EQ(missed, 0u);
  EXPECT_EQ(received, updates);
  EXPECT_EQ(in_order, updates);
}

}  // namespace
}  // namespace quennet::state
