#pragma once

// Internal to the relay: the items a child's stream hands its connection, and the markers the
// relay makes for a child.

#include <utility>

#include "proto/messages.hpp"
#include "relay/detail/team_view.hpp"
#include "rpc/feature_evaluation_service.hpp"
#include "state/app_state.hpp"
#include "state/signals.hpp"

namespace quennet::relay {

// One item for the child: a snapshot item of the shared view, an update from the broadcast
// (shared with every child), or one the relay made for this child (or a status, or the end).
struct ChildItem {
  const TeamView::Flag* snapshot_item = nullptr;
  state::UpdateBroadcast::Update forwarded;
  rpc::StreamItem<corvel::FeatureUpdate> own;
};

// An item the relay made for this child alone.
inline ChildItem own(rpc::StreamItem<corvel::FeatureUpdate> item) {
  return ChildItem{nullptr, nullptr, std::move(item)};
}

// A marker of `action` carrying the edge's status and its last contact with the backend.
corvel::FeatureUpdate marker(corvel::FeatureUpdateAction action, const state::AppState& state);

}  // namespace quennet::relay
