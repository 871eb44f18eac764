#pragma once

// Shared helpers of the state tests: flag messages, clocks that move together, and a log file to
// read the lines back from.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "file_log.hpp"
#include "logging/logging.hpp"
#include "proto/messages.hpp"
#include "runtime/time_source.hpp"
#include "state/wall_time.hpp"

namespace quennet::state::testing {

inline std::shared_ptr<const corvel::FeatureFull> make_feature(std::string id, std::string key, std::string team,
                                                               std::vector<std::string> dependencies = {},
                                                               bool enabled = true) {
  auto feature = std::make_shared<corvel::FeatureFull>();
  feature->id = std::move(id);
  feature->key = std::move(key);
  feature->team_id = std::move(team);
  feature->active = enabled;
  feature->kill_switch_enabled = enabled;
  for (auto& dependency : dependencies) feature->dependencies.push_back({feature->id, std::move(dependency)});
  return feature;
}

// Time that the test moves: steady and wall time together, or wall time alone.
struct Clocks {
  std::shared_ptr<runtime::ManualTimeSource> time = std::make_shared<runtime::ManualTimeSource>();

  void advance(std::chrono::nanoseconds step) const { time->advance(step); }
  void advance_wall(std::chrono::nanoseconds step) const { time->set_wall(time->wall_now() + step); }
  WallTime now() const { return time->wall_now(); }
};

// Every log line of every target from INFO up, as "LEVEL target message".
class CapturedLog : public quennet::testing::FileLog {
 public:
  CapturedLog() : FileLog("state_log", "info") {}
};

}  // namespace quennet::state::testing
