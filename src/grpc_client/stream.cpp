#include "grpc_client/stream.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "rpc/feature_evaluation_client.hpp"
#include "grpc_client/backend_calls.hpp"
#include "grpc_client/backend_endpoint.hpp"
#include "logging/logging.hpp"
#include "runtime/spawn.hpp"
#include "snapshot_file/local_snapshot.hpp"
#include "state/assignments.hpp"
#include "state/relay_state.hpp"
#include "state/wall_time.hpp"
#include "text/text.hpp"

namespace quennet::grpc_client {

namespace asio = boost::asio;
using corvel::FeatureUpdateAction;
using FeatureHandle = std::shared_ptr<const corvel::FeatureFull>;

namespace {

constexpr const char* log_target = "quennet::grpc_client::stream";
constexpr std::size_t request_queue_slots = 16;

void raise_to(std::atomic<std::int64_t>& cell, std::int64_t value) {
  std::int64_t current = cell.load();
  while (current < value && !cell.compare_exchange_weak(current, value)) {
  }
}

// Configured whole seconds, held at a hundred years so that doubling and the clocks never overflow.
std::chrono::seconds configured_seconds(std::uint64_t seconds) {
  constexpr std::uint64_t limit = 100ull * 365 * 24 * 3600;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, limit)));
}

// ---------------------------------------------------------------------------------------------
// The request side of one connection. The queue's receiving end is the call's request stream; the
// companions each hold a sender, and the request stream ends (the queue closes) when the last
// sender is gone.

using RequestSender = rpc::RequestQueue::Sender;

// ---------------------------------------------------------------------------------------------
// Companions.

corvel::Heartbeat build_heartbeat(const state::StatusRecord& status, bool pure_relay, runtime::WallTime now) {
  corvel::Heartbeat heartbeat;
  heartbeat.ts_unix_ms = state::unix_now_ms(now);
  const auto age = status.config_age();
  heartbeat.config_age_ms = age ? state::whole_milliseconds_or_zero(*age) : -1;
  heartbeat.config_source = std::string(state::to_text(status.effective_config_source()));
  heartbeat.edge_version = edge_version;
  heartbeat.pure_relay = pure_relay;
  return heartbeat;
}

asio::awaitable<void> run_stream_heartbeat(RequestSender sender, std::shared_ptr<const state::StatusRecord> status,
                                           bool pure_relay, std::shared_ptr<const runtime::TimeSource> time) {
  for (;;) {
    co_await time->sleep_for(heartbeat_interval);
    corvel::StreamRequest request{build_heartbeat(*status, pure_relay, time->wall_now())};
    if (co_await sender.send(std::move(request)) != runtime::SendResult::accepted) co_return;
  }
}

asio::awaitable<void> run_node_report_sender(std::shared_ptr<state::RelayState> relay, RequestSender sender,
                                             std::shared_ptr<const runtime::TimeSource> time) {
  auto log = logging::get(log_target);
  co_await time->sleep_for(relay->report_first_delay);
  for (;;) {
    if (sender.is_closed()) co_return;
    bool cycle_start = true;
    for (;;) {
      rpc::RequestQueue::Permit slot = co_await sender.reserve();
      if (!slot) co_return;
      state::RegistryPart part;
      {
        std::lock_guard lock(relay->report_cursor.mutex);
        std::optional<std::uint64_t>& cursor = relay->report_cursor.after;
        part = state::copy_entries_after_key(*relay->children, cursor, relay->report_part_max_children,
                                             relay->report_part_max_bytes);
        // A cursor left by an earlier sender may point past the last child: start again at the beginning.
        if (part.children.empty() && cycle_start && cursor) {
          part = state::copy_entries_after_key(*relay->children, std::nullopt, relay->report_part_max_children,
                                               relay->report_part_max_bytes);
        }
        cursor = part.next;
      }
      if (part.children.empty()) {
        slot = rpc::RequestQueue::Permit();  // the place goes back
        co_await time->sleep_for(relay->report_first_delay);
        break;
      }
      const std::size_t count = part.children.size();
      const bool more = part.next.has_value();
      corvel::NodeReport report;
      report.children = std::move(part.children);
      corvel::StreamRequest request{std::move(report)};
      slot.send(std::move(request));
      cycle_start = false;
      if (!more) {
        co_await time->sleep_for(relay->report_first_delay);
        break;
      }
      log->debug("Sent a node report part of {} children; the next follows in {}", count,
                 duration_text(relay->report_part_interval));
      co_await time->sleep_for(relay->report_part_interval);
      if (sender.is_closed()) co_return;
    }
  }
}

// Aborts the companions of a connection in spawn order when the connection is over, whatever way
// the pass ends (also when the task itself is cancelled).
class Companions {
 public:
  Companions() = default;
  Companions(const Companions&) = delete;
  Companions& operator=(const Companions&) = delete;
  ~Companions() { stop(); }

  void add(runtime::AbortHandle handle) { handles_.push_back(std::move(handle)); }
  void stop() {
    for (const auto& handle : handles_) handle.abort();
    handles_.clear();
  }

