#pragma once

// Producers on several threads with a known order between their sends: send i runs on thread
// i % producers once send i - 1 has returned, so a queue that keeps the order of its sends must
// hand them out as 0, 1, 2, ... whichever threads (and shards) they came from.

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace quennet::testing {

class TurnTakingProducers {
 public:
  TurnTakingProducers(int producers, int total, std::function<void(int)> send) : send_(std::move(send)) {
    for (int p = 0; p < producers; ++p) {
      threads_.emplace_back([this, p, producers, total] {
        for (int i = p; i < total; i += producers) {
          while (turn_.load(std::memory_order_acquire) != i) std::this_thread::yield();
          send_(i);
          turn_.store(i + 1, std::memory_order_release);
        }
      });
    }
  }
  ~TurnTakingProducers() { join(); }
  TurnTakingProducers(const TurnTakingProducers&) = delete;
  TurnTakingProducers& operator=(const TurnTakingProducers&) = delete;

  void join() {
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  std::function<void(int)> send_;
  std::atomic<int> turn_{0};
  std::vector<std::thread> threads_;
};

}  // namespace quennet::testing
