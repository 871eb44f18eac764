// The handling of one opened stream's updates: the store's changes, the sync state, the full
// snapshot held until its completion marker, and what is published to relay children.

#include "grpc_client/stream.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "grpc_client/detail/stream_companions.hpp"
#include "logging/logging.hpp"
#include "state/assignments.hpp"
#include "state/relay_state.hpp"
#include "state/wall_time.hpp"

namespace quennet::grpc_client {

namespace asio = boost::asio;
using corvel::FeatureUpdateAction;
using FeatureHandle = std::shared_ptr<const corvel::FeatureFull>;

namespace {

void raise_to(std::atomic<std::int64_t>& cell, std::int64_t value) {
  std::int64_t current = cell.load();
  while (current < value && !cell.compare_exchange_weak(current, value)) {
  }
}

}  // namespace

struct StreamUpdateHandler::Impl {
  Impl(std::shared_ptr<state::AppState> state_, std::shared_ptr<const runtime::TimeSource> time_)
      : state(std::move(state_)), time(std::move(time_)), log(logging::get(stream_log_target)) {
    open_snapshot_keys.emplace();
    if (state->backend.relay) {
      held_snapshot_items.emplace();
      hold_snapshot_items = state->backend.relay->registration.borrow().registered;
    }
  }

  std::shared_ptr<state::AppState> state;
  std::shared_ptr<const runtime::TimeSource> time;
  std::shared_ptr<spdlog::logger> log;

  // The full snapshot of this stream: the keys it named for the served team, and (with a relay) its
  // items, kept to be published at completion, or applied then when the relay was registered at
  // the opening.
  std::optional<std::unordered_set<std::string>> open_snapshot_keys;
  std::optional<std::vector<FeatureHandle>> held_snapshot_items;
  bool hold_snapshot_items = false;

  std::int64_t now_unix_ms() const { return state::unix_now_ms(time->wall_now()); }

  void publish(corvel::FeatureUpdate update) {
    state::broadcast_relay_update(state->backend.relay.get(), std::move(update));
  }

  void publish_upsert(const corvel::FeatureFull& feature, std::int64_t server_time_ms) {
    if (!state->backend.relay) return;
    corvel::FeatureUpdate update;
    update.action = static_cast<std::int32_t>(FeatureUpdateAction::UPSERT);
    update.feature_key = feature.key;
    update.feature = feature;
    update.server_time_unix_ms = server_time_ms;
    publish(std::move(update));
  }

  void publish_delete(std::string key, std::int64_t server_time_ms) {
    if (!state->backend.relay) return;
    corvel::FeatureUpdate update;
    update.action = static_cast<std::int32_t>(FeatureUpdateAction::DELETE);
    update.feature_key = std::move(key);
    update.server_time_unix_ms = server_time_ms;
    publish(std::move(update));
  }

  // A live upsert or delete of a key while the snapshot is open is newer than any snapshot item of
  // that key: the key counts as named by the snapshot, and no held item may overwrite or undo it.
  void supersede_snapshot_item(const std::string& key) {
    if (open_snapshot_keys) open_snapshot_keys->insert(key);
    if (held_snapshot_items) {
      auto& items = *held_snapshot_items;
      items.erase(
          std::remove_if(items.begin(), items.end(), [&](const FeatureHandle& item) { return item->key == key; }),
          items.end());
    }
  }

  // Stores the feature and makes the flag's earlier sticky assignments stale. A flag that arrives
  // under a new key (same id) stops answering under its old key.
  void apply_feature_upsert(const FeatureHandle& feature, std::int64_t server_time_ms) {
    const std::string id = feature->id;
    state::MappedFeatureCache& store = *state->stores.feature_cache;
    if (auto previous_key = store.feature_keys_by_id().get(std::string_view(id));
        previous_key && *previous_key != feature->key) {
      const bool previous_held = serves_previous_key(*previous_key);
      store.remove_cached_feature(*previous_key);
      if (previous_held) publish_delete(std::move(*previous_key), server_time_ms);
    }
    evaluator::FlagDefinitionHandle model = store.cache_feature(feature);
    if (model->enabled) {
      state::increment_key_counter(state->stores.assignment_cache->assignment_generations, id);
    } else {
      state::track_feature_key(*state, id);
    }
    state->signals.store_changed.mark();
  }

