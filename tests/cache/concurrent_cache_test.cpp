/*
 * Exercises the sharded concurrent cache through its public calls: capacity eviction, time to
 * live, time to idle, removal, iteration, loading on a miss and mixed use from several threads.
 * The timed tests drive a manual clock held by the fixture and passed into each cache through its
 * settings, so expiry happens only when a test advances that clock. Deadlines are checked at exact
 * nanosecond boundaries and near the top of the clock's range, where sums must saturate rather
 * than wrap.
 */
#include "cache/concurrent_cache.hpp"

#include <atomic>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quennet::cache {
namespace {

using namespace std::chrono_literals;
// Compared against the raw tick count of the steady clock once it has saturated.
constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();

// Fixture whose clock starts at one millisecond of steady time and a fixed wall time, and moves
// only through advance(); caches built from settings() read that same clock.
struct TimedCache : ::testing::Test {
  std::shared_ptr<runtime::ManualTimeSource> clock = std::make_shared<runtime::ManualTimeSource>(
      runtime::SteadyTime(std::chrono::milliseconds(1)), runtime::WallTime(std::chrono::seconds(1'700'000'000)));

  // A shard count of 0 is passed on unchanged; ShardedBoundIsTheConfiguredCapacity shows the cache
  // then uses more than one shard for a capacity of 10,000. Tests that depend on eviction order
  // pass 1, so a single shard holds every key.
  CacheSettings settings(std::optional<std::uint64_t> capacity, std::optional<std::chrono::nanoseconds> ttl,
                         std::optional<std::chrono::nanoseconds> tti, std::size_t shards = 0) const {
    return CacheSettings{capacity, ttl, tti, clock, shards, std::nullopt};
  }
};

TEST(SaturatingTime, SecondsHoldAtTheLimit) {
  EXPECT_EQ(saturating_seconds(0), 0ns);
  EXPECT_EQ(saturating_seconds(300), 300s);
  // 292 years still fit; 1000 years (31,536,000,000 s) and the largest count do not.
  EXPECT_EQ(saturating_seconds(9'223'372'036), std::chrono::nanoseconds(9'223'372'036'000'000'000));
  // One second more, 9,223,372,037,000,000,000 ns, passes the signed 64-bit limit of
  // 9,223,372,036,854,775,807 ns, so the result pins at the maximum instead of wrapping negative.
  EXPECT_EQ(saturating_seconds(9'223'372'037), std::chrono::nanoseconds::max());
  EXPECT_EQ(saturating_seconds(31'536'000'000), std::chrono::nanoseconds::max());
  EXPECT_EQ(saturating_seconds(std::numeric_limits<std::uint64_t>::max()), std::chrono::nanoseconds::max());
}

// Trace: a, b and c fill the single shard of three, and the read marks "a". Inserting "d" passes
// over "a" and evicts "b", the oldest entry not read since insertion, leaving "c" in place.
TEST_F(TimedCache, CapacityBoundEvictsUnreadEntriesFirst) {
  ConcurrentCache<std::string, int> cache(settings(3, std::nullopt, std::nullopt, 1));
  cache.insert("a", 1);
  cache.insert("b", 2);
  cache.insert("c", 3);
  ASSERT_EQ(cache.get(std::string("a")), 1);  // "a" earns a second chance
  cache.insert("d", 4);
  EXPECT_EQ(cache.entry_count(), 3u);
  EXPECT_TRUE(cache.contains(std::string("a")));
  EXPECT_FALSE(cache.contains(std::string("b")));
  EXPECT_TRUE(cache.contains(std::string("c")));
  EXPECT_TRUE(cache.contains(std::string("d")));
}

// Replacing "a" reuses its slot: the count stays at 2, and "b" is not evicted to make room for the
// new value.
TEST_F(TimedCache, ReplacingAnEntryDoesNotCountTwice) {
  ConcurrentCache<std::string, int> cache(settings(2, std::nullopt, std::nullopt, 1));
  cache.insert("a", 1);
  cache.insert("b", 2);
  cache.insert("a", 10);
  EXPECT_EQ(cache.entry_count(), 2u);
  EXPECT_EQ(cache.get(std::string("a")), 10);
  EXPECT_EQ(cache.get(std::string("b")), 2);
}

// Capacity 0 stores nothing at all, not even the key just inserted.
TEST_F(TimedCache, CapacityZeroHoldsNothing) {
  ConcurrentCache<std::string, int> cache(settings(0, std::nullopt, std::nullopt));
  cache.insert("a", 1);
  EXPECT_EQ(cache.get(std::string("a")), std::nullopt);
  EXPECT_EQ(cache.entry_count(), 0u);
}

// 25,000 distinct keys go into a bound of 10,000 and the count lands exactly on 10,000, so the
// bound applies to the whole cache rather than to each shard.
TEST_F(TimedCache, ShardedBoundIsTheConfiguredCapacity) {
  TextKeyCache<int> cache(settings(10'000, std::nullopt, std::nullopt));
  EXPECT_GT(cache.shard_count(), 1u);
  for (int i = 0; i < 25'000; ++i) cache.insert("key-" + std::to_string(i), i);
  EXPECT_EQ(cache.entry_count(), 10'000u);
  // The newest key always survives its own insertion.
  EXPECT_EQ(cache.get(std::string_view("key-24999")), 24'999);
}

// Expiry includes the deadline itself: at insertion + 60 s − 1 ns the value is live, and at
// exactly insertion + 60 s it is gone. For "b", the read 75 s after its first insertion is only 45
// s after the replacement, so it still finds 3; without the reset it would have expired at 60 s.
TEST_F(TimedCache, TimeToLiveEndsExactlyAtTheLifetime) {
  TextKeyCache<int> cache(settings(100, 60s, std::nullopt));
  cache.insert("a", 1);
  clock->advance(60s - 1ns);
  EXPECT_EQ(cache.get(std::string_view("a")), 1);  // reads do not extend a time to live
  clock->advance(1ns);
  EXPECT_EQ(cache.get(std::string_view("a")), std::nullopt);
  EXPECT_FALSE(cache.contains(std::string_view("a")));

  cache.insert("b", 2);
  clock->advance(30s);
  cache.insert("b", 3);  // a replacement starts a new lifetime
  clock->advance(45s);
  EXPECT_EQ(cache.get(std::string_view("b")), 3);
}

// A lifetime of 0 puts the deadline at the insertion time itself, which the inclusive check
// already counts as reached.
TEST_F(TimedCache, TimeToLiveZeroExpiresAtOnce) {
  TextKeyCache<int> cache(settings(100, 0s, std::nullopt));
  cache.insert("a", 1);
  EXPECT_EQ(cache.get(std::string_view("a")), std::nullopt);
}

// The reads at 9 s and 18 s each restart the 10 s idle window. The contains() call at 23 s does
// not, so the window still ends at 28 s, where the read fails; had contains() counted as a use,
// the entry would have lived until 33 s.
TEST_F(TimedCache, TimeToIdleCountsFromTheLastRead) {
  TextKeyCache<int> cache(settings(100, std::nullopt, 10s));
  cache.insert("a", 1);
  clock->advance(9s);
  EXPECT_EQ(cache.get(std::string_view("a")), 1);
  clock->advance(9s);
  EXPECT_EQ(cache.get(std::string_view("a")), 1);
  // contains() and for_each() are not uses.
  clock->advance(5s);
  EXPECT_TRUE(cache.contains(std::string_view("a")));
  clock->advance(5s);
  EXPECT_EQ(cache.get(std::string_view("a")), std::nullopt);
}

// The clock starts one second short of its maximum and both lifetimes are about 31.5 billion
// seconds, so insertion time plus lifetime cannot be represented and must saturate. After the
// clock itself pins at the maximum, the entry still reads and survives maintenance; a wrapped
// deadline would have landed in the past and expired it at once.
TEST_F(TimedCache, LifetimesOfAThousandYearsSaturateInsteadOfWrapping) {
  const auto thousand_years = saturating_seconds(31'536'000'000);
  clock->advance(runtime::SteadyTime::max() - clock->steady_now() - 1s);
  TextKeyCache<int> cache(settings(10, thousand_years, thousand_years));
  cache.insert("a", 1);
  clock->advance(std::chrono::hours(24 * 365 * 200));  // the clock itself saturates too
  EXPECT_EQ(clock->steady_now().time_since_epoch().count(), int64_max);
  EXPECT_EQ(cache.get(std::string_view("a")), 1);
  cache.run_pending_tasks();
  EXPECT_EQ(cache.entry_count(), 1u);
}

// The second remove of "a" finds nothing. "b" reaches its 5 s deadline before it is removed, so
// remove() reports no value yet still takes it out, leaving the count at 0.
TEST_F(TimedCache, RemoveReturnsOnlyALiveValue) {
  TextKeyCache<int> cache(settings(10, 5s, std::nullopt));
  cache.insert("a", 1);
  cache.insert("b", 2);
  EXPECT_EQ(cache.remove(std::string_view("a")), 1);
  EXPECT_EQ(cache.remove(std::string_view("a")), std::nullopt);
  clock->advance(5s);
  EXPECT_EQ(cache.remove(std::string_view("b")), std::nullopt);
  EXPECT_EQ(cache.entry_count(), 0u);
}

// "old" was inserted at 0 s and the "new-*" keys at 6 s. At 11 s only "old" has passed its 10 s
// lifetime, so iteration must skip it even if it is still stored.
TEST_F(TimedCache, InvalidateAllAndIterationSkipExpiredEntries) {
  TextKeyCache<int> cache(settings(100, 10s, std::nullopt));
  cache.insert("old", 1);
  clock->advance(6s);
  cache.insert("new-1", 2);
  cache.insert("new-2", 3);
  clock->advance(5s);
  // A multiset, so a key visited twice would show up as a mismatch.
  std::multiset<std::string> seen;
  cache.for_each([&](const std::string& key, int) { seen.insert(key); });
  EXPECT_EQ(seen, (std::multiset<std::string>{"new-1", "new-2"}));
  cache.invalidate_all();
  EXPECT_EQ(cache.entry_count(), 0u);
  cache.for_each([&](const std::string&, int) { ADD_FAILURE() << "an entry survived"; });
}

// All 1000 "first-" entries expire at 30 s. Inserting 1000 more keeps the count under 1100, so
// most expired entries are dropped during insertion; run_pending_tasks() then clears the rest,
// leaving exactly the 1000 live ones.
TEST_F(TimedCache, UnboundedCacheDropsExpiredEntriesAsItGoes) {
  TextKeyCache<int> cache(settings(std::nullopt, 30s, std::nullopt));
  for (int i = 0; i < 1000; ++i) cache.insert("first-" + std::to_string(i), i);
  clock->advance(30s);
  for (int i = 0; i < 1000; ++i) cache.insert("second-" + std::to_string(i), i);
  EXPECT_LT(cache.entry_count(), 1100u);
  cache.run_pending_tasks();
  EXPECT_EQ(cache.entry_count(), 1000u);
}

// The loader's result records how many times it ran, 100 per call. The second call finds the live
// value; after the 10 s lifetime the third call runs the loader again and stores 200.
TEST_F(TimedCache, GetOrInsertWithRunsTheLoaderOnlyWhenNothingLiveIsThere) {
  TextKeyCache<int> cache(settings(10, 10s, std::nullopt));
  int loads = 0;
  auto load = [&] { return ++loads * 100; };
  EXPECT_EQ(cache.get_or_insert_with("a", load), 100);
  EXPECT_EQ(cache.get_or_insert_with("a", load), 100);
  clock->advance(10s);
  EXPECT_EQ(cache.get_or_insert_with("a", load), 200);
  EXPECT_EQ(loads, 2);
}

// Eight threads share 3000 keys over a bound of 1000, with no clock supplied. Only results that
// hold under any interleaving are checked: each value read matches its key, and the final count
// respects the bound.
TEST(ConcurrentCacheThreads, MixedUseStaysWithinItsBound) {
  TextKeyCache<std::shared_ptr<const std::string>> cache(
      CacheSettings{1000, std::nullopt, 1h, nullptr, 0, std::nullopt});
  std::atomic<int> loads{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20'000; ++i) {
        // Thread t visits keys (i * 7 + t) mod 3000, so the threads overlap on keys; i % 4 picks
        // the operation for this step.
        std::string key = std::string("k").append(std::to_string((i * 7 + t) % 3000));
        switch (i % 4) {
          case 0: cache.insert(key, std::make_shared<const std::string>(key)); break;
          case 1: {
            if (auto value = cache.get(std::string_view(key))) {
              EXPECT_EQ(**value, key);
            }
            break;
          }
          case 2: cache.remove(std::string_view(key)); break;
          default:
            cache.get_or_insert_with("shared", [&] {
              loads.fetch_add(1);
              return std::make_shared<const std::string>("shared");
            });
        }
        if (i % 5000 == 0) cache.for_each([](const std::string&, const auto&) {});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(cache.entry_count(), 1000u);
  // One key is loaded once unless eviction pushed it out in between.
  EXPECT_GE(loads.load(), 1);
}

}  // namespace
}  // namespace quennet::cache
