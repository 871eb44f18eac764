#include "state/signals.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "proto/codec.hpp"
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
  UpdateBroadcast broadcast(4, relay_broadcast_byte_budget(0));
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
  UpdateBroadcast broadcast(std::uint64_t{1} << 18,
                            relay_broadcast_byte_budget(0));  // room for all: no lag can excuse a loss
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

// An update that weighs `bytes` in the broadcast's byte budget (its encoded size).
UpdateBroadcast::Update weighing(std::uint64_t n, std::size_t bytes) {
  auto message = std::make_shared<corvel::FeatureUpdate>();
  message->message_id = std::to_string(n);
  const std::size_t id_bytes = 2 + message->message_id.size();
  message->feature_key.assign(bytes - id_bytes - 3, 'k');  // a key of 128 bytes or more: two length bytes
  return message;
}

// One receiver that reads everything as it comes and one that reads nothing until the end, over
// updates of `weight` bytes: what the slow one meets, by which bound, and what stays held.
TEST(Signals, BroadcastBoundsItsBacklogBySlotsAndByBytes) {
  struct Case {
    const char* name;
    std::uint64_t capacity;
    std::uint64_t budget;
    std::size_t weight;
    std::uint64_t published;
    std::uint64_t missed;  // by the slow receiver, before it goes on with the oldest kept
  };
  const Case cases[] = {
      {"within both bounds", 8, 1000, 200, 5, 0},
      {"past the slots", 4, 100'000, 200, 7, 3},
      {"past the bytes", 64, 1000, 200, 7, 2},
      {"past the bytes long before the slots", 4, 500, 200, 7, 5},
      {"one update over the budget stays", 8, 100, 200, 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateBroadcast broadcast(c.capacity, c.budget);
    auto fast = broadcast.subscribe();
    auto slow = broadcast.subscribe();
    for (std::uint64_t n = 0; n < c.published; ++n) {
      auto update = weighing(n, c.weight);
      ASSERT_EQ(corvel::encoded_len(*update), c.weight);
      EXPECT_EQ(broadcast.publish(update), 2u);
      auto got = fast.try_receive();
      ASSERT_TRUE(got);
      EXPECT_EQ(got->missed, 0u);
      ASSERT_TRUE(got->update);
      EXPECT_EQ(got->update->message_id, std::to_string(n));
      // Held for the slow receiver alone, within the budget but for the newest.
      EXPECT_LE(broadcast.held_bytes(), std::max<std::uint64_t>(c.budget, c.weight));
      EXPECT_EQ(broadcast.held_bytes() % c.weight, 0u);
    }
    EXPECT_EQ(broadcast.held_bytes(), (c.published - c.missed) * c.weight);
    std::uint64_t next = 0;
    if (c.missed != 0) {
      auto lagged = slow.try_receive();
      ASSERT_TRUE(lagged);
      EXPECT_EQ(lagged->update, nullptr);
      EXPECT_EQ(lagged->missed, c.missed);
      next = c.missed;
    }
    for (; next < c.published; ++next) {
      auto got = slow.try_receive();
      ASSERT_TRUE(got);
      ASSERT_TRUE(got->update);
      EXPECT_EQ(got->update->message_id, std::to_string(next));
    }
    EXPECT_FALSE(slow.try_receive());
    // Taken by both: nothing is held any more.
    EXPECT_EQ(broadcast.held_bytes(), 0u);
  }
}

// A receiver that goes, dropped or leaving, lets go of what only it was owed; what another still
// owes stays.
TEST(Signals, BroadcastReleasesTheBacklogOfAReceiverThatGoes) {
  for (bool drop : {true, false}) {
    SCOPED_TRACE(drop ? "dropped" : "left");
    UpdateBroadcast broadcast(16, 10'000);
    auto first = broadcast.subscribe();
    std::optional<UpdateBroadcast::Receiver> slow(broadcast.subscribe());
    for (std::uint64_t n = 0; n < 4; ++n) broadcast.publish(weighing(n, 200));
    ASSERT_TRUE(first.try_receive());
    ASSERT_TRUE(first.try_receive());
    EXPECT_EQ(broadcast.held_bytes(), 800u);
    if (drop) {
      slow.reset();
    } else {
      slow->leave();
      EXPECT_FALSE(slow->ready());
      EXPECT_FALSE(slow->try_receive());
    }
    EXPECT_EQ(broadcast.receiver_count(), 1u);
    EXPECT_EQ(broadcast.held_bytes(), 400u);
    broadcast.publish(weighing(4, 200));
    EXPECT_EQ(broadcast.held_bytes(), 600u);
    if (slow) {
      EXPECT_FALSE(slow->try_receive());
    }
    while (first.try_receive()) {
    }
    EXPECT_EQ(broadcast.held_bytes(), 0u);
  }
}

}  // namespace
}  // namespace quennet::state