  bool serves_previous_key(const std::string& key) const {
    auto team = state->stores.team_binding->team();
    return team && state->stores.feature_cache->get_cached_feature(key, *team) != nullptr;
  }

  void handle_sync_marker(const corvel::FeatureUpdate& update) {
    if (!state->signals.status->is_stream_live()) return;
    if (update.server_time_unix_ms >= 1) raise_to(state->signals.last_server_time_ms, update.server_time_unix_ms);
    state->signals.status->note_upstream_config_source(update.config_age_ms, update.config_source);
  }

  void handle_upsert(const corvel::FeatureUpdate& update, const FeatureHandle& feature, bool live) {
    if (!feature) return;
    auto team = state->stores.team_binding->team();
    if (!team) {
      log->warn("Ignoring update for feature '{}': edge team is not known yet", feature->key);
      return;
    }
    if (*team != feature->team_id) {
      log->debug("Ignoring update for feature '{}' owned by another team", feature->key);
      return;
    }
    if (live) {
      if (update.server_time_unix_ms >= 1) raise_to(state->signals.last_server_time_ms, update.server_time_unix_ms);
      supersede_snapshot_item(feature->key);
    }
    apply_feature_upsert(feature, update.server_time_unix_ms);
    if (live) {
      state->signals.last_sync_unix_ms.store(now_unix_ms());
      publish_upsert(*feature, update.server_time_unix_ms);
    }
  }

  void handle_delete(const corvel::FeatureUpdate& update) {
    const std::string& key = update.feature_key;
    if (key.empty()) return;
    bool held = false;
    if (auto team = state->stores.team_binding->team()) {
      if (update.server_time_unix_ms >= 1) raise_to(state->signals.last_server_time_ms, update.server_time_unix_ms);
      held = state->stores.feature_cache->get_cached_feature(key, *team) != nullptr;
    }
    if (auto removed_id = state->stores.feature_cache->remove_cached_feature(key))
      state::track_feature_key(*state, *removed_id);
    supersede_snapshot_item(key);
    if (held) {
      state->signals.last_sync_unix_ms.store(now_unix_ms());
      publish_delete(key, update.server_time_unix_ms);
    }
    state->signals.store_changed.mark();
  }

  void handle_relay_status(const corvel::FeatureUpdate& update) {
    if (!state->backend.relay || !update.relay_status) return;
    const corvel::RelayStatus& status = *update.relay_status;
    log->info("Relay status from backend: registered={} reason='{}'", status.registered ? "true" : "false",
              status.reason);
    state->backend.relay->registration.send(state::RelayRegistration{status.registered, status.reason});
    state->signals.store_changed.mark_and_request();
  }

