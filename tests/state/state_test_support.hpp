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

// Sends every log line to a file of its own, as "LEVEL target message".
class CapturedLog {
 public:
  CapturedLog() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("quennet_state_log_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".log");
    const std::string yaml = "appenders:\n  capture:\n    kind: file\n    path: '" + path_.string() +
                             "'\n    encoder: {kind: pattern, pattern: '{l} {t} {m}{n}'}\n"
                             "root: {level: info, appenders: [capture]}\n";
    auto error = logging::init_from_text(yaml, "state-test.yaml");
    EXPECT_FALSE(error) << *error;
  }
  ~CapturedLog() {
    (void)logging::init_from_text("root: {level: off}\n", "silent.yaml");
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }

  std::vector<std::string> lines() const {
    logging::flush_all();
    std::vector<std::string> read;
    std::ifstream file(path_);
    for (std::string line; std::getline(file, line);) read.push_back(line);
    return read;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace quennet::state::testing
