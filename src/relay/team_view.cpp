#include "relay/detail/team_view.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "proto/codec.hpp"
#include "proto/wire.hpp"

namespace quennet::relay {

namespace {

// corvel.FeatureUpdate's field numbers.
constexpr std::uint32_t message_id_field = 1;
constexpr std::uint32_t action_field = 2;
constexpr std::uint32_t feature_field = 3;
constexpr std::uint32_t feature_key_field = 4;

std::shared_ptr<const std::string> encode_item_fields(const corvel::FeatureFull& feature) {
  std::string body;
  corvel::encode(feature, body);
  auto fields = std::make_shared<std::string>();
  fields->reserve(body.size() + feature.key.size() + 16);
  proto::append_length_delimited(*fields, feature_field, body);
  if (!feature.key.empty()) proto::append_length_delimited(*fields, feature_key_field, feature.key);
  return fields;
}

}  // namespace

std::shared_ptr<const TeamView> TeamViews::current(const state::MappedFeatureCache& store, const std::string& team) {
  // Read before the flags: a change that completes while they are read shows as a newer version
  // next time, so a view is never kept past a change it may have missed.
  const auto version = store.version();
  std::lock_guard lock(mutex_);
  if (last_ && last_->version == version && last_->team == team) return last_;
  // Flags unchanged since the last view keep their encodings.
  std::unordered_map<const corvel::FeatureFull*, std::shared_ptr<const std::string>> known;
  if (last_ && last_->team == team) {
    known.reserve(last_->flags.size());
    for (const auto& flag : last_->flags) known.emplace(flag.feature.get(), flag.item_fields);
  }
  auto view = std::make_shared<TeamView>();
  view->team = team;
  view->version = version;
  auto features = store.team_features(team);
  view->flags.reserve(features.size());
  for (auto& feature : features) {
    auto found = known.find(feature.get());
    auto fields = found != known.end() ? found->second : encode_item_fields(*feature);
    view->flags.push_back(TeamView::Flag{std::move(feature), std::move(fields)});
  }
  last_ = std::move(view);
  return last_;
}

std::shared_ptr<const std::string> UpdateEncodings::encoded(const state::UpdateBroadcast::Update& update) {
  {
    std::lock_guard lock(mutex_);
    if (auto known = find_locked(update.get())) return known;
  }
  // Encoded outside the lock: children on other threads go on taking the updates already known.
  auto made = std::make_shared<std::string>();
  corvel::encode(*update, *made);
  std::shared_ptr<const std::string> bytes = std::move(made);
  std::lock_guard lock(mutex_);
  // Another child may have encoded it meanwhile: all share the first encoding kept.
  if (auto known = find_locked(update.get())) return known;
  if (capacity_ == 0) return bytes;
  if (recent_.size() == capacity_) forget_oldest_locked();
  recent_.emplace_back(update, bytes);
  bytes_ += bytes->size();
  while (bytes_ > max_bytes_ && recent_.size() > 1) forget_oldest_locked();
  return bytes;
}

void UpdateEncodings::forget_oldest_locked() {
  bytes_ -= recent_.front().second->size();
  recent_.pop_front();
}

std::shared_ptr<const std::string> UpdateEncodings::find_locked(const corvel::FeatureUpdate* update) const {
  // Children take the latest updates most of the time: searched from the newest.
  auto found = std::find_if(recent_.rbegin(), recent_.rend(),
                            [update](const auto& entry) { return entry.first.get() == update; });
  return found != recent_.rend() ? found->second : nullptr;
}

rpc::EncodedMessage encode_snapshot_item(const TeamView::Flag& flag, const std::string& message_id) {
  rpc::EncodedMessage message;
  message.head.reserve(message_id.size() + 8);
  if (!message_id.empty()) proto::append_length_delimited(message.head, message_id_field, message_id);
  proto::append_key(message.head, action_field, proto::WireType::Varint);
  proto::append_varint(message.head, static_cast<std::uint64_t>(corvel::FeatureUpdateAction::SNAPSHOT_ITEM));
  message.shared = flag.item_fields;
  return message;
}

}  // namespace quennet::relay
