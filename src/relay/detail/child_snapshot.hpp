#pragma once

// Internal to the relay: the snapshot a child's stream sends first.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "relay/detail/child_item.hpp"
#include "relay/detail/child_stream.hpp"
#include "relay/detail/team_view.hpp"

namespace quennet::relay {

// The snapshot is taken when the child's connection first asks for an item: the team's flags as
// the store holds them then, shared with the other children. The child itself keeps only the
// deletes of its filter's missing keys and its place in the view.
class ChildSnapshot {
 public:
  bool started() const { return snapshot_started_; }
  void start(const ChildSetup& setup);

  // The deletes, the flags the child's filter lets through, then the completion marker; nullopt
  // once that was taken.
  std::optional<ChildItem> next_item(const ChildSetup& setup);

 private:
  std::shared_ptr<const TeamView> snapshot_view_;
  std::vector<std::string> snapshot_deletes_;
  std::size_t next_delete_ = 0;
  std::size_t next_flag_ = 0;
  bool snapshot_started_ = false;
  bool snapshot_complete_ = false;
};

}  // namespace quennet::relay
