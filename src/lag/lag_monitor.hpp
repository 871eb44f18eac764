#pragma once

// The lag monitor: notices when a runtime wakes its timers late and logs each stall once, at most
// one line per runtime::folding_period, which stands for the stalls it folds.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "runtime/time_source.hpp"

namespace quennet::lag {

inline constexpr std::chrono::milliseconds cycle_period{100};
inline constexpr std::chrono::milliseconds lateness_threshold{50};

// One stall: consecutive cycles that woke up at least lateness_threshold late.
struct LagEpisode {
  std::chrono::system_clock::time_point started_unix;
  std::chrono::steady_clock::time_point started_at;
  std::chrono::steady_clock::duration worst_lateness{};
  std::uint32_t late_ticks = 0;
};

// The monitor's state machine without the sleeping, so that stalls can be replayed in tests.
class LagTracker {
 public:
  explicit LagTracker(std::string_view label) : label_(label) {}

  // Feeds one finished cycle: its marks taken before the sleep and the monotonic instant after it.
  // Returns the WARN line to log when this cycle closes an episode.
  std::optional<std::string> on_cycle(std::chrono::steady_clock::time_point cycle_start,
                                      std::chrono::system_clock::time_point cycle_start_wall,
                                      std::chrono::steady_clock::time_point woke_at);

  bool stalled() const { return episode_.has_value(); }

 private:
  std::string label_;
  std::optional<LagEpisode> episode_;
};

// Sleeps cycle_period for ever on the runtime it runs on, on the given time source, and logs each
// stall episode once the runtime is back on time (target "quennet::lag"), the label first: one
// label per runtime tells their lines apart. Ends only when its runtime drops it.
boost::asio::awaitable<void> run_lag_monitor(std::string label, std::shared_ptr<const runtime::TimeSource> time);

}  // namespace quennet::lag
