#pragma once

// A report (a log line) said at most once per period, standing for every time it was due in
// between. Safe to call from several threads at once: the accept loops of all HTTP workers share one.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace quennet::runtime {

class RateLimitedReport {
 public:
  explicit RateLimitedReport(std::chrono::steady_clock::duration period) : period_(period.count()) {}

  // Counts one occurrence at `now`; the number of occurrences the report stands for when it is due,
  // else 0. The first occurrence (at a time past the clock's epoch) is always reported.
  std::uint64_t due(std::chrono::steady_clock::time_point now) {
    const auto at = now.time_since_epoch().count();
    auto next = next_.load(std::memory_order_relaxed);
    if (at < next || !next_.compare_exchange_strong(next, at + period_, std::memory_order_relaxed)) {
      unsaid_.fetch_add(1, std::memory_order_relaxed);
      return 0;
    }
    return unsaid_.exchange(0, std::memory_order_relaxed) + 1;
  }

 private:
  std::chrono::steady_clock::rep period_;
  std::atomic<std::chrono::steady_clock::rep> next_{0};
  std::atomic<std::uint64_t> unsaid_{0};
};

}  // namespace quennet::runtime
