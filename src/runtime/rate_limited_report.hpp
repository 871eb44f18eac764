#pragma once

// A report (a log line) said at most once per period, standing for every time it was due in
// between. Safe to call from several threads at once: the accept loops of all HTTP workers share one.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace quennet::runtime {

// How often a line that callers from outside can cause at will is said at the most.
inline constexpr std::chrono::seconds folding_period{10};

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

// One report per kind of a line (a status code, say), each limited on its own: a line of one kind
// never hides the first of another. Kinds from `Kinds - 1` up share the last report.
template <std::size_t Kinds>
class RateLimitedReports {
  static_assert(Kinds > 0);

 public:
  explicit RateLimitedReports(std::chrono::steady_clock::duration period)
      : reports_(make(period, std::make_index_sequence<Kinds>{})) {}

  std::uint64_t due(std::size_t kind, std::chrono::steady_clock::time_point now) {
    return reports_[std::min(kind, Kinds - 1)].due(now);
  }

 private:
  template <std::size_t... Index>
  static std::array<RateLimitedReport, Kinds> make(std::chrono::steady_clock::duration period,
                                                   std::index_sequence<Index...>) {
    return {{((void)Index, RateLimitedReport(period))...}};
  }

  std::array<RateLimitedReport, Kinds> reports_;
};

// The end of a rate-limited line that stands for `count` occurrences: " (N like it folded)" for the
// N others, nothing for a line that stands for itself alone.
inline std::string folded_note(std::uint64_t count) {
  if (count <= 1) return {};
  return " (" + std::to_string(count - 1) + " like it folded)";
}

}  // namespace quennet::runtime
