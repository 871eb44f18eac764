#pragma once

// The state shared by every request and task. For now it holds what start-up knows; the stores,
// caches, queues and team binding join it as they are built.

#include <memory>
#include <optional>
#include <string>

#include "config/edge_config.hpp"

namespace quennet::state {

struct AppState {
  config::EdgeConfig config;
  std::string node_id;
};

// The receiving end of the evaluation-event queue, handed to the evaluation flush loop.
struct EvaluationEventReceiver {};

struct BuildAppStateResult {
  std::shared_ptr<AppState> state;
  EvaluationEventReceiver evaluation_receiver;
  std::optional<std::string> error;
};

BuildAppStateResult build_app_state(const config::EdgeConfig& config, const std::string& node_id);

}  // namespace quennet::state
