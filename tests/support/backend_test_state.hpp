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

#include "config/edge_config.hpp"
#include "eventually.hpp"
#include "rpc/channel.hpp"
#include "rpc/feature_evaluation_client.hpp"
#include "grpc_client/credentials.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "runtime/time_source.hpp"
#include "test_doubles/fake_backend.hpp"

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
  // The longest pause between retries with a base delay of 1 ms.
  static constexpr std::chrono::milliseconds retry_pause_limit{16};

  explicit BackendTestState(config::EdgeConfig config = backend_test_config(),
                            state::FlagDefinitionBuilder builder = nullptr) {
    state::AppStateOptions options;
    options.open_backend_client = [this](const config::EdgeConfig&) {
      return state::BackendClientOpening{backend.connect(), {}};
    };
    options.flag_definition_builder = builder;
    options.time = time;
    options.blocking_executor = runtime.blocking_executor();
    auto built = state::build_app_state(config, "test-node", std::move(options));
    EXPECT_FALSE(built.error) << *built.error;
    state = std::move(built.state);
    // The pauses between retries (1, 2, 4 ms) pass on their own; tests move time across the
    // lifetimes and waits they are about.
    time->pass_short_sleeps(retry_pause_limit);
  }

  // A wait that was woken still has its deadline sleep pending on the manual time source until its
  // cancellation runs; the runtime must run it before it goes, or the sleep and the time source
  // keep each other alive.
  ~BackendTestState() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (time->sleeper_count() != 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Steady and wall time move together.
  void advance(std::chrono::nanoseconds step) { time->advance(step); }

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
  std::shared_ptr<runtime::ManualTimeSource> time = std::make_shared<runtime::ManualTimeSource>();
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
