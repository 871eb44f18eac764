/*
 * Builds an edge application state for the local snapshot tests the way the program does, but with
 * a manual time source, a snapshot directory per test and a log capture at debug level.
 * SnapshotFixture creates the directory in SetUp and removes it in TearDown. build copies
 * EdgeSettings into an EdgeConfig and calls build_app_state with a backend opener that returns a
 * client built from nullptr. make_live then marks that state as served by the live stream. run
 * drives one coroutine to completion on the fixture's runtime and hands back its value.
 */
#pragma once
// A state of one edge for the local snapshot tests: built like the program builds it, with
// manual clocks, a snapshot directory of its own and every log line captured.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/time_source.hpp"
#include "rpc/feature_evaluation_client.hpp"
#include "logging/logging.hpp"
#include "file_log.hpp"
#include "logging_files.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

namespace quennet::snapshot_file::testing {

namespace fs = std::filesystem;

// Every log line of every target, as "LEVEL target message", from DEBUG up.
class CapturedLog : public quennet::testing::FileLog {
 public:
  CapturedLog() : FileLog("snapshot_log", "debug") {}

  // The lines that begin with `prefix`.
  std::vector<std::string> lines_starting(std::string_view prefix) const {
    std::vector<std::string> found;
    for (auto& line : lines()) {
      // starts_with is a plain prefix test, so a prefix such as "WARN" matches every warning line
      // whatever its target.
      if (line.starts_with(prefix)) found.push_back(line);
    }
    return found;
  }
};

inline std::string read_file(const fs::path& path) {
  // Binary mode lets the snapshot bytes pass through unchanged.
  std::ifstream file(path, std::ios::binary);
  std::stringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

inline void write_file(const fs::path& path, const std::string& bytes) {
  // The file is truncated, so afterwards it holds exactly `bytes`. The temporary stream flushes
  // and closes at the end of the statement.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// These are the only settings the snapshot tests vary. build copies each of them into the config
// and leaves every other EdgeConfig field at its default.
struct EdgeSettings {
  std::string client_id = "edge-client";
  std::string client_secret = "edge-secret";
  bool relay = false;
  std::uint64_t stale_if_error_secs = 3600;
  std::uint64_t max_capacity = 10000;
};

class SnapshotFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel processes and successive tests apart.
    // remove_all first clears anything an earlier run left under the same name.
    directory_ = fs::temp_directory_path() / ("quennet-snapshot-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(directory_);
    fs::create_directories(directory_);
  }
  void TearDown() override { fs::remove_all(directory_); }

  std::shared_ptr<state::AppState> build(const EdgeSettings& settings = {}) {
    config::EdgeConfig config;
    // The opener below returns its own client instead of one for this address.
    config.backend_grpc = "http://127.0.0.1:1";
    config.client_id = settings.client_id;
    config.client_secret = settings.client_secret;
    // Puts the snapshot in the per-test directory, which path_of also builds on.
    config.snapshot.dir = directory_.string();
    config.relay.enabled = settings.relay;
    config.resilience.client_stale_if_error_secs = settings.stale_if_error_secs;
    config.cache.max_capacity = settings.max_capacity;
    state::AppStateOptions options;
    options.open_backend_client = [](const config::EdgeConfig&) {
      return state::BackendClientOpening{std::make_shared<const rpc::FeatureEvaluationClient>(nullptr), {}};
    };
    options.blocking_executor = runtime_.blocking_executor();
    options.time = time_;
    auto built = state::build_app_state(config, "node-1", std::move(options));
    // EXPECT is used here because ASSERT cannot be used in a function that returns a value. The
    // streamed message is only evaluated when error is set.
    EXPECT_FALSE(built.error) << *built.error;
    return built.state;
  }

  // Serving the live stream's configuration, as after a completed stream snapshot.
  void make_live(state::AppState& state) {
    // Uses the manual wall clock, so synced_at agrees with the time the state was built with.
    const state::WallTime now = time_->wall_now();
    state.signals.status->modify([&](state::EdgeStatus& status) {
      status.synced_at = now;
      // Clears the lost-stream and snapshot-generated times, so nothing in the status still points
      // at an older source.
      status.stream_lost_at.reset();
      status.snapshot_generated_at.reset();
      status.config_source = state::ConfigSource::stream;
    });
    state.signals.stream_connected = true;
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // optional, because T need not be default-constructible. The outer coroutine returns int only
    // to fit runtime_.run; the real value comes out through result.
    std::optional<T> result;
    runtime_.run([&]() -> boost::asio::awaitable<int> {
      result.emplace(co_await std::move(task));
      co_return 0;
    });
    return std::move(*result);
  }

  fs::path path_of(const std::string& client_id = "edge-client") const {
    // This must agree with the name the program gives the local snapshot: local-<client id>.ksn in
    // the snapshot directory.
    return directory_ / ("local-" + client_id + ".ksn");
  }

  runtime::MainRuntime runtime_{2, 2};
  // Steady and wall time of the states built here.
  std::shared_ptr<runtime::ManualTimeSource> time_ = std::make_shared<runtime::ManualTimeSource>();
  // Set in SetUp, so build and path_of give useful paths only inside a test body.
  fs::path directory_;
};

}  // namespace quennet::snapshot_file::testing
