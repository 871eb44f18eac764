#include "runtime/read_mostly_mutex.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quennet::runtime {
namespace {

TEST(ReadMostlyMutex, ReadersShareAndExcludeWritersBothWays) {
  ReadMostlyMutex mutex;
  {
    std::shared_lock first(mutex);
    // Another thread reads alongside, but nobody writes while a read is held.
    std::thread other([&] {
      std::shared_lock second(mutex, std::try_to_lock);
      EXPECT_TRUE(second.owns_lock());
      EXPECT_FALSE(mutex.try_lock());
    });
    other.join();
    EXPECT_FALSE(mutex.try_lock());
  }
  {
    std::unique_lock writer(mutex);
    std::thread other([&] {
      EXPECT_FALSE(mutex.try_lock_shared());
      EXPECT_FALSE(mutex.try_lock());
    });
    other.join();
  }
  // A failed try_lock leaves nothing behind: reads and writes go on.
  ASSERT_TRUE(mutex.try_lock());
  mutex.unlock();
  std::shared_lock again(mutex);
  EXPECT_TRUE(again.owns_lock());
}

TEST(ReadMostlyMutex, ReaderWaitsForTheWriterAndSeesItsWrite) {
  ReadMostlyMutex mutex;
  int value = 0;
  std::atomic<bool> reader_started{false};
  int seen = -1;
  std::unique_lock writer(mutex);
  std::thread reader([&] {
    reader_started.store(true);
    std::shared_lock lock(mutex);
    seen = value;
  });
  while (!reader_started.load()) std::this_thread::yield();
  value = 42;
  writer.unlock();
  reader.join();
  EXPECT_EQ(seen, 42);
}

// More threads than slots, so that slots are shared; the writers keep two plain integers equal and
// every reader checks them under its read lock. A reader that slipped past a writer (or a writer
// past a reader) shows as a torn pair or a lost increment.
TEST(ReadMostlyMutex, ManyReadersAndWritersNeverMeet) {
  ReadMostlyMutex mutex;
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  constexpr int readers = static_cast<int>(ReadMostlyMutex::slot_count) + 4;
  constexpr int writers = 3;
  constexpr int writes_each = 500;
  std::atomic<int> writers_left{writers};
  std::atomic<std::uint64_t> torn{0};
  std::atomic<std::uint64_t> reads{0};

  std::vector<std::thread> threads;
  for (int index = 0; index < readers; ++index) {
    threads.emplace_back([&, index] {
      std::uint64_t local_reads = 0;
      while (writers_left.load(std::memory_order_acquire) > 0 || local_reads < 100) {
        if (index % 2 == 0) {
          std::shared_lock lock(mutex);
          if (first != second) torn.fetch_add(1);
        } else if (mutex.try_lock_shared()) {
          if (first != second) torn.fetch_add(1);
          mutex.unlock_shared();
        } else {
          std::this_thread::yield();
        }
        ++local_reads;
      }
      reads.fetch_add(local_reads);
    });
  }
  for (int index = 0; index < writers; ++index) {
    threads.emplace_back([&, index] {
      for (int round = 0; round < writes_each; ++round) {
        // One writer tries first (under this load it rarely finds every slot empty at once).
        if (index == 0 && mutex.try_lock()) {
          ++first;
          ++second;
          mutex.unlock();
          continue;
        }
        std::unique_lock lock(mutex);
        ++first;
        std::this_thread::yield();  // widen the window in which a reader could see half a write
        ++second;
      }
      writers_left.fetch_sub(1, std::memory_order_release);
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(torn.load(), 0u);
  EXPECT_EQ(first, static_cast<std::uint64_t>(writers) * writes_each);
  EXPECT_EQ(second, first);
  EXPECT_GE(reads.load(), static_cast<std::uint64_t>(readers) * 100);
}

}  // namespace
}  // namespace quennet::runtime
