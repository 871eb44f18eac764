#pragma once

// The flags of the served team as children take them in their snapshots: one immutable view per
// version of the store, shared by every child that starts its snapshot while that version lasts.
// A view holds handles to the stored flags, not copies, and each flag's encoding as a snapshot item
// (but for the item's own message id) made once for all children, so that a child's snapshot costs
// the relay a cursor into the view until its connection takes the next item.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "rpc/feature_evaluation_service.hpp"
#include "proto/messages.hpp"
#include "state/feature_store.hpp"
#include "state/signals.hpp"

namespace quennet::relay {

struct TeamView {
  struct Flag {
    std::shared_ptr<const corvel::FeatureFull> feature;
    // The fields of the flag's snapshot item that follow its message id and action (the feature
    // and its key), encoded.
    std::shared_ptr<const std::string> item_fields;
  };

  std::string team;
  state::MappedFeatureCache::Version version;
  std::vector<Flag> flags;  // in the store's order
};

// Hands out the view of the store's current version, built at most once per version. Safe for
// concurrent use.
class TeamViews {
 public:
  std::shared_ptr<const TeamView> current(const state::MappedFeatureCache& store, const std::string& team);

 private:
  std::mutex mutex_;
  std::shared_ptr<const TeamView> last_;  // guarded by mutex_
};

// The encodings of the updates the broadcast forwards, made once per update for every child that
// takes it (a forwarded update goes to every child byte for byte as published). Keeps the latest
// `capacity` updates and their encodings, as many of them as fit in `max_bytes` of encodings (the
// newest always); a child further behind than that encodes its own copy. Safe for concurrent use.
class UpdateEncodings {
 public:
  UpdateEncodings(std::size_t capacity, std::size_t max_bytes) : capacity_(capacity), max_bytes_(max_bytes) {}

  std::shared_ptr<const std::string> encoded(const state::UpdateBroadcast::Update& update);

 private:
  std::shared_ptr<const std::string> find_locked(const corvel::FeatureUpdate* update) const;
  void forget_oldest_locked();

  const std::size_t capacity_;
  const std::size_t max_bytes_;
  std::mutex mutex_;
  std::size_t bytes_ = 0;  // of the encodings kept; guarded by mutex_
  // Newest last. Holding the update keeps its address from being reused while it is a key.
  std::deque<std::pair<state::UpdateBroadcast::Update, std::shared_ptr<const std::string>>> recent_;
};

// The snapshot item of `flag` with `message_id`, as encoded bytes: byte for byte the encoding of
// state::snapshot_item_update(*flag.feature) carrying that message id, the flag's part shared.
rpc::EncodedMessage encode_snapshot_item(const TeamView::Flag& flag, const std::string& message_id);

}  // namespace quennet::relay
