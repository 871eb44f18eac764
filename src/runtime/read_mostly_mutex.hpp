#pragma once

// A read-write lock for data that many threads read at a high rate and few threads change: a
// drop-in for std::shared_mutex (std::shared_lock and std::unique_lock work with it).
//
// std::shared_mutex keeps one reader count, so every reader on every core writes the same cache
// line and the line travels between the cores on each lock and unlock. Here each thread counts its
// reads in one of a fixed set of slots, each on a cache line of its own; a thread keeps its slot for
// its whole life, and threads beyond the slot count share slots (the slots are counters, so sharing
// costs speed, never correctness). A writer raises a flag, which turns new readers away, and waits
// until every slot is zero: writes are slow, reads touch no line that another thread writes.
//
// Rules beyond those of std::shared_mutex:
// - A thread must not take the read lock again while it holds it: a writer waiting in between
//   turns the second read away and then waits for the first one for ever.
// - A read lock is released by the thread that took it (a coroutine must not hold one across a
//   suspension that may resume it on another thread).
// - No upgrade: release a read lock before taking the write lock.
// Writers take precedence: readers that arrive while a writer waits or writes wait for it.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "runtime/thread_index.hpp"

namespace quennet::runtime {

class ReadMostlyMutex {
 public:
  // Each slot takes a cache line: 16 slots keep one mutex at about 1.1 KiB.
  static constexpr std::uint32_t slot_count = 16;

  ReadMostlyMutex() = default;
  ReadMostlyMutex(const ReadMostlyMutex&) = delete;
  ReadMostlyMutex& operator=(const ReadMostlyMutex&) = delete;

  void lock_shared() noexcept {
    Slot& slot = slots_[thread_index() % slot_count];
    // Sequentially consistent on both sides: either this reader sees the writer's flag or the
    // writer sees this reader's count.
    slot.readers.fetch_add(1, std::memory_order_seq_cst);
    if (writing_.load(std::memory_order_seq_cst) == 0) [[likely]]
      return;
    wait_for_writer(slot);
  }

  bool try_lock_shared() noexcept {
    Slot& slot = slots_[thread_index() % slot_count];
    slot.readers.fetch_add(1, std::memory_order_seq_cst);
    if (writing_.load(std::memory_order_seq_cst) == 0) return true;
    slot.readers.fetch_sub(1, std::memory_order_release);
    return false;
  }

  void unlock_shared() noexcept {
    slots_[thread_index() % slot_count].readers.fetch_sub(1, std::memory_order_release);
  }

  void lock();
  bool try_lock();
  void unlock() noexcept;

 private:
  struct alignas(64) Slot {
    std::atomic<std::uint32_t> readers{0};
  };

  // Called with this thread's read counted in `slot` while a writer is present; returns with it
  // counted and no writer present.
  void wait_for_writer(Slot& slot) noexcept;
  // Waits until no reader is counted in any slot.
  void wait_for_readers() noexcept;

  std::array<Slot, slot_count> slots_{};
  // 1 while a writer waits for the readers to leave or writes.
  alignas(64) std::atomic<std::uint32_t> writing_{0};
  // Writers come one at a time.
  std::mutex writers_;
};

}  // namespace quennet::runtime
