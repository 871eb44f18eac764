/*
 * Builds the edge's shared state from the loaded configuration, and empties it again when the
 * backend reports a different team. build_app_state opens the backend client first, then makes the
 * evaluation-event queue, the stores and the settings, and in relay mode the relay broadcast. It
 * returns the queue's receiving end beside the state, or only an error text. switch_team works
 * under the team-switch lock: it rebinds the team, tells relay children, forgets credentials and
 * the local snapshot file, and clears the stores and time cells. The remaining functions query the
 * bound team or advance flag generations on the same stores.
 */
#include "state/app_state.hpp"

#include <exception>
#include <new>
#include <stdexcept>
#include <system_error>

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "logging/logging.hpp"
#include "runtime/runtime.hpp"
#include "state/local_snapshot_key.hpp"

namespace quennet::state {

namespace {

// Serves file removals when start-up handed over no blocking pool. Never destroyed: it must outlive
// every state, and the process ends without tearing anything down.
boost::asio::any_io_executor fallback_blocking_executor() {
  // A function-local static is made once, even when several threads call this first. The pool has
  // one thread, so removals that use it run one after another.
  static auto* pool = new boost::asio::thread_pool(1);
  return pool->get_executor();
}

// 0 stands for "no limit" and gives none; any other count goes through saturating_seconds, so 30
// becomes Some(30s).
std::optional<std::chrono::nanoseconds> seconds_or_none(std::uint64_t seconds) {
  if (seconds == 0) return std::nullopt;
  return cache::saturating_seconds(seconds);
}

// A failed build carries no state and an empty receiver; only the error text is set.
BuildAppStateResult failure(std::string error) { return BuildAppStateResult{nullptr, {}, std::move(error)}; }

struct FileRemoval {
  bool removed = false;
  std::optional<std::string> error;
};

// Removes the file on the blocking pool; a missing file is no error. A job that did not complete
// counts as a failure.
boost::asio::awaitable<FileRemoval> remove_file_on_pool(boost::asio::any_io_executor pool, std::filesystem::path path) {
  // remove with an error_code reports failure through the code rather than by throwing. It returns
  // false with no error when the file was already gone, which the caller logs as nothing removed.
  auto remove = [path = std::move(path)]() noexcept {
    FileRemoval result;
    std::error_code error;
    result.removed = std::filesystem::remove(path, error);
    if (error) result.error = error.message();
    return result;
  };
  std::optional<FileRemoval> removal;
  try {
    removal = co_await runtime::run_blocking(std::move(pool), std::move(remove));
  } catch (...) {
    // Cancelled, or the pool is gone: reported below like any other failure.
  }
  // removal is still empty here only when run_blocking threw, so a cancelled or lost job reads as
  // a failure with a fixed text.
  if (!removal) removal = FileRemoval{false, std::string("background task failed")};
  co_return *removal;
}

}  // namespace

BuildAppStateResult build_app_state(const config::EdgeConfig& config, const std::string& node_id,
                                    AppStateOptions options) {
  auto log = logging::get("quennet");
  // Checked before anything is built or logged, so a missing opener ends start-up with no INFO
  // lines.
  if (!options.open_backend_client)
    return failure("invalid gRPC endpoint configuration: no way to open the backend client");
  BackendClientOpening opening = options.open_backend_client(config);
  if (!opening.client) return failure("invalid gRPC endpoint configuration: " + opening.error);

  // The time source is chosen first: the constructor stores it in settings.time, and every store
  // below takes that same source.
  auto state = std::make_shared<AppState>(options.time ? options.time : runtime::system_time_source());
  // A configured capacity of 0 becomes 1. Settings keep the raised value, so the queue and
  // settings.evaluation_queue_capacity agree.
  const std::uint64_t evaluation_queue_capacity =
      std::max<std::uint64_t>(config.flush.evaluation_event_queue_capacity, 1);
  auto evaluation_queue = std::make_shared<EvaluationEventQueue>(static_cast<std::size_t>(evaluation_queue_capacity),
                                                                 config.flush.evaluation_event_queue_max_bytes);
  state->backend.evaluation_events = std::make_unique<EvaluationEventSender>(evaluation_queue);

  log->info("Initializing MappedFeatureCache with max_capacity={}", config.cache.max_capacity);
  state->stores.feature_cache = std::make_shared<MappedFeatureCache>(
      config.cache.max_capacity, options.flag_definition_builder, state->settings.time);

  ClientCacheSettings client_settings;
  client_settings.ttl_secs = config.cache.client_ttl_secs;
  client_settings.max_capacity = config.cache.client_max_capacity;
  client_settings.stale_if_error_secs = config.resilience.client_stale_if_error_secs;
  client_settings.local_key = derive_local_snapshot_key(config.client_id, config.client_secret);
  client_settings.time = state->settings.time;
  state->stores.client_cache = std::make_shared<ClientInfoCache>(client_settings);

  state->backend.backend_client = std::make_shared<SharedBackendClient>(std::move(opening.client));
  state->settings.client_id = config.client_id;
  state->settings.client_secret = config.client_secret;
  state->settings.node_id = node_id;
  // With an empty snapshot.dir, snapshot_path stays null, and switch_team then removes no file.
  if (!config.snapshot.dir.empty()) {
    state->stores.snapshot_path =
        std::make_shared<const std::filesystem::path>(local_snapshot_path(config.snapshot.dir, config.client_id));
  }

  const auto time_to_idle = seconds_or_none(config.cache.assignment_time_to_idle_secs);
  // Logs "Some(30s)" for a setting of 30, and "None" for 0.
  log->info("Initializing AssignmentCache with max_capacity={}, time_to_idle={}", config.cache.assignment_max_capacity,
            time_to_idle ? fmt::format("Some({}s)", config.cache.assignment_time_to_idle_secs) : std::string("None"));
  state->stores.assignment_cache = std::make_shared<AssignmentCache>(
      config.cache.assignment_max_capacity, time_to_idle, state->settings.time, config.cache.assignment_max_bytes);
  state->stores.assignment_queue = std::make_shared<AssignmentQueue>(config.flush.assignment_queue_capacity,
                                                                     config.flush.assignment_queue_max_bytes);

  state->settings.assignment_flush_interval = cache::saturating_seconds(config.flush.assignment_flush_secs);
  state->settings.evaluation_flush_interval = cache::saturating_seconds(config.flush.evaluation_flush_secs);
  // Batch sizes of 0 are raised to 1, the same as the evaluation queue capacity.
  state->settings.assignment_flush_batch_size = std::max<std::uint64_t>(config.flush.assignment_flush_batch_size, 1);
  state->settings.evaluation_flush_batch_size = std::max<std::uint64_t>(config.flush.evaluation_flush_batch_size, 1);
  state->settings.evaluation_queue_capacity = evaluation_queue_capacity;
  state->settings.retry = config.retry;
  state->signals.status = std::make_shared<StatusRecord>(state->settings.time);
  state->settings.ready_max_age = seconds_or_none(config.resilience.ready_max_age_secs);
  // An empty executor means start-up gave no pool, so the state's own one-thread pool is used.
  state->settings.blocking_executor =
      options.blocking_executor ? options.blocking_executor : fallback_blocking_executor();

  if (config.relay.enabled) {
    auto capacity = relay_broadcast_capacity(config.cache.max_capacity);
    // relay_broadcast_capacity gives nothing when the broadcast would need 2^63 places or more.
    // The state built so far is dropped with the failure.
    if (!capacity) {
      return failure(fmt::format("cache.max_capacity = {} gives a relay broadcast capacity of 2^63 or more",
                                 config.cache.max_capacity));
    }
    // Reserving the broadcast buffer may throw, for example on allocation failure. That is turned
    // into an error text that names the capacity, instead of ending the process.
    try {
      state->backend.relay = std::make_shared<RelayState>(
          *capacity, relay_broadcast_byte_budget(config.cache.max_capacity), config.relay.grpc_addr,
          config.relay.max_children, config.relay.serve_http, state->settings.time);
    } catch (const std::exception& error) {
      return failure(
          fmt::format("cannot reserve the relay broadcast buffer of {} updates (cache.max_capacity = {}): {}",
                      *capacity, config.cache.max_capacity, error.what()));
    }
  }

  // The sender made above shares this queue, so moving the pointer into the receiver links the two
  // ends.
  return BuildAppStateResult{std::move(state), EvaluationEventReceiver(std::move(evaluation_queue)), std::nullopt};
}

// team_binding always exists, because AppStores makes it by default.
bool serves_team(const AppState& state, std::string_view team) { return state.stores.team_binding->is_bound_to(team); }

std::uint64_t count_team_features(const AppState& state) {
  auto team = state.stores.team_binding->team();
  // With no team bound, nothing is counted as the team's.
  if (!team) return 0;
  return state.stores.feature_cache->count_team(*team);
}

void track_feature_key(AppState& state, std::string_view feature_id) {
  // Both maps are advanced. A cached assignment or queued row stamped with the older generation no
  // longer matches, so it is treated as stale.
  increment_key_counter(state.stores.assignment_cache->assignment_generations, feature_id);
  increment_key_counter(state.stores.assignment_queue->queue_generations, feature_id);
}

boost::asio::awaitable<TeamBindOutcome> switch_team(std::shared_ptr<AppState> state, std::string reported) {
  // The guard lives until the coroutine returns. Every step below, the file removal included,
  // therefore finishes before another serialised change can start.
  auto guard = co_await state->signals.team_switch->lock.lock();
  // Read before the check, so that the log can name the old team and where it came from.
  auto [bound_team, was_provisional] = state->stores.team_binding->read();
  const std::string old_team = bound_team.value_or(std::string());
  const TeamBindOutcome outcome = check_reported_team(*state->stores.team_binding, reported, false);
  // Any outcome other than Replaced leaves every store as it was.
  if (outcome != TeamBindOutcome::Replaced) co_return outcome;

  auto log = logging::get("quennet");
  // Only the change counter moves; relay children watching team_changed see it rise.
  if (state->backend.relay) state->backend.relay->team_changed.send_modify([](std::uint64_t& changes) { ++changes; });
  log->error(
      "The backend reports team '{}' for the configured client, but the edge served team '{}' ({}): dropping the "
      "loaded state and serving team '{}'",
      reported, old_team, was_provisional ? "taken from a snapshot file" : "confirmed by the backend earlier",
      reported);

  ClientInfoCache& clients = *state->stores.client_cache;
  clients.forget_client(credential_cache_key(state->settings.client_id, state->settings.client_secret),
                        state->settings.client_id, state->settings.client_secret);
  clients.clear_restored();

  if (state->stores.snapshot_path) {
    const std::string path_text = state->stores.snapshot_path->string();
    // Removal runs on the blocking pool. A failure is only logged, and the switch goes on clearing
    // the stores.
    const FileRemoval removal =
        co_await remove_file_on_pool(state->settings.blocking_executor, *state->stores.snapshot_path);
    if (removal.error) {
      log->warn("Could not remove local snapshot {}: {}", path_text, *removal.error);
    } else if (removal.removed) {
      log->info("Removed local snapshot {} of team '{}'", path_text, old_team);
    }
  }

  state->stores.feature_cache->invalidate_all();
  state->signals.status->clear();
  state->stores.assignment_cache->assignments.invalidate_all();
  // Drains the queue and drops every row, since rows queued for the old team must not be flushed.
  while (pop_assignment_row(*state->stores.assignment_queue)) {
  }
  // Reset to 0, so that server and snapshot times seen for the old team do not carry over.
  state->signals.last_server_time_ms.store(0);
  state->signals.loaded_snapshot_generated_ms.store(0);
  state->signals.store_changed.clear();
  co_return TeamBindOutcome::Replaced;
}

}  // namespace quennet::state
