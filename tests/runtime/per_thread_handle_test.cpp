#include "runtime/per_thread_handle.hpp"

#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace quennet::runtime {
namespace {

TEST(PerThreadHandle, SharesTheObjectThroughACountOfTheThreadsOwn) {
  auto shared = std::make_shared<const std::string>("definition");
  const long shared_count = shared.use_count();

  auto first = per_thread_handle(shared);
  ASSERT_EQ(first.get(), shared.get());
  const long after_first = shared.use_count();  // the thread's kept handle holds one reference
  EXPECT_EQ(after_first, shared_count + 1);
  for (int round = 0; round < 100; ++round) {
    auto again = per_thread_handle(shared);
    EXPECT_EQ(again.get(), shared.get());
    EXPECT_FALSE(again.owner_before(first) || first.owner_before(again));  // the same count
  }
  EXPECT_EQ(shared.use_count(), after_first);  // copies of the thread's handle leave the shared count alone

  std::shared_ptr<const std::string> from_other_thread;
  std::thread other([&] { from_other_thread = per_thread_handle(shared); });
  other.join();
  EXPECT_EQ(from_other_thread.get(), shared.get());
  EXPECT_TRUE(from_other_thread.owner_before(first) || first.owner_before(from_other_thread));

  EXPECT_EQ(per_thread_handle(std::shared_ptr<const std::string>()), nullptr);
}

TEST(PerThreadHandle, KeepsTheObjectAliveWhileAnyHandleHoldsIt) {
  std::weak_ptr<const std::string> watch;
  std::shared_ptr<const std::string> handle;
  std::thread worker([&] {
    auto shared = std::make_shared<const std::string>("verdict");
    watch = shared;
    handle = per_thread_handle(shared);
  });
  worker.join();  // the original owner and the thread's kept handle are gone
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(*handle, "verdict");
  handle.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(PerThreadHandle, AnObjectReplacedAtItsAddressGetsAHandleOfItsOwn) {
  // Many objects in turn: each handle must point at the object it was asked for, even when the
  // allocator reuses addresses of objects whose kept handles were replaced.
  for (int round = 0; round < 1000; ++round) {
    auto shared = std::make_shared<const int>(round);
    auto handle = per_thread_handle(shared);
    ASSERT_EQ(*handle, round);
  }
}

TEST(PerThreadHandle, KeptHandlesFollowTheEpochOfTheirSource) {
  auto shared = std::make_shared<const std::string>("old team's definition");
  std::weak_ptr<const std::string> watch = shared;
  kept_handles<std::string>().follow_epoch(41);
  (void)per_thread_handle(shared);
  shared.reset();
  kept_handles<std::string>().follow_epoch(41);
  EXPECT_FALSE(watch.expired());  // the thread's kept handle holds it
  kept_handles<std::string>().follow_epoch(42);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace quennet::runtime
