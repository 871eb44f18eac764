#include "runtime/read_mostly_mutex.hpp"

#include <chrono>
#include <thread>

namespace quennet::runtime {

namespace {

// Readers hold the lock for a look-up: a writer first spins, then gives its core away, and sleeps
// only when a reader takes unusually long (a long scan, or a reader that lost its core).
class Backoff {
 public:
  void pause() noexcept {
    ++rounds_;
    if (rounds_ < 64) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    } else if (rounds_ < 1024) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }

 private:
  unsigned rounds_ = 0;
};

}  // namespace

void ReadMostlyMutex::wait_for_writer(Slot& slot) noexcept {
  for (;;) {
    // Stand aside so that the writer's wait for the readers can end.
    slot.readers.fetch_sub(1, std::memory_order_release);
    writing_.wait(1, std::memory_order_acquire);
    slot.readers.fetch_add(1, std::memory_order_seq_cst);
    if (writing_.load(std::memory_order_seq_cst) == 0) return;
  }
}

void ReadMostlyMutex::wait_for_readers() noexcept {
  for (Slot& slot : slots_) {
    Backoff backoff;
    while (slot.readers.load(std::memory_order_seq_cst) != 0) backoff.pause();
  }
}

void ReadMostlyMutex::lock() {
  writers_.lock();
  writing_.store(1, std::memory_order_seq_cst);
  wait_for_readers();
}

bool ReadMostlyMutex::try_lock() {
  if (!writers_.try_lock()) return false;
  writing_.store(1, std::memory_order_seq_cst);
  for (Slot& slot : slots_) {
    if (slot.readers.load(std::memory_order_seq_cst) != 0) {
      unlock();
      return false;
    }
  }
  return true;
}

void ReadMostlyMutex::unlock() noexcept {
  writing_.store(0, std::memory_order_release);
  writing_.notify_all();
  writers_.unlock();
}

}  // namespace quennet::runtime
