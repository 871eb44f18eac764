#pragma once

// An edge wired as the program wires it, for tests that put edges in front of one another: its
// backend client and its update stream reach `backend_grpc` over channels of their own, its HTTP
// application answers requests without a socket, and in relay mode it serves child edges on a
// loopback port of its own. Time that the stream and the relay wait on moves only when the test
// moves it, so that no heartbeat, reconnect or re-check happens behind the test's back.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/verb.hpp>
#include <gtest/gtest.h>

#include "config/edge_config.hpp"
#include "eventually.hpp"
#include "evaluation_test_support.hpp"
#include "rpc/channel.hpp"
#include "rpc/feature_evaluation_client.hpp"
#include "grpc_client/backend_endpoint.hpp"
#include "grpc_client/stream.hpp"
#include "handlers/app_factory.hpp"
#include "handlers/flag_conversion.hpp"
#include "handlers/openapi_document.hpp"
#include "http_server/application.hpp"
#include "relay/relay_server.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "runtime/time_source.hpp"
#include "startup/startup_checks.hpp"
#include "state/app_state.hpp"
#include "state/relay_state.hpp"

namespace quennet::testing {

class WiredEdge {
 public:
  explicit WiredEdge(config::EdgeConfig config) : config_(std::move(config)) {
    state::AppStateOptions options;
    options.flag_definition_builder = &handlers::build_flag_definition;
    options.blocking_executor = runtime.blocking_executor();
    options.open_backend_client = [](const config::EdgeConfig& edge) -> state::BackendClientOpening {
      auto endpoint = grpc_client::build_backend_endpoint(edge.backend_grpc, edge.grpc);
      if (!endpoint.endpoint) return {nullptr, endpoint.error};
      auto channel = rpc::Channel::open(endpoint.endpoint->channel, rpc::ChannelUse::shared, edge.grpc.compression);
      return {std::make_shared<const rpc::FeatureEvaluationClient>(std::move(channel)), {}};
    };
    auto built = state::build_app_state(config_, "node-" + config_.client_id, std::move(options));
    EXPECT_FALSE(built.error) << *built.error;
    state = std::move(built.state);
    events = std::move(built.evaluation_receiver);
    // The worker's lag monitor is spawned on a context that never runs.
    application =
        handlers::app_factory(handlers::build_openapi_document(), state, config_.relay.serve_http)(idle.get_executor());
  }

  ~WiredEdge() {
    for (auto& task : tasks_) task.abort();
    for (auto& task : tasks_) EXPECT_TRUE(eventually([&] { return task.is_finished(); }));
    // The tasks' companions (the stream's heartbeat and node reports, the relay's children, which
    // end with its server) end on their own strands a moment later: the runtime must not stop
    // before, or their waits would keep what they hold alive.
    if (state->backend.relay) {
      EXPECT_TRUE(eventually([&] {
        return state::child_count(*state->backend.relay->children) == 0 &&
               state->backend.relay->updates.receiver_count() == 0;
      }));
    }
    EXPECT_TRUE(eventually([&] { return time->sleeper_count() == 0; }));
  }

  WiredEdge(const WiredEdge&) = delete;
  WiredEdge& operator=(const WiredEdge&) = delete;

  // The update stream towards `backend_grpc`.
  void start_update_stream() {
    grpc_client::UpdateStreamSettings settings;
    settings.backend_grpc = config_.backend_grpc;
    settings.grpc = config_.grpc;
    settings.time = time;
    tasks_.push_back(runtime::spawn_abortable(
        runtime.executor(), grpc_client::run_update_stream(state, std::move(settings)), "update stream"));
  }

  // The relay's gRPC server on a fresh loopback port, over TLS with `identity`, else in plaintext;
  // returns the child edges' `backend_grpc` for it.
  std::string start_relay_server(std::optional<startup::RelayTlsIdentity> identity = std::nullopt) {
    const bool tls = identity.has_value();
    boost::asio::ip::tcp::acceptor listener(runtime.executor(),
                                            boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    const auto port = listener.local_endpoint().port();
    tasks_.push_back(runtime::spawn_abortable(
        runtime.executor(), relay::run_relay_grpc_server(std::move(listener), state, std::move(identity), time),
        "relay gRPC server"));
    return (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port);
  }

  handlers::testing::Answer request(boost::beast::http::verb method, std::string target, std::string body = {},
                                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    http_server::Request request = handlers::testing::make_request(method, std::move(target), std::move(body), headers);
    std::optional<http_server::Response> response;
    runtime.run([&]() -> boost::asio::awaitable<int> {
      response.emplace(co_await application->handle(request));
      co_return 0;
    });
    return handlers::testing::read_answer(*response);
  }

  // An OFREP evaluation of one flag with the SDK key `client_id`.`secret`.
  handlers::testing::Answer evaluate_flag(std::string_view client_id, std::string_view secret, std::string key,
                                          std::string body = R"({"context":{"targetingKey":"user-1"}})") {
    return request(boost::beast::http::verb::post, "/ofrep/v1/evaluate/flags/" + key, std::move(body),
                   {{"content-type", "application/json"},
                    {"authorization", "Bearer " + std::string(client_id) + "." + std::string(secret)}});
  }

  const config::EdgeConfig& config() const { return config_; }

 private:
  config::EdgeConfig config_;

 public:
  runtime::MainRuntime runtime{2, 2};
  std::shared_ptr<runtime::ManualTimeSource> time = std::make_shared<runtime::ManualTimeSource>();
  std::shared_ptr<state::AppState> state;
  // Kept open and unread: the edge's evaluations queue their events as usual.
  state::EvaluationEventReceiver events;
  boost::asio::io_context idle;
  std::unique_ptr<http_server::Application> application;

 private:
  std::vector<runtime::AbortHandle> tasks_;
};

}  // namespace quennet::testing
