/*
 * Sends a child its team's flags in order: first deletes for the filter's keys the team lacks,
 * then the team's flags that pass the filter, then the snapshot-complete marker, after which it
 * returns nothing.
 */
#include "relay/detail/child_snapshot.hpp"

#include <iterator>
#include <set>
#include <utility>

#include "state/feature_store.hpp"
#include "state/relay_state.hpp"

namespace quennet::relay {

void ChildSnapshot::start(const ChildSetup& setup) {
  snapshot_started_ = true;
  snapshot_view_ = setup.views->current(*setup.state->stores.feature_cache, setup.team);
  if (!setup.filter) return;
  // Keys the child asked for that the view lacks are sent as deletes.
  std::set<std::string> missing = *setup.filter;
  for (const auto& flag : snapshot_view_->flags) missing.erase(flag.feature->key);
  // std::set orders the keys ascending by bytes.
  snapshot_deletes_.assign(std::make_move_iterator(missing.begin()), std::make_move_iterator(missing.end()));
}

std::optional<ChildItem> ChildSnapshot::next_item(const ChildSetup& setup) {
  if (snapshot_complete_) return std::nullopt;
  if (next_delete_ < snapshot_deletes_.size()) {
    return own(state::snapshot_delete_update(std::move(snapshot_deletes_[next_delete_++])));
  }
  const auto& flags = snapshot_view_->flags;
  while (next_flag_ < flags.size()) {
    const TeamView::Flag& flag = flags[next_flag_++];
    if (!setup.filter || setup.filter->contains(flag.feature->key)) return ChildItem{&flag, nullptr, {}};
  }
  // Sent: the child no longer needs the view.
  snapshot_complete_ = true;
  // Frees the view and the deletes once the snapshot is done; later calls return nullopt at once.
  snapshot_deletes_ = {};
  snapshot_view_.reset();
  return own(marker(corvel::FeatureUpdateAction::SNAPSHOT_COMPLETE, *setup.state));
}

}  // namespace quennet::relay
