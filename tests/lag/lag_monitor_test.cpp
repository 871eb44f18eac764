#include "lag/lag_monitor.hpp"

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "captured_log.hpp"
#include "runtime/rate_limited_report.hpp"
#include "runtime/time_source.hpp"

namespace quennet::lag {
namespace {

using namespace std::chrono_literals;

// A monitor on a runtime that the test runs by hand, on time that the test moves.
class MonitorOnManualTime {
 public:
  MonitorOnManualTime() {
    boost::asio::co_spawn(context_, run_lag_monitor("background", time_), boost::asio::detached);
    run();
  }
  // Wakes the monitor's last sleep: the runtime then drops it, with nothing left on the time source.
  ~MonitorOnManualTime() { time_->advance(1h); }

  // One stall: a cycle that wakes `late` late, then one on time that ends the stall.
  void stall(std::chrono::milliseconds late) {
    time_->advance(cycle_period + late);
    run();
    time_->advance(cycle_period);
    run();
  }

 private:
  void run() {
    context_.restart();
    context_.poll();
    ASSERT_EQ(time_->sleeper_count(), 1u);
  }

  std::shared_ptr<runtime::ManualTimeSource> time_ = std::make_shared<runtime::ManualTimeSource>();
  boost::asio::io_context context_;
};

// Load from outside can stall a runtime as often as it likes.
TEST(LagMonitor, StallsInABurstAreOneLineAndTheNextCountsThoseItFolded) {
  handlers::testing::CapturedLog log("quennet::lag");
  MonitorOnManualTime monitor;
  for (int stall = 0; stall < 3; ++stall) monitor.stall(100ms);
  monitor.stall(runtime::folding_period);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "warning|background runtime stalled for 200 ms from unix_ms=1700000000000 (1 late ticks, worst 100 ms "
                "late)",
                "warning|background runtime stalled for 10100 ms from unix_ms=1700000000900 (1 late ticks, worst 10000 "
                "ms late) (2 like it folded)"}));
}

}  // namespace
}  // namespace quennet::lag
