#pragma once

// An AppState whose shared backend client talks to an in-process fake backend, with clocks that
// tests move by hand, and a runtime to run coroutines on. Shared by the backend-link and handler
// tests.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "cache/clock.hpp"
#include "config/edge_config.hpp"
#include "eventually.hpp"
#include "fake_backend.hpp"
#include "grpc/channel.hpp"
#include "grpc/feature_evaluation_client.hpp"
#include "grpc_client/credentials.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "state/wall_clock.hpp"

namespace quennet::testing {

inline config::EdgeConfig backend_test_config() {
  config::EdgeConfig config;
  config.backend_grpc = "http://127.0.0.1:1";
  config.http_addr = "127.0.0.1:0";
  config.client_id = "6f1c2b7e-3d4a-4f5b-8c9d-0e1f2a3b4c5d";
  config.client_secret = "edge-secret";
  // Retries wait 1, 2, 4 ms.
  config.retry.base_delay_ms = 0;
  return config;
}

class BackendTestState {
 public:
  explicit BackendTestState(config::EdgeConfig config = backend_test_config(),
                            state::FlagDefinitionBuilder builder = nullptr) {
    state::AppStateOptions options;
    options.open_backend_client = [this](const config::EdgeConfig&) {
      return state::BackendClientOpening{backend.connect(), {}};
    };
    options.flag_definition_builder = builder;
    options.clock = monotonic;
    options.wall_clock = wall;
    options.blocking_executor = runtime.blocking_executor();
    auto built = state::build_app_state(config, "test-node", std::move(options));
    EXPECT_FALSE(built.error) << *built.error;
    state = std::move(built.state);
    settings.wall_clock = wall;
  }

  // Both clocks move together.
  void advance(std::chrono::nanoseconds step) {
    monotonic->advance(step);
    wall->advance(step);
  }

  // Runs one coroutine to its end and returns its value.
  template <class F>
  auto run(F body) {
    using T = typename decltype(body())::value_type;
    std::optional<T> result;
    runtime.run([&]() -> boost::asio::awaitable<int> {
      result.emplace(co_await body());
      co_return 0;
    });
    return std::move(*result);
  }

  FakeBackend backend;
  runtime::MainRuntime runtime{2, 1};
  std::shared_ptr<cache::ManualClock> monotonic = std::make_shared<cache::ManualClock>(1'000'000'000);
  std::shared_ptr<state::ManualWallClock> wall =
      std::make_shared<state::ManualWallClock>(state::WallTime(std::chrono::seconds(1'700'000'000)));
  std::shared_ptr<state::AppState> state;
  grpc_client::CredentialCheckSettings settings;
};

// A backend answer that blocks until the test lets it go.
class Gate {
 public:
  void open() { promise_.set_value(); }
  void wait() const { future_.wait(); }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
};

inline corvel::GetClientInfoResponse client_info(std::string id, std::string team = "team-a") {
  corvel::GetClientInfoResponse info;
  info.id = std::move(id);
  info.team_id = std::move(team);
  info.name = "Client " + info.id;
  info.enabled = true;
  info.client_type = "server";
  info.environment_id = "env-1";
  return info;
}

}  // namespace quennet::testing