 private:
  std::vector<runtime::AbortHandle> handles_;
};

// The local snapshot written at the end of a stream whose configuration is live: what changed since
// the writer's last tick is kept before the configuration counts as a lost stream's.
asio::awaitable<void> write_local_snapshot_at_stream_end(const std::shared_ptr<state::AppState>& state) {
  co_await snapshot_file::write_local_snapshot_now(state);
}

}  // namespace

std::string duration_text(std::chrono::nanoseconds duration) {
  // The stream's lines print a zero wait as "0s" where the general notation says "0ns".
  return duration.count() <= 0 ? std::string("0s") : text::duration_notation(duration);
}

// ---------------------------------------------------------------------------------------------
// The handling of one stream.

struct StreamUpdateHandler::Impl {
  Impl(std::shared_ptr<state::AppState> state_, std::shared_ptr<const runtime::TimeSource> time_)
      : state(std::move(state_)), time(std::move(time_)), log(logging::get(log_target)) {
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
    if (auto previous_key = store.feature_keys_by_id.get(std::string_view(id));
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

// ---------------------------------------------------------------------------------------------
// The task.

namespace {

// What comes after an attempt.
enum class AfterAttempt { wait_and_retry, retry_at_once, end_task };

// One run of the task: its reconnect delay and what it knows of the stop.
class UpdateStreamTask {
 public:
  UpdateStreamTask(std::shared_ptr<state::AppState> state, UpdateStreamSettings settings,
                   asio::cancellation_state cancellation)
      : state_(std::move(state)),
        settings_(std::move(settings)),
        time_(settings_.time ? settings_.time : state_->settings.time),
        initial_delay_(configured_seconds(settings_.initial_delay_secs)),
        max_delay_(configured_seconds(settings_.max_delay_secs)),
        reconnect_delay_(initial_delay_),
        cancellation_(cancellation) {}

  asio::awaitable<void> run() {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
      state_->signals.stream_connected.store(false);
      if (lagged_resync_) {
        log_->warn("Lagged marker: keeping cache and resyncing");
        state_->signals.stream_connected.store(false);
        state_->signals.status->mark_stream_lost();
      }
      co_await space_out_attempt();
      // The client (and with it the connection) is kept through the wait.
      auto connected = co_await connect_and_bind();
      AfterAttempt after = AfterAttempt::wait_and_retry;
      if (auto* outcome = std::get_if<AfterAttempt>(&connected)) {
        after = *outcome;
      } else {
        after = co_await subscribe_and_follow(executor, std::get<rpc::FeatureEvaluationClient>(connected));
      }
      if (after == AfterAttempt::end_task) co_return;
      if (after == AfterAttempt::wait_and_retry) co_await wait_to_reconnect();
    }
  }

 private:
  // Once the process is asked to stop, whatever fails fails because of the stop (the backend may
  // be stopping with us, or the task's own cancellation ended the call): that is no error and
  // nothing is retried; the task ends instead.
  bool cancelled() const { return cancellation_.cancelled() != asio::cancellation_type::none; }
  bool stopping() const { return cancelled() || state_->signals.stop_requested.load(); }

  // The reconnect wait, then the delay doubles up to the maximum.
  asio::awaitable<void> wait_to_reconnect() {
    co_await time_->sleep_for(reconnect_delay_);
    reconnect_delay_ = std::min(reconnect_delay_ * 2, max_delay_);
  }

  // However short the configured delay, attempts against a failing backend stay spaced out.
  asio::awaitable<void> space_out_attempt() {
    if (last_attempt_) {
      const runtime::SteadyTime earliest = *last_attempt_ + min_reconnect_spacing;
      if (time_->steady_now() < earliest) co_await time_->sleep_until(earliest);
    }
    last_attempt_ = time_->steady_now();
  }

  // Connects to the backend and binds the edge to the configured client's team.
  asio::awaitable<std::variant<rpc::FeatureEvaluationClient, AfterAttempt>> connect_and_bind() {
    BackendEndpointResult endpoint = build_backend_endpoint(settings_.backend_grpc, settings_.grpc);
    if (!endpoint.endpoint) {
      log_->error("Cannot build backend gRPC endpoint: {}", endpoint.error);
      co_return AfterAttempt::wait_and_retry;
    }
    rpc::FeatureEvaluationClient client(
        rpc::Channel::open(endpoint.endpoint->channel, rpc::ChannelUse::own_connection, settings_.grpc.compression));
    if (auto error = co_await rpc::connect(client, state_->settings.blocking_executor)) {
      if (stopping()) co_return AfterAttempt::end_task;
      log_->error("Failed to connect to backend gRPC {}: {}", settings_.backend_grpc, *error);
      state_->signals.stream_connected.store(false);
      log_->warn("Retrying connection in {}", duration_text(reconnect_delay_));
      co_return AfterAttempt::wait_and_retry;
    }
    log_->info("Connected to backend gRPC {}", settings_.backend_grpc);
    reconnect_delay_ = initial_delay_;

    corvel::GetClientInfoRequest info_request;
    info_request.client_id = state_->settings.client_id;
    info_request.client_secret = state_->settings.client_secret;
    auto info = co_await rpc::get_client_info(client, std::move(info_request));
    if (!info) {
      if (stopping()) co_return AfterAttempt::end_task;
      log_->error("Failed to resolve the configured client's team: code={} msg={}",
                  rpc::status_code_name(info.status().code), info.status().message);
      co_return AfterAttempt::wait_and_retry;
    }
    if (info.message().team_id.empty()) {
      log_->error("GetClientInfo returned no team for the configured client");
      co_return AfterAttempt::wait_and_retry;
    }
    co_await state::switch_team(state_, std::move(info.message().team_id));
    co_return client;
  }

  // Subscribes with the heartbeat (and a relay's node reports) as companions on the request side,
  // then applies the updates until the stream ends.
  asio::awaitable<AfterAttempt> subscribe_and_follow(asio::any_io_executor executor,
                                                     rpc::FeatureEvaluationClient client) {
    auto queue = runtime::make_queue<corvel::StreamRequest>(request_queue_slots);
    log_->info("Subscribing to all team features (full snapshot)");
    corvel::SubscribeRequest subscribe;
    subscribe.client_id = state_->settings.client_id;
    subscribe.client_secret = state_->settings.client_secret;
    subscribe.node_id = state_->settings.node_id;
    subscribe.role = state_->backend.relay ? 1 : 0;
    RequestSender& sender = queue.sender;
    corvel::StreamRequest first{std::move(subscribe)};
    co_await sender.send(std::move(first));
    Companions companions;
    const bool pure_relay = state_->backend.relay && !state_->backend.relay->serve_http;
    companions.add(runtime::spawn_abortable(
        executor, run_stream_heartbeat(sender, state_->signals.status, pure_relay, time_), "stream heartbeat"));
    if (state_->backend.relay) {
      companions.add(runtime::spawn_abortable(executor, run_node_report_sender(state_->backend.relay, sender, time_),
                                              "node report sender"));
    }
    // From here on only the companions send: the request stream ends with them.
    sender.reset();

    auto opened = co_await rpc::stream_updates(client, std::move(queue.receiver));
    if (!opened) {
      if (stopping()) co_return AfterAttempt::end_task;
      log_->error("Failed to open streaming call: {}", status_display_text(opened.status()));
      state_->signals.stream_connected.store(false);
      // The companions keep the request side going through the wait.
      co_await wait_to_reconnect();
      companions.stop();
      // Waited already: the next attempt follows once the attempt spacing allows.
      co_return AfterAttempt::retry_at_once;
    }

    lagged_resync_ = false;
    state_->signals.stream_connected.store(true);
    log_->info("Stream connection established, receiving updates");
    // Both are kept until the attempt is over: the call is cancelled only after the snapshot write.
    rpc::UpdateStream stream = std::move(opened.response().message);
    StreamUpdateHandler handler(state_, time_);
    co_await follow(stream, handler);

    state_->signals.stream_connected.store(false);
    // Cancelled, the task cannot wait for the write: the orderly end makes it, while the served
    // configuration still counts as this stream's.
    if (cancelled()) co_return AfterAttempt::end_task;
    if (state_->stores.snapshot_path) co_await write_local_snapshot_at_stream_end(state_);
    companions.stop();
    state_->signals.status->mark_stream_lost();
    if (stopping()) co_return AfterAttempt::end_task;
    log_->warn("Stream connection closed, will retry in {}", duration_text(reconnect_delay_));
    co_return AfterAttempt::wait_and_retry;
  }

  // Applies every update already received per wake-up until the stream ends; whatever follows a
  // lagged marker in the same batch is dropped with the stream.
  asio::awaitable<void> follow(rpc::UpdateStream& stream, StreamUpdateHandler& handler) {
    for (;;) {
      auto batch = co_await stream.next_batch();
      for (auto& item : batch) {
        if (item.is_message()) {
          if (co_await handler.handle(std::move(item.message()))) {
            lagged_resync_ = true;
            co_return;
          }
          continue;
        }
        if (item.is_status() && !stopping()) {
          log_->error("Stream error: {}", status_display_text(item.status()));
        }
        co_return;
      }
    }
  }

  const std::shared_ptr<state::AppState> state_;
  const UpdateStreamSettings settings_;
  const std::shared_ptr<const runtime::TimeSource> time_;
  const std::shared_ptr<spdlog::logger> log_ = logging::get(log_target);
  const std::chrono::seconds initial_delay_;
  const std::chrono::seconds max_delay_;
  std::chrono::seconds reconnect_delay_;
  bool lagged_resync_ = false;
  std::optional<runtime::SteadyTime> last_attempt_;
  const asio::cancellation_state cancellation_;
};

}  // namespace

asio::awaitable<void> run_update_stream(std::shared_ptr<state::AppState> state, UpdateStreamSettings settings) {
  UpdateStreamTask task(std::move(state), std::move(settings), co_await asio::this_coro::cancellation_state);
  co_await task.run();
}

}  // namespace quennet::grpc_client
