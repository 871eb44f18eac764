#pragma once

// A report (a log line) said at most once per period, standing for every time it was due in
// between. Safe to call from several threads at once: the accept loops of all HTTP workers share one.
//
// Occurrences within the period are folded. The first folded one leaves its line with the report;
// when the period has passed, a flusher writes that line by itself with the count still unsaid,
// unless a later occurrence came first and said it. So a burst is one line at its start and one
// with the rest a period later, and a steady flow is one line per period. A report that ends (its
// owner stops) writes its count still unsaid at once, and nothing of it is written afterwards.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "runtime/time_source.hpp"

namespace quennet::runtime {

// How often a line that callers from outside can cause at will is said at the most.
inline constexpr std::chrono::seconds folding_period{10};

// Writes a report's line, standing for `count` occurrences.
using ReportLine = std::function<void(std::uint64_t count)>;

namespace detail {
struct FoldedReport;
}

class RateLimitedReport {
 public:
  // `time` says when the period has passed; the flusher follows the process's clocks by itself,
  // any other source through flush_due_reports().
  explicit RateLimitedReport(std::chrono::steady_clock::duration period,
                             std::shared_ptr<const TimeSource> time = system_time_source());
  ~RateLimitedReport();
  RateLimitedReport(const RateLimitedReport&) = delete;
  RateLimitedReport& operator=(const RateLimitedReport&) = delete;

  // Counts one occurrence now. When the report is due, calls `line(count)` at once with the number
  // of occurrences it stands for; else folds it, and the first occurrence folded after a written
  // line leaves a copy of `line` for the flusher. `line` must therefore own what it writes (capture
  // by value): it may run a period later, on the flusher's thread. The first occurrence (at a time
  // past the clock's epoch) is always said at once.
  template <class Line>
  void say(Line&& line) {
    const Turn turn = take_turn();
    if (turn.count > 0) {
      line(turn.count);
    } else if (turn.keep) {
      keep(ReportLine(std::forward<Line>(line)));
    }
  }

 private:
  struct Turn {
    std::uint64_t count;  // to say now; 0 when folded
    bool keep;            // folded as the first of its period: its line is left for the flusher
  };
  Turn take_turn();
  void keep(ReportLine line);

  std::shared_ptr<detail::FoldedReport> state_;  // shared with the flusher while a line waits
};

// One report per kind of a line (a status code, say), each limited on its own: a line of one kind
// never hides the first of another. Kinds from `Kinds - 1` up share the last report.
template <std::size_t Kinds>
class RateLimitedReports {
  static_assert(Kinds > 0);

 public:
  explicit RateLimitedReports(std::chrono::steady_clock::duration period,
                              const std::shared_ptr<const TimeSource>& time = system_time_source())
      : reports_(make(period, time, std::make_index_sequence<Kinds>{})) {}

  template <class Line>
  void say(std::size_t kind, Line&& line) {
    reports_[std::min(kind, Kinds - 1)].say(std::forward<Line>(line));
  }

 private:
  template <std::size_t... Index>
  static std::array<RateLimitedReport, Kinds> make(std::chrono::steady_clock::duration period,
                                                   const std::shared_ptr<const TimeSource>& time,
                                                   std::index_sequence<Index...>) {
    return {{((void)Index, RateLimitedReport(period, time))...}};
  }

  std::array<RateLimitedReport, Kinds> reports_;
};

// Writes now the folded lines whose period has passed, of every report. The flusher does so by
// itself for reports on the process's clocks; time of another source passes only when its owner (a
// test) moves it, and the owner then says when to flush. Returns once the lines are written.
void flush_due_reports();

// Writes now every folded count still unsaid, its period over or not: for the end of the process,
// which does not wait for the reports' owners to end.
void write_unsaid_reports();

// The end of a rate-limited line that stands for `count` occurrences: " (N like it folded)" for the
// N others, nothing for a line that stands for itself alone.
inline std::string folded_note(std::uint64_t count) {
  if (count <= 1) return {};
  return " (" + std::to_string(count - 1) + " like it folded)";
}

}  // namespace quennet::runtime
