// How fast the edge applies a full snapshot of 10,000 flags, and how its HTTP answers fare
// meanwhile. Prints:
//   1. the CPU time of the stream handling alone for the 10,000 snapshot items and their
//      completion marker (the updates handed to the handler in-process, best of several rounds);
//   2. the same snapshot through the real update-stream task against the in-process fake backend
//      over gRPC: wall time from the subscription's arrival to the applied completion, with the
//      process's CPU time over that span (backend, gRPC and edge together), and when the backend's
//      server had taken the last update to write it (the edge's own lag is the difference);
//   3. the latency of OFREP single-flag answers served by the HTTP application while (2) runs.

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "config/edge_config.hpp"
#include "grpc_client/stream.hpp"
#include "handlers/app_factory.hpp"
#include "handlers/flag_conversion.hpp"
#include "handlers/openapi_document.hpp"
#include "http_server/application.hpp"
#include "logging/logging.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "state/app_state.hpp"
#include "test_doubles/fake_backend.hpp"

namespace {

using namespace quennet;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int flag_count = 10'000;
constexpr const char* client_id = "6f1c2b7e-3d4a-4f5b-8c9d-0e1f2a3b4c5d";
constexpr const char* client_secret = "bench-secret";

double process_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// A flag with one stage, a rule and two variants: the shape of a typical definition.
corvel::FeatureFull make_flag(int index) {
  corvel::FeatureFull feature;
  feature.id = "id-" + std::to_string(index);
  feature.key = "flag-" + std::to_string(index);
  feature.team_id = "team-bench";
  feature.feature_type = "Multivariate";
  feature.active = true;
  feature.kill_switch_enabled = true;
  corvel::RuleCondition condition;
  condition.context_key = "country";
  condition.operator_ = "IN";
  condition.value = R"(["NL","DE"])";
  corvel::RuleGroup group;
  group.logic_operator = "AND";
  group.conditions.push_back(condition);
  corvel::StageCriterionFull criterion;
  criterion.priority = 1;
  criterion.variant_selection_mode = "SPECIFIC_VARIANT";
  criterion.selected_variant_control = "on";
  criterion.rule_groups.push_back(group);
  corvel::FeatureStageFull stage;
  stage.environment_id = "env-1";
  stage.enabled = true;
  stage.criterias.push_back(criterion);
  feature.stages.push_back(stage);
  feature.variants.push_back({"on", "\"blue\""});
  feature.variants.push_back({"off", "\"grey\""});
  return feature;
}

std::vector<corvel::FeatureUpdate> snapshot() {
  std::vector<corvel::FeatureUpdate> updates;
  updates.reserve(flag_count + 1);
  for (int i = 0; i < flag_count; ++i) {
    corvel::FeatureUpdate update;
    update.action = static_cast<std::int32_t>(corvel::FeatureUpdateAction::SNAPSHOT_ITEM);
    update.feature = make_flag(i);
    update.feature_key = update.feature->key;
    updates.push_back(std::move(update));
  }
  corvel::FeatureUpdate complete;
  complete.action = static_cast<std::int32_t>(corvel::FeatureUpdateAction::SNAPSHOT_COMPLETE);
  complete.server_time_unix_ms = 1'800'000'000'000;
  updates.push_back(std::move(complete));
  return updates;
}

struct Edge {
  explicit Edge(testing::FakeBackend& backend) {
    config::EdgeConfig config;
    config.backend_grpc = backend.address();
    config.http_addr = "127.0.0.1:0";
    config.client_id = client_id;
    config.client_secret = client_secret;
    config.cache.max_capacity = 2 * flag_count;
    state::AppStateOptions options;
    options.open_backend_client = [&backend](const config::EdgeConfig&) {
      return state::BackendClientOpening{backend.connect(), {}};
    };
    options.flag_definition_builder = &handlers::build_flag_definition;
    options.blocking_executor = runtime.blocking_executor();
    auto built = state::build_app_state(config, "bench-node", std::move(options));
    if (built.error) throw std::runtime_error(*built.error);
    state = std::move(built.state);
  }

  runtime::MainRuntime runtime{4, 2};
  std::shared_ptr<state::AppState> state;
};

corvel::GetClientInfoResponse bench_client() {
  corvel::GetClientInfoResponse info;
  info.id = client_id;
  info.team_id = "team-bench";
  info.enabled = true;
  info.client_type = "server";
  info.environment_id = "env-1";
  return info;
}

// (1) The handling alone.
double handling_cpu_ms(testing::FakeBackend& backend) {
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    Edge edge(backend);
    std::vector<corvel::FeatureUpdate> updates = snapshot();
    double spent = 0;
    edge.runtime.run([&]() -> boost::asio::awaitable<int> {
      co_await state::switch_team(edge.state, "team-bench");
      grpc_client::StreamUpdateHandler handler(edge.state, runtime::system_time_source());
      const double start = process_cpu_ms();
      for (auto& update : updates) co_await handler.handle(std::move(update));
      spent = process_cpu_ms() - start;
      co_return 0;
    });
    if (state::count_team_features(*edge.state) != flag_count) throw std::runtime_error("snapshot not applied");
    best = std::min(best, spent);
  }
  return best;
}

}  // namespace

