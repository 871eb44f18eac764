#pragma once

// Shared by the evaluation endpoint tests: an AppState as start-up builds it, whose backend client
// talks to an in-process fake backend and whose evaluation-event queue is read by the test, flag
// messages, and requests answered by a worker's application without a socket.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/verb.hpp>
#include <gtest/gtest.h>

#include "config/edge_config.hpp"
#include "rpc/channel.hpp"
#include "rpc/feature_evaluation_client.hpp"
#include "handlers/app_factory.hpp"
#include "handlers/flag_conversion.hpp"
#include "handlers/openapi_document.hpp"
#include "http_server/application.hpp"
#include "proto/codec.hpp"
#include "proto/messages.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "state/evaluation_events.hpp"
#include "runtime/time_source.hpp"
#include "test_doubles/fake_backend.hpp"
#include "evaluation_queue_test_support.hpp"

namespace quennet::handlers::testing {

inline constexpr std::string_view edge_client_id = "6f1c2b7e-3d4a-4f5b-8c9d-0e1f2a3b4c5d";
inline constexpr std::string_view edge_client_secret = "edge-secret";
inline constexpr std::string_view sdk_client_id = "0b6f7c1d-2e3a-4b5c-9d8e-7f6a5b4c3d2e";
inline constexpr std::string_view sdk_client_secret = "sdk-secret";
inline constexpr std::string_view web_client_id = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
inline constexpr std::string_view web_client_secret = "web-secret";

inline config::EdgeConfig evaluation_test_config() {
  config::EdgeConfig config;
  config.backend_grpc = "http://127.0.0.1:1";
  config.http_addr = "127.0.0.1:0";
  config.client_id = std::string(edge_client_id);
  config.client_secret = std::string(edge_client_secret);
  config.retry.base_delay_ms = 0;
  config.retry.max_attempts = 1;
  return config;
}

inline corvel::GetClientInfoResponse client_info(std::string_view id, std::string team = "team-a",
                                                 std::string client_type = "server") {
  corvel::GetClientInfoResponse info;
  info.id = std::string(id);
  info.team_id = std::move(team);
  info.name = "Client " + info.id;
  info.enabled = true;
  info.client_type = std::move(client_type);
  info.environment_id = "env-1";
  return info;
}

// A flag of `team` that serves variant "on" (value `on_value`, a JSON text) to everyone in env-1.
inline corvel::FeatureFull make_flag(std::string id, std::string key, std::string team = "team-a",
                                     std::string on_value = "\"blue\"") {
  corvel::FeatureFull feature;
  feature.id = std::move(id);
  feature.key = std::move(key);
  feature.team_id = std::move(team);
  feature.feature_type = "Multivariate";
  feature.active = true;
  feature.kill_switch_enabled = true;
  corvel::StageCriterionFull criterion;
  criterion.priority = 1;
  criterion.variant_selection_mode = "SPECIFIC_VARIANT";
  criterion.selected_variant_control = "on";
  corvel::FeatureStageFull stage;
  stage.environment_id = "env-1";
  stage.enabled = true;
  stage.criterias.push_back(std::move(criterion));
  feature.stages.push_back(std::move(stage));
  feature.variants.push_back({"on", std::move(on_value)});
  feature.variants.push_back({"off", "\"grey\""});
  return feature;
}

struct Answer {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of the header, "<absent>" when there is none.
  std::string header(std::string_view name) const {
    for (const auto& [field, value] : headers) {
      if (field == name) return value;
    }
    return "<absent>";
  }
  std::vector<std::string> header_names() const {
    std::vector<std::string> names;
    for (const auto& [field, value] : headers) names.push_back(field);
    return names;
  }
};

// A request to the route table as a client would send it: host set, a length for every POST.
inline http_server::Request make_request(boost::beast::http::verb method, std::string target, std::string body,
                                         const std::vector<std::pair<std::string, std::string>>& headers) {
  http_server::Request request{method, target, 11};
  request.set("host", "edge.test");
  for (const auto& [name, value] : headers) request.insert(name, value);
  if (!body.empty() || method == boost::beast::http::verb::post) {
    request.set("content-length", std::to_string(body.size()));
  }
  request.body() = std::move(body);
  return request;
}

inline Answer read_answer(const http_server::Response& response) {
  Answer answer;
  answer.status = response.result_int();
  for (const auto& field : response) {
    answer.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  answer.body = response.body();
  return answer;
}

class EvaluationTestState {
 public:
  explicit EvaluationTestState(config::EdgeConfig config = evaluation_test_config(), bool serve_http = true) {
    state::AppStateOptions options;
    options.open_backend_client = [this](const config::EdgeConfig&) {
      return state::BackendClientOpening{backend.connect(), {}};
    };
    options.flag_definition_builder = &build_flag_definition;
    options.time = time;
    options.blocking_executor = runtime.blocking_executor();
    auto built = state::build_app_state(config, "test-node", std::move(options));
    EXPECT_FALSE(built.error) << *built.error;
    state = std::move(built.state);
    events = std::move(built.evaluation_receiver);
    // The pause before the one retry (1 ms) passes on its own; tests move time across the lifetimes
    // they are about.
    time->pass_short_sleeps(std::chrono::milliseconds(16));
    // The worker's lag monitor is spawned on a context that never runs.
    application = app_factory(build_openapi_document(), state, serve_http)(idle.get_executor());
  }

  // Runs one coroutine to its end on the runtime and returns its value.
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

  Answer request(boost::beast::http::verb method, std::string target, std::string body = {},
                 std::vector<std::pair<std::string, std::string>> headers = {{"content-type", "application/json"}}) {
    http_server::Request request = make_request(method, std::move(target), std::move(body), headers);
    return read_answer(run([&]() { return application->handle(request); }));
  }

  // A POST with an SDK key of `client_id`.`secret`.
  Answer post_as(std::string_view client_id, std::string_view secret, std::string target, std::string body,
                 std::vector<std::pair<std::string, std::string>> extra_headers = {}) {
    std::vector<std::pair<std::string, std::string>> headers{
        {"content-type", "application/json"},
        {"authorization", "Bearer " + std::string(client_id) + "." + std::string(secret)}};
    for (auto& header : extra_headers) headers.push_back(std::move(header));
    return request(boost::beast::http::verb::post, std::move(target), std::move(body), std::move(headers));
  }

  // Stores a flag as the update stream would and binds its team when none is bound.
  void store(const corvel::FeatureFull& feature) {
    state::check_reported_team(*state->stores.team_binding, feature.team_id, true);
    state->stores.feature_cache->cache_feature(std::make_shared<const corvel::FeatureFull>(feature));
  }

  // The queued events as the backend will read them, without the edge's credentials.
  std::vector<corvel::FeatureEvaluationEvent> take_events() {
    std::vector<corvel::FeatureEvaluationEvent> decoded;
    for (const auto& event : ::quennet::testing::take_queued_events(events.queue(), 1000)) {
      std::string body(event.head());
      body += event.tail();
      auto message = corvel::decode<corvel::FeatureEvaluationEvent>(body);
      EXPECT_TRUE(message);
      if (message) decoded.push_back(std::move(message).value());
    }
    return decoded;
  }
  std::vector<state::StampedAssignmentRow> take_rows() {
    std::vector<state::StampedAssignmentRow> rows;
    while (auto row = state::pop_assignment_row(*state->stores.assignment_queue)) rows.push_back(std::move(*row));
    return rows;
  }

  quennet::testing::FakeBackend backend;
  runtime::MainRuntime runtime{2, 1};
  std::shared_ptr<runtime::ManualTimeSource> time = std::make_shared<runtime::ManualTimeSource>();
  std::shared_ptr<state::AppState> state;
  state::EvaluationEventReceiver events;
  boost::asio::io_context idle;
  std::unique_ptr<http_server::Application> application;
};

}  // namespace quennet::handlers::testing
