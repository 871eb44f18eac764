#include "runtime/rate_limited_report.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace quennet::runtime {

namespace detail {

// A report's counts and the line left for its folded ones. Shared with the flusher, which may hold
// it a moment longer than the report lives; the line never outlives the report.
struct FoldedReport {
  using Ticks = std::chrono::steady_clock::rep;

  FoldedReport(std::chrono::steady_clock::duration period, std::shared_ptr<const TimeSource> time)
      : period(period.count()),
        time(time ? std::move(time) : system_time_source()),
        on_process_clock(this->time == system_time_source()) {}

  const Ticks period;
  const std::shared_ptr<const TimeSource> time;
  const bool on_process_clock;
  std::atomic<Ticks> next{0};            // when an occurrence is said at once again
  std::atomic<std::uint64_t> unsaid{0};  // occurrences folded and not yet said
  std::atomic<bool> listed{false};       // on the flusher's list; set under `mutex`
  // Held while a line of the report is written by the flusher or by the report's end, so that the
  // end waits for a flush under way.
  std::mutex writing;
  std::mutex mutex;
  // Guarded by `mutex`. The line of the first occurrence folded (possibly of a period already said,
  // when an occurrence said it; a later fold replaces it).
  ReportLine line;
  bool ended = false;
};

}  // namespace detail

namespace {

using detail::FoldedReport;

FoldedReport::Ticks ticks_of(SteadyTime time) { return time.time_since_epoch().count(); }

// The process's clock is read directly: a report of a listener out of descriptors is the first to
// call through a time source, and the sanitizers' first check of a virtual call needs a descriptor.
FoldedReport::Ticks now_of(const FoldedReport& report) {
  return ticks_of(report.on_process_clock ? std::chrono::steady_clock::now() : report.time->steady_now());
}

void write(const ReportLine& line, std::uint64_t count) noexcept {
  try {
    line(count);
  } catch (...) {
    // A line that cannot be written is lost; the reports of others go on.
  }
}

enum class Flush { done, waiting };

// Writes the report's folded count once its period has passed (at once when `now_or_never`); done
// when nothing is left to write.
Flush flush_if_due(FoldedReport& report, bool now_or_never) {
  std::lock_guard writing(report.writing);
  std::unique_lock lock(report.mutex);
  if (report.ended || report.unsaid.load() == 0) {
    // An occurrence said the count itself.
    report.line = nullptr;
    report.listed.store(false);
    return Flush::done;
  }
  if (!report.line) return Flush::waiting;  // the first fold is leaving its line this moment
  const FoldedReport::Ticks now = now_of(report);
  FoldedReport::Ticks next = report.next.load();
  if ((now < next && !now_or_never) || !report.next.compare_exchange_strong(next, now + report.period)) {
    return Flush::waiting;
  }
  const std::uint64_t count = report.unsaid.exchange(0);
  const ReportLine line = std::exchange(report.line, nullptr);
  report.listed.store(false);
  lock.unlock();
  if (count > 0) write(line, count);
  return Flush::done;
}

// The reports with a line waiting, and one thread, started with the first of them that follows the
// process's clocks, that writes each when its period has passed.
class Flusher {
 public:
  void add(std::shared_ptr<FoldedReport> report) {
    std::lock_guard lock(mutex_);
    if (std::find(reports_.begin(), reports_.end(), report) != reports_.end()) return;
    const bool on_process_clock = report->on_process_clock;
    reports_.push_back(std::move(report));
    if (!on_process_clock) return;
    if (running_) {
      changed_.notify_one();
      return;
    }
    // Started once, at the first line left, and parked while nothing waits: a thread made anew for
    // each burst may have to be made while the process is out of descriptors or threads, which is
    // when bursts come. Detached: the flusher is never destroyed.
    try {
      std::thread([this] { run(); }).detach();
      running_ = true;
    } catch (const std::system_error&) {
      // Out of threads: the next line left tries again, and the report's end writes its own.
    }
  }

  void forget(const FoldedReport* report) {
    std::lock_guard lock(mutex_);
    std::erase_if(reports_, [&](const auto& listed) { return listed.get() == report; });
    changed_.notify_one();
  }

  void flush_due(bool now_or_never) {
    std::vector<std::shared_ptr<FoldedReport>> reports;
    {
      std::lock_guard lock(mutex_);
      reports = reports_;
    }
    settle(reports, now_or_never);
  }

 private:
  // Flushes `reports` and drops from the list those done with.
  void settle(const std::vector<std::shared_ptr<FoldedReport>>& reports, bool now_or_never) {
    std::vector<const FoldedReport*> done;
    for (const auto& report : reports) {
      if (flush_if_due(*report, now_or_never) == Flush::done) done.push_back(report.get());
    }
    std::lock_guard lock(mutex_);
    std::erase_if(reports_, [&](const auto& report) {
      // A fold may have left a new line meanwhile, listing the report again.
      return !report->listed.load() && std::find(done.begin(), done.end(), report.get()) != done.end();
    });
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      std::vector<std::shared_ptr<FoldedReport>> due;
      bool any = false;
      auto earliest = SteadyTime::max();
      const SteadyTime now = std::chrono::steady_clock::now();
      for (const auto& report : reports_) {
        if (!report->on_process_clock) continue;
        any = true;
        const SteadyTime next{SteadyTime::duration(report->next.load())};
        if (next <= now) {
          due.push_back(report);
        } else {
          earliest = std::min(earliest, next);
        }
      }
      if (!any) {
        changed_.wait(lock);
        continue;
      }
      if (due.empty()) {
        changed_.wait_until(lock, earliest);
        continue;
      }
      lock.unlock();
      settle(due, false);
      lock.lock();
      // A report still due is waiting for its first fold to leave the line: look again shortly
      // rather than spin.
      changed_.wait_for(lock, std::chrono::milliseconds(10));
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<FoldedReport>> reports_;
  bool running_ = false;
};

// Never destroyed: grpc-core's threads may report up to the end of the process.
Flusher& flusher() {
  static Flusher* const instance = new Flusher;
  return *instance;
}

}  // namespace

RateLimitedReport::RateLimitedReport(std::chrono::steady_clock::duration period,
                                     std::shared_ptr<const TimeSource> time)
    : state_(std::make_shared<detail::FoldedReport>(period, std::move(time))) {}

RateLimitedReport::~RateLimitedReport() {
  {
    std::lock_guard writing(state_->writing);
    std::unique_lock lock(state_->mutex);
    state_->ended = true;
    const ReportLine line = std::exchange(state_->line, nullptr);
    const std::uint64_t count = state_->unsaid.exchange(0);
    lock.unlock();
    if (line && count > 0) write(line, count);
  }
  if (state_->listed.load()) flusher().forget(state_.get());
}

RateLimitedReport::Turn RateLimitedReport::take_turn() {
  FoldedReport& report = *state_;
  const FoldedReport::Ticks now = now_of(report);
  FoldedReport::Ticks next = report.next.load(std::memory_order_relaxed);
  if (now >= next && report.next.compare_exchange_strong(next, now + report.period)) {
    // A line left for the folded ones stays until a fold replaces it or the flusher drops it.
    return {report.unsaid.exchange(0) + 1, false};
  }
  return {0, report.unsaid.fetch_add(1) == 0};
}

void RateLimitedReport::keep(ReportLine line) {
  bool add = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->ended) return;
    state_->line = std::move(line);
    add = !state_->listed.exchange(true);
  }
  if (add) flusher().add(state_);
}

void flush_due_reports() { flusher().flush_due(false); }

void write_unsaid_reports() { flusher().flush_due(true); }

}  // namespace quennet::runtime