int main() {
  testing::FakeBackend backend;
  backend.get_client_info.answer(bench_client());
  backend.stream_answer_capacity(2 * flag_count);

  const double handling = handling_cpu_ms(backend);
  std::printf("stream handling of a %d-flag snapshot: %.1f ms CPU (best of 5)\n", flag_count, handling);

  // (2) and (3): the real task over gRPC, first alone, then with HTTP answers alongside.
  auto updates = std::make_shared<std::vector<corvel::FeatureUpdate>>(snapshot());
  bool all_applied = true;
  for (const bool with_requests : {false, true}) {
    Edge edge(backend);
    std::atomic<std::int64_t> subscribed_at{0};
    std::atomic<testing::FakeStreamSession*> subscribed{nullptr};
    backend.on_stream_request([&](testing::FakeStreamSession& session, const corvel::StreamRequest& request) {
      if (!std::holds_alternative<corvel::SubscribeRequest>(request.payload)) return;
      subscribed_at = Clock::now().time_since_epoch().count();
      for (const auto& update : *updates) session.push(update);
      subscribed = &session;
    });
    boost::asio::io_context idle;
    auto application = handlers::app_factory(handlers::build_openapi_document(), edge.state, true)(idle.get_executor());
    // One flag is there before the snapshot, as after an earlier stream.
    edge.state->stores.feature_cache->cache_feature(std::make_shared<const corvel::FeatureFull>(make_flag(0)));

    std::atomic<bool> applying{true};
    std::vector<double> latencies_us;
    std::thread requests;
    if (with_requests) {
      requests = std::thread([&] {
        http_server::Request request{boost::beast::http::verb::post, "/ofrep/v1/evaluate/flags/flag-0", 11};
        request.set("host", "edge.bench");
        request.set("content-type", "application/json");
        request.set("authorization", std::string("Bearer ") + client_id + "." + client_secret);
        request.body() = R"({"context":{"targetingKey":"user-1","country":"NL"}})";
        request.set("content-length", std::to_string(request.body().size()));
        while (applying.load()) {
          const auto start = Clock::now();
          edge.runtime.run([&]() -> boost::asio::awaitable<int> {
            auto response = co_await application->handle(request);
            co_return static_cast<int>(response.result_int());
          });
          latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
      });
    }

    grpc_client::UpdateStreamSettings settings;
    settings.backend_grpc = backend.address();
    auto task = runtime::spawn_abortable(edge.runtime.executor(), grpc_client::run_update_stream(edge.state, settings),
                                         "update stream");
    while (subscribed_at.load() == 0) std::this_thread::sleep_for(100us);
    const double cpu_start = process_cpu_ms();
    // When the backend has handed its last update to its server: whether the edge keeps up with the
    // backend's sending, or the sending bounds the figure.
    std::optional<Clock::time_point> handed_over;
    while (!edge.state->signals.team_switch->stream_snapshot_done.load()) {
      const testing::FakeStreamSession* session = subscribed.load();
      if (!handed_over && session && session->unsent() == 0) handed_over = Clock::now();
      std::this_thread::sleep_for(50us);
    }
    const auto done = Clock::now();
    if (!handed_over) handed_over = done;
    const double cpu = process_cpu_ms() - cpu_start;
    applying = false;
    if (requests.joinable()) requests.join();
    task.abort();
    // The runtime goes with the edge: the task, and the call it holds, must be over first.
    while (!task.is_finished()) std::this_thread::sleep_for(100us);
    all_applied = all_applied && state::count_team_features(*edge.state) == flag_count;

    const auto since_subscription = [&](Clock::time_point at) {
      return std::chrono::duration<double, std::milli>(at.time_since_epoch() - Clock::duration(subscribed_at.load()))
          .count();
    };
    const double wall_ms = since_subscription(done);
    if (!with_requests) {
      std::printf(
          "snapshot of %d flags over gRPC: applied %.1f ms after the subscription arrived, %.1f ms process CPU "
          "(backend, gRPC and edge); the backend's server had taken the last update after %.1f ms\n",
          flag_count, wall_ms, cpu, since_subscription(*handed_over));
      continue;
    }
    std::sort(latencies_us.begin(), latencies_us.end());
    if (!latencies_us.empty()) {
      auto at = [&](double q) { return latencies_us[static_cast<std::size_t>(q * (latencies_us.size() - 1))]; };
      std::printf(
          "OFREP single-flag answers while the snapshot is applied (%.1f ms): %zu requests, p50 %.0f us, p99 %.0f us, "
          "max %.0f us\n",
          wall_ms, latencies_us.size(), at(0.5), at(0.99), latencies_us.back());
    }
  }
  backend.on_stream_request(nullptr);
  return all_applied ? 0 : 1;
}