  void handle_snapshot_complete(const corvel::FeatureUpdate& update) {
    if (!open_snapshot_keys) {
      log->debug("Ignoring snapshot-complete marker: no snapshot in progress");
      return;
    }
    const std::unordered_set<std::string> named = std::move(*open_snapshot_keys);
    open_snapshot_keys.reset();
    auto team = state->stores.team_binding->team();
    if (!team) return;
    if (update.server_time_unix_ms > 0) state->signals.last_server_time_ms.store(update.server_time_unix_ms);

    std::vector<FeatureHandle> held;
    if (held_snapshot_items) {
      held = std::move(*held_snapshot_items);
      held_snapshot_items.reset();
    }
    if (hold_snapshot_items) {
      for (const auto& item : held) {
        if (item->team_id == *team) apply_feature_upsert(item, update.server_time_unix_ms);
      }
    }

    // A flag that a request fetched from the backend while the snapshot came may be one the snapshot
    // no longer names: it is either stored by now, and then among the candidates, or never stored.
    state->stores.feature_cache->begin_contents_replacement();
    std::vector<std::string> candidates = state->stores.feature_cache->team_feature_keys(*team);
    std::erase_if(candidates, [&](const std::string& key) { return named.contains(key); });
    for (auto& key : candidates) {
      if (auto removed_id = state->stores.feature_cache->remove_cached_feature(key)) {
        state::track_feature_key(*state, *removed_id);
      }
      publish_delete(key, update.server_time_unix_ms);
    }
    for (const auto& item : held) publish_upsert(*item, update.server_time_unix_ms);
    log->info("Snapshot complete: removed {} cached feature(s) missing from it", candidates.size());

    const state::WallTime now = state->settings.time->wall_now();
    state->signals.status->modify([&](state::EdgeStatus& status) {
      status.synced_at = now;
      status.stream_lost_at.reset();
      status.snapshot_generated_at.reset();
      status.upstream_age.reset();
      status.config_source = state::ConfigSource::stream;
    });
    state->signals.status->note_upstream_config_source(update.config_age_ms, update.config_source);

    state->signals.last_sync_unix_ms.store(now_unix_ms());
    state->signals.store_changed.mark_and_request();
    // Last, so that whoever sees the snapshot done also sees its sync time and its write request.
    state->signals.team_switch->stream_snapshot_done.store(true);
  }

  // Returns true for a lagged marker.
  bool handle_locked(const corvel::FeatureUpdate& update, const FeatureHandle& feature) {
    switch (static_cast<FeatureUpdateAction>(update.action)) {
      case FeatureUpdateAction::SNAPSHOT_ITEM:
        if (feature && state::serves_team(*state, feature->team_id)) {
          if (open_snapshot_keys) open_snapshot_keys->insert(feature->key);
          if (held_snapshot_items) {
            held_snapshot_items->push_back(feature);
            if (hold_snapshot_items) return false;
          }
        }
        handle_upsert(update, feature, false);
        return false;
      case FeatureUpdateAction::UPSERT: handle_upsert(update, feature, true); return false;
      case FeatureUpdateAction::DELETE: handle_delete(update); return false;
      case FeatureUpdateAction::SNAPSHOT_COMPLETE: handle_snapshot_complete(update); return false;
      case FeatureUpdateAction::RELAY_STATUS: handle_relay_status(update); return false;
      case FeatureUpdateAction::ERROR_MARKER:
        if (update.error == "lagged") {
          log->warn("Received lagged marker from backend stream; forcing reconnect");
          return true;
        }
        if (!update.error.empty()) log->warn("Received backend stream error marker: {}", update.error);
        return false;
      case FeatureUpdateAction::SYNC_MARKER: return false;
    }
    return false;
  }
};

StreamUpdateHandler::StreamUpdateHandler(std::shared_ptr<state::AppState> state,
                                         std::shared_ptr<const runtime::TimeSource> time)
    : impl_(std::make_unique<Impl>(std::move(state), std::move(time))) {}

StreamUpdateHandler::~StreamUpdateHandler() = default;

asio::awaitable<bool> StreamUpdateHandler::handle(corvel::FeatureUpdate update) {
  Impl& impl = *impl_;
  if (update.action == static_cast<std::int32_t>(FeatureUpdateAction::SYNC_MARKER)) {
    impl.handle_sync_marker(update);
    co_return false;
  }
  FeatureHandle feature;
  if (update.feature) {
    feature = std::make_shared<const corvel::FeatureFull>(std::move(*update.feature));
    update.feature.reset();
  }
  // Until the first full snapshot of the process is applied, updates must not interleave with a
  // team switch, a bootstrap load or a local snapshot write.
  std::optional<runtime::AsyncMutex::Guard> guard;
  state::TeamSwitchLock& apply = *impl.state->signals.team_switch;
  if (!apply.stream_snapshot_done.load()) {
    if (auto taken = apply.lock.try_lock()) {
      guard.emplace(std::move(*taken));
    } else {
      guard.emplace(co_await apply.lock.lock());
    }
  }
  co_return impl.handle_locked(update, feature);
}

}  // namespace quennet::grpc_client
