/*
 * Checks how LagTracker groups late cycles into stalls, by replaying cycle timings on fixed
 * monotonic and wall clocks so each logged line is exact. Per these cases, a cycle at least 50 ms
 * past its 100 ms sleep opens or extends a stall, and the next on-time cycle closes it and returns
 * one line with the summed length, the start's wall time, the count of late cycles and the worst
 * lateness; a stall that never closes returns nothing.
 */
#include "lag/lag_monitor.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quennet::lag {
namespace {

using namespace std::chrono_literals;

// Replays cycles whose sleeps took 100 ms plus the given lateness and collects the lines logged.
std::vector<std::string> replay(const std::vector<std::chrono::microseconds>& latenesses) {
  LagTracker tracker("background");
  auto mono = std::chrono::steady_clock::time_point(1000s);
  auto wall = std::chrono::system_clock::time_point(1'700'000'000'000ms);
  std::vector<std::string> lines;
  for (auto lateness : latenesses) {
    // Each cycle begins where the previous one woke, so late cycles add up: 60, 200 and 70 ms late
    // give 160 + 300 + 170 = 630 ms.
    auto woke = mono + 100ms + lateness;
    if (auto line = tracker.on_cycle(mono, wall, woke)) lines.push_back(*line);
    wall += woke - mono;
    mono = woke;
  }
  return lines;
}

TEST(LagTracker, GroupsLateCyclesIntoEpisodes) {
  struct Case {
    const char* name;
    std::vector<std::chrono::microseconds> latenesses;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"cycles 40 ms late are on time", {40ms, 40ms, 40ms, 0ms}, {}},
      {"just below the threshold is on time", {49'999us, 0ms}, {}},
      {"one cycle exactly 50 ms late",
       {50ms, 0ms},
       {"background runtime stalled for 150 ms from unix_ms=1700000000000 (1 late ticks, worst 50 ms late)"}},
      {"three late cycles keep the worst",
       {60ms, 200ms, 70ms, 1ms},
       {"background runtime stalled for 630 ms from unix_ms=1700000000000 (3 late ticks, worst 200 ms late)"}},
      {"two stalls log two lines",
       {0ms, 80ms, 0ms, 55ms, 51ms, 0ms},
       {"background runtime stalled for 180 ms from unix_ms=1700000000100 (1 late ticks, worst 80 ms late)",
        "background runtime stalled for 306 ms from unix_ms=1700000000380 (2 late ticks, worst 55 ms late)"}},
      {"a stall that never ends logs nothing", {0ms, 300ms, 300ms}, {}},
      {"milliseconds are truncated",
       {50'999us, 0ms},
       {"background runtime stalled for 150 ms from unix_ms=1700000000000 (1 late ticks, worst 50 ms late)"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replay(c.latenesses), c.expected) << c.name;
  }
}

// A wake 5 s before the start gives negative lateness, which is treated as on time.
TEST(LagTracker, ClockGoingBackwardsCountsAsOnTime) {
  LagTracker tracker("http worker");
  auto mono = std::chrono::steady_clock::time_point(1000s);
  auto wall = std::chrono::system_clock::time_point(1s);
  EXPECT_FALSE(tracker.on_cycle(mono, wall, mono - 5s));
  EXPECT_FALSE(tracker.stalled());
}

}  // namespace
}  // namespace quennet::lag
