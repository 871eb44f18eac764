/*
 * Tests get_with's coalescing: while a load for a key runs, later callers for that key wait on it
 * instead of loading again. The fixture's load counts its calls and blocks on a one-shot release,
 * so a test can queue callers behind a running load before letting it finish. start runs get_with
 * as a coroutine on the runtime and hands its result to a std::future, using -1 when the load
 * threw.
 */
#include "cache/coalesced_loading.hpp"

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "eventually.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/runtime.hpp"

namespace quennet::cache {
namespace {

using namespace std::chrono_literals;

class CoalescedLoadingTest : public ::testing::Test {
 protected:
  // A load that counts itself and finishes (with `value`, or by throwing) once `release` is set.
  auto held_load(int value, bool fail) {
    // The lambda captures this because loads and release live in the fixture. Each test waits on
    // its futures, so every load finishes before the fixture is destroyed.
    return [this, value, fail]() -> boost::asio::awaitable<int> {
      loads.fetch_add(1);
      co_await release.wait_ready();
      if (fail) throw std::runtime_error("load failed");
      co_return value;
    };
  }
  // Starts get_with for `key` on the runtime; the future gets its value, or -1 when it threw.
  std::future<int> start(std::string key, int value, bool fail) {
    auto promise = std::make_shared<std::promise<int>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(
        runtime.executor(),
        [this, promise, key = std::move(key), load = held_load(value, fail)]() -> boost::asio::awaitable<void> {
          try {
            promise->set_value(co_await get_with(cache, key, load));
          } catch (const std::runtime_error&) {
            promise->set_value(-1);
          }
        },
        boost::asio::detached);
    return future;
  }

  runtime::MainRuntime runtime{2, 1};
  TextKeyCache<int> cache{CacheSettings{100, std::nullopt, std::nullopt, nullptr, 0, std::nullopt}};
  std::atomic<int> loads{0};
  runtime::OneShot<bool> release;
};

TEST_F(CoalescedLoadingTest, CallersDuringALoadShareItsValueWhichTheCacheKeeps) {
  auto first = start("key", 7, false);
  // The second caller starts only once the first load is running, so it joins that load as a
  // waiter instead of starting its own.
  ASSERT_TRUE(testing::eventually([&] { return loads.load() == 1; }));
  EXPECT_EQ(cache.running_load_count(), 1u);
  auto second = start("key", 8, false);
  ASSERT_TRUE(testing::eventually([&] { return load_waiter_count(cache, std::string("key")) == 1; }));
  release.set(true);
  EXPECT_EQ(first.get(), 7);
  EXPECT_EQ(second.get(), 7);
  EXPECT_EQ(loads.load(), 1);
  EXPECT_EQ(cache.get(std::string_view("key")), 7);
  EXPECT_EQ(cache.running_load_count(), 0u);
  // A later call is answered from the cache: it returns 7, not its own 9, and no new load runs.
  EXPECT_EQ(start("key", 9, false).get(), 7);
  EXPECT_EQ(loads.load(), 1);
}

TEST_F(CoalescedLoadingTest, AFailedLoadFailsItsCallerAndAWaiterLoadsAgain) {
  auto failing = start("key", 7, true);
  ASSERT_TRUE(testing::eventually([&] { return loads.load() == 1; }));
  auto waiting = start("key", 8, false);
  ASSERT_TRUE(testing::eventually([&] { return load_waiter_count(cache, std::string("key")) == 1; }));
  release.set(true);
  EXPECT_EQ(failing.get(), -1);
  EXPECT_EQ(waiting.get(), 8);
  // After the first load fails, the waiting caller runs its own load, which returns 8. That makes
  // two loads, and the cache keeps 8.
  EXPECT_EQ(loads.load(), 2);
  EXPECT_EQ(cache.get(std::string_view("key")), 8);
  EXPECT_EQ(cache.running_load_count(), 0u);
}

TEST_F(CoalescedLoadingTest, ACacheWithoutRoomStillCoalescesButKeepsNothing) {
  TextKeyCache<int> no_room{CacheSettings{0, std::nullopt, std::nullopt, nullptr, 16, std::nullopt}};
  // The release is set first, so the load finishes at once. runtime.run returns after the
  // coroutine completes, and only then is value read.
  release.set(true);
  int value = 0;
  runtime.run([&]() -> boost::asio::awaitable<int> {
    std::string key = "key";
    auto load = held_load(5, false);
    value = co_await get_with(no_room, key, load);
    co_return 0;
  });
  EXPECT_EQ(value, 5);
  // The loaded value still reaches the caller, but this cache keeps nothing and has no loads left
  // running.
  EXPECT_FALSE(no_room.get(std::string_view("key")));
  EXPECT_EQ(no_room.running_load_count(), 0u);
}

}  // namespace
}  // namespace quennet::cache
