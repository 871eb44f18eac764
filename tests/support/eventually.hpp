#pragma once

// Polling for tests that watch work finish on other threads.

#include <chrono>
#include <functional>
#include <thread>

namespace quennet::testing {

// Polls until `condition` holds; false after 20 seconds.
inline bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace quennet::testing
