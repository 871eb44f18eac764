/*
 * Builds a marker update of the given action from the state's status and last server time.
 */
#include "relay/detail/child_item.hpp"

#include "state/edge_status.hpp"
#include "state/relay_state.hpp"

namespace quennet::relay {

corvel::FeatureUpdate marker(corvel::FeatureUpdateAction action, const state::AppState& state) {
  return state::marker_update(*state.signals.status, state.signals.last_server_time_ms.load(), action);
}

}  // namespace quennet::relay
