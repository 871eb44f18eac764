#include "state/app_state.hpp"

namespace quennet::state {

BuildAppStateResult build_app_state(const config::EdgeConfig& config, const std::string& node_id) {
  auto state = std::make_shared<AppState>();
  state->config = config;
  state->node_id = node_id;
  return {std::move(state), {}, std::nullopt};
}

}  // namespace quennet::state
