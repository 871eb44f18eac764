/*
 * Detects stalls of its own runtime by timing its sleeps. run_lag_monitor sleeps one cycle_period
 * at a time and hands each cycle's marks to a LagTracker. The tracker groups consecutive late
 * cycles into one episode and returns a log line when an on-time cycle ends it. That line goes out
 * through a rate-limited report.
 */
#include "lag/lag_monitor.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "runtime/rate_limited_report.hpp"

namespace quennet::lag {

namespace {

// Truncates to whole milliseconds and clamps negative durations to zero.
std::int64_t whole_milliseconds(std::chrono::nanoseconds duration) {
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

}  // namespace

std::optional<std::string> LagTracker::on_cycle(std::chrono::steady_clock::time_point cycle_start,
                                                std::chrono::system_clock::time_point cycle_start_wall,
                                                std::chrono::steady_clock::time_point woke_at) {
  // For example, a 100 ms cycle that wakes after 180 ms is 80 ms late, over the 50 ms threshold.
  // Elapsed time is clamped, so an early wake-up counts as zero lateness.
  auto elapsed = std::max(woke_at - cycle_start, std::chrono::steady_clock::duration::zero());
  auto lateness = std::max(elapsed - std::chrono::steady_clock::duration(cycle_period),
                           std::chrono::steady_clock::duration::zero());

  if (lateness >= lateness_threshold) {
    if (!episode_) {
      episode_ = LagEpisode{cycle_start_wall, cycle_start, lateness, 1};
    } else {
      episode_->worst_lateness = std::max(episode_->worst_lateness, lateness);
      ++episode_->late_ticks;
    }
    return std::nullopt;
  }
  if (!episode_) return std::nullopt;

  auto episode = *episode_;
  episode_.reset();
  // Measured from the first late cycle's start to the start of this on-time cycle, so it spans
  // every late cycle.
  auto stalled_ms = whole_milliseconds(cycle_start - episode.started_at);
  auto started_unix_ms = whole_milliseconds(episode.started_unix.time_since_epoch());
  return fmt::format("{} runtime stalled for {} ms from unix_ms={} ({} late ticks, worst {} ms late)", label_,
                     stalled_ms, started_unix_ms, episode.late_ticks, whole_milliseconds(episode.worst_lateness));
}

boost::asio::awaitable<void> run_lag_monitor(std::string label, std::shared_ptr<const runtime::TimeSource> time) {
  static const auto logger = logging::get("quennet::lag");
  LagTracker tracker(label);
  // Load from outside stalls a runtime as often as it likes.
  runtime::RateLimitedReport stalls(runtime::folding_period, time);
  for (;;) {
    // Both marks are taken before the sleep, and sleep_until aims at an absolute instant derived
    // from them.
    auto cycle_start = time->steady_now();
    auto cycle_start_wall = time->wall_now();
    co_await time->sleep_until(cycle_start + cycle_period);
    const auto woke_at = time->steady_now();
    if (auto line = tracker.on_cycle(cycle_start, cycle_start_wall, woke_at)) {
      stalls.say([line = std::move(*line)](std::uint64_t count) {
        logger->warn("{}{}", line, runtime::folded_note(count));
      });
    }
  }
}

}  // namespace quennet::lag
