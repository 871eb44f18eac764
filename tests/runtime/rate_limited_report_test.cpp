/*
 * Checks that a rate-limited report writes the first occurrence of each kind at once with count 1
 * and folds later ones into one line, written a period later, at a flush, at the report's end or
 * at write_unsaid_reports(). Each table case replays its steps against a RateLimitedReports<2> on
 * a ManualTimeSource and compares every line written, in order, with the expected list. Written
 * gathers the lines under a mutex, so lines written by a flusher thread or by several callers land
 * in one list.
 */
#include "runtime/rate_limited_report.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "eventually.hpp"

namespace quennet::runtime {
namespace {

using namespace std::chrono_literals;

// The folding window of every report under a ManualTimeSource; the cases step time relative to it.
constexpr std::chrono::seconds period{10};

// The lines written, as "label count", from whichever thread writes them.
class Written {
 public:
  // Each callback keeps its own copy of the label and a pointer to this Written, so it must not be
  // called once the Written is gone.
  ReportLine line(std::string label) {
    return [this, label = std::move(label)](std::uint64_t count) {
      std::lock_guard lock(mutex_);
      lines_.push_back(label + " " + std::to_string(count));
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::uint64_t total() const {
    std::lock_guard lock(mutex_);
    std::uint64_t sum = 0;
    // The count is the text after the last space: "t3 12" adds 12.
    for (const auto& line : lines_) sum += std::stoull(line.substr(line.rfind(' ') + 1));
    return sum;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The steps of a case: occurrences of a kind, time moving, a flush, the report's end.
struct Occur {
  std::size_t kind;
  std::string label;
  int times = 1;  // each labelled `label` followed by its index when more than one
};
struct Advance {
  std::chrono::steady_clock::duration step;
};
struct Flush {};
struct End {};
struct EndOfProcess {};  // write_unsaid_reports()
using Step = std::variant<Occur, Advance, Flush, End, EndOfProcess>;

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> lines;
};

// g++ 12 takes the variant's inactive members, moved with an End, for read uninitialized (with
// ThreadSanitizer's optimisation only).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::vector<Step> steady_flow() {
  // Trace: s0 is written at second 0; s1 to s9 fold until the flush at second 10 writes "s1 9";
  // s10, said after that flush, starts a fold that the flush at 20 writes as "s10 10"; the End
  // writes s20 to s25 as "s20 6".
  std::vector<Step> steps{Occur{0, "s0"}};
  for (int second = 1; second <= 25; ++second) {
    steps.insert(steps.end(), {Advance{1s}, Flush{}, Occur{0, "s" + std::to_string(second)}});
  }
  steps.push_back(End{});
  return steps;
}
#pragma GCC diagnostic pop

class RateLimitedReportCases : public ::testing::TestWithParam<Case> {};

TEST_P(RateLimitedReportCases, WriteEachFoldedCountOnceAndNeverLoseOne) {
  const auto time = std::make_shared<ManualTimeSource>();
  Written written;
  // Held by pointer so that an End step can destroy it partway through a case; the steps after it
  // still advance and flush, showing that nothing more is written.
  auto reports = std::make_unique<RateLimitedReports<2>>(period, time);
  for (const Step& step : GetParam().steps) {
    if (const auto* occur = std::get_if<Occur>(&step)) {
      for (int index = 0; index < occur->times; ++index) {
        reports->say(occur->kind,
                     written.line(occur->times == 1 ? occur->label : occur->label + std::to_string(index)));
      }
    } else if (const auto* advance = std::get_if<Advance>(&step)) {
      time->advance(advance->step);
    } else if (std::holds_alternative<Flush>(step)) {
      flush_due_reports();
    } else if (std::holds_alternative<EndOfProcess>(step)) {
      write_unsaid_reports();
    } else {
      // Only End is left: destroying the reports ends them and writes whatever is still folded.
      reports.reset();
    }
  }
  EXPECT_EQ(written.lines(), GetParam().lines);
}

// Each expected list is the whole output, so a line written twice, too early or not at all fails
// the comparison.
INSTANTIATE_TEST_SUITE_P(
    Table, RateLimitedReportCases,
    ::testing::Values(
        Case{"a_burst_is_its_first_line_and_the_rest_a_period_later",
             {Occur{0, "a", 100}, Advance{period}, Flush{}, Advance{period}, Flush{}},
             {"a0 1", "a1 99"}},
        Case{"the_rest_waits_for_the_whole_period",
             {Occur{0, "a", 3}, Advance{period - 1ns}, Flush{}, Occur{0, "b"}, Advance{1ns}, Flush{}},
             {"a0 1", "a1 3"}},
        Case{"an_occurrence_after_the_period_says_the_rest_itself",
             {Occur{0, "a", 5}, Advance{period}, Occur{0, "late"}, Flush{}, Advance{period}, Flush{}},
             {"a0 1", "late 5"}},
        Case{"a_steady_flow_is_one_line_per_period", steady_flow(), {"s0 1", "s1 9", "s10 10", "s20 6"}},
        Case{"two_kinds_fold_each_on_their_own",
             {Occur{0, "a", 3}, Occur{1, "b", 2}, Occur{0, "c"}, Advance{period}, Flush{}},
             {"a0 1", "b0 1", "a1 3", "b1 1"}},
        Case{"a_burst_then_a_stop_writes_the_rest_at_the_stop_and_nothing_later",
             {Occur{0, "a", 5}, End{}, Advance{period}, Flush{}},
             {"a0 1", "a1 4"}},
        Case{"the_end_of_the_process_writes_the_rest_before_the_period_is_over",
             {Occur{0, "a", 5}, Occur{1, "b"}, EndOfProcess{}, Advance{period}, Flush{}, End{}},
             {"a0 1", "b 1", "a1 4"}},
        Case{"a_line_that_folded_nothing_leaves_nothing_to_write",
             {Occur{0, "a"}, Advance{period}, Flush{}, End{}},
             {"a 1"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The flusher writes by itself on the process's clocks.
TEST(RateLimitedReport, OnTheProcessClocksTheRestIsWrittenWithoutAnotherOccurrence) {
  Written written;
  // No time source is given, so this report runs on the process's clocks.
  RateLimitedReport report(20ms);
  for (int index = 0; index < 10; ++index) report.say(written.line("r" + std::to_string(index)));
  // Nothing here flushes or says again, so the folded line can only come from the report's own
  // flusher.
  EXPECT_TRUE(quennet::testing::eventually([&] { return written.lines().size() >= 2; }));
  EXPECT_EQ(written.lines(), (std::vector<std::string>{"r0 1", "r1 9"}));
}

// HTTP workers share a report: however their occurrences cross each other, the flushes and the
// time, every one is counted in exactly one line.
TEST(RateLimitedReport, ThreadsThatShareAReportHaveEveryOccurrenceCountedOnce) {
  constexpr int threads = 4;
  constexpr int occurrences = 5'000;
  const auto time = std::make_shared<ManualTimeSource>();
  Written written;
  auto report = std::make_unique<RateLimitedReport>(period, time);
  std::atomic<int> finished{0};
  std::vector<std::thread> callers;
  for (int thread = 0; thread < threads; ++thread) {
    callers.emplace_back([&, thread] {
      for (int index = 0; index < occurrences; ++index) report->say(written.line("t" + std::to_string(thread)));
      ++finished;
    });
  }
  // Time moves a third of a period per pass, so flushes land among the callers' occurrences and
  // write partial folds while more keep arriving.
  while (finished.load() < threads) {
    time->advance(period / 3);
    flush_due_reports();
  }
  for (auto& caller : callers) caller.join();
  // Destroying the report writes the last fold; only after that must the counts add up.
  report.reset();
  // 4 threads times 5,000 is 20,000: an occurrence counted twice or dropped changes the sum.
  EXPECT_EQ(written.total(), std::uint64_t{threads} * occurrences);
}

}  // namespace
}  // namespace quennet::runtime
