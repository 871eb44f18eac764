/*
 * Loads a signed snapshot document from the configured bootstrap source and serves it until the
 * stream takes over. run_bootstrap_task waits the startup delay, then calls
 * load_bootstrap_snapshot with a doubling retry delay until an outcome ends the loop. Each attempt
 * reads the source on the blocking executor and checks it with verify_bootstrap_snapshot. It then
 * takes the team-switch lock, rechecks the stream flags and the team binding, and applies the
 * document to the feature cache, relay, client cache and status, possibly writing a re-signed
 * local snapshot. loaded_snapshot_generated_ms, set on apply, makes later attempts refuse
 * documents that are not newer.
 */
#include "bootstrap/bootstrap_task.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "bootstrap/signature.hpp"
#include "crypto/crypto.hpp"
#include "logging/logging.hpp"
#include "runtime/runtime.hpp"
#include "snapshot_file/atomic_write.hpp"
#include "snapshot_file/local_snapshot.hpp"
#include "snapshot_file/snapshot_codec.hpp"
#include "state/local_snapshot_key.hpp"
#include "state/relay_state.hpp"
#include "state/wall_time.hpp"
#include "text/text.hpp"

namespace quennet::bootstrap {

namespace {

using snapshot_file::SnapshotFileError;

// Retry waits double from the first value up to the cap: 5, 10, 20 and 40 seconds, then 60 seconds
// for every later attempt.
constexpr std::chrono::seconds first_retry_delay{5};
constexpr std::chrono::seconds max_retry_delay{60};
constexpr std::uint64_t max_startup_wait_secs = 100ull * 365 * 24 * 3600;

std::shared_ptr<spdlog::logger> logger() { return logging::get("quennet::bootstrap"); }

// Only NotNewer sets the flag that makes load_bootstrap_snapshot log at info level instead of as
// an error.
Verified refuse(SnapshotFileError error) {
  return Verified{std::nullopt, std::string(snapshot_file::snapshot_file_error_fmt(error)),
                  error == SnapshotFileError::NotNewer};
}

// An entry matches when it has client info with the configured id and the document's own team, and
// crypto::sha256_hex_matches accepts the secret against the stored hash. The hash is lowercased
// first, so an upper-case hex hash still compares.
bool lists_client(const corvel::EdgeSnapshot& document, std::string_view client_id, std::string_view client_secret) {
  return std::any_of(document.clients.begin(), document.clients.end(), [&](const corvel::ExportedClient& client) {
    return client.client_info && client.client_info->id == client_id &&
           client.client_info->team_id == document.team_id &&
           crypto::sha256_hex_matches(client_secret, text::ascii_lower(client.api_key_hash));
  });
}

// Without a relay nothing is copied.
void publish(state::AppState& state, corvel::FeatureUpdateAction action, const std::string& key,
             const corvel::FeatureFull* feature, std::int64_t server_time_ms) {
  if (!state.backend.relay) return;
  corvel::FeatureUpdate update;
  update.action = static_cast<std::int32_t>(action);
  update.feature_key = key;
  if (feature != nullptr) update.feature = *feature;
  update.server_time_unix_ms = server_time_ms;
  state::broadcast_relay_update(state.backend.relay.get(), std::move(update));
}

// Holds the apply lock: the features of the document's team, the removal of the team's other keys,
// the exported clients and the status. Returns the number of distinct applied keys.
std::size_t apply_document(state::AppState& state, const corvel::EdgeSnapshot& document, const std::string& shown) {
  auto log = logger();
  const std::int64_t generated = document.generated_at_unix_ms;
  state.signals.last_server_time_ms.store(generated);

  std::unordered_set<std::string> applied;
  for (const corvel::FeatureFull& feature : document.features) {
    // A feature of another team is neither cached nor added to applied. If the team already caches
    // that key, the removal pass below deletes it.
    if (feature.team_id != document.team_id) {
      log->warn("Bootstrap snapshot {}: skipping feature '{}' of another team", shown, feature.key);
      continue;
    }
    // applied is a set, so a key listed twice counts once even though both entries go through
    // cache_feature.
    applied.insert(feature.key);
    auto stored = std::make_shared<const corvel::FeatureFull>(feature);
    evaluator::FlagDefinitionHandle model = state.stores.feature_cache->cache_feature(stored);
    publish(state, corvel::FeatureUpdateAction::UPSERT, feature.key, &feature, generated);
    // An enabled model bumps the assignment generation of the feature id, while a disabled or
    // missing model goes to track_feature_key instead.
    if (model && model->enabled) {
      state::increment_key_counter(state.stores.assignment_cache->assignment_generations, feature.id);
    } else {
      state::track_feature_key(state, feature.id);
    }
  }

  // A flag fetched from the backend meanwhile is either stored by now, and removed here when the
  // file lacks it, or never stored.
  state.stores.feature_cache->begin_contents_replacement();
  // Every cached key of the team that is absent from applied gets a DELETE published, even when
  // remove_cached_feature returns no id. Only a returned id is tracked.
  for (const std::string& key : state.stores.feature_cache->team_feature_keys(document.team_id)) {
    if (applied.contains(key)) continue;
    if (auto removed_id = state.stores.feature_cache->remove_cached_feature(key))
      state::track_feature_key(state, *removed_id);
    publish(state, corvel::FeatureUpdateAction::DELETE, key, nullptr, generated);
  }

  std::vector<state::ExportedClient> clients;
  clients.reserve(document.clients.size());
  for (const corvel::ExportedClient& client : document.clients) {
    clients.push_back(state::ExportedClient{client.api_key_hash, client.client_info});
  }
  const state::WallTime generated_at = state::wall_time_from_unix_ms(generated);
  // Clients are restored with the document's generation time, not the current time, and for the
  // document's team.
  state.stores.client_cache->restore_verified_clients(std::move(clients), generated_at, document.team_id);

  // Set after the features and clients are in place. Later attempts pass it to
  // verify_bootstrap_snapshot as applied_at_ms.
  state.signals.loaded_snapshot_generated_ms.store(generated);
  state.signals.status->set_snapshot_loaded(state::ConfigSource::bootstrap, generated_at);
  return applied.size();
}

// The exported clients that the restore kept, while they are within the stale lifetime: they travel
// with the local copy so that the next start answers the same clients without the backend.
std::vector<corvel::ExportedClient> restored_clients_to_keep(const state::ClientInfoCache& clients,
                                                             state::WallTime now) {
  std::vector<corvel::ExportedClient> kept;
  // The result is empty when no stale lifetime is set, nothing was restored, the restore time lies
  // ahead of now, or the restore is older than the lifetime. With a one-hour lifetime, a restore
  // 30 minutes ago keeps its clients and one 2 hours ago keeps none.
  if (!clients.stale_lifetime) return kept;
  state::RestoredClients restored = clients.restored_clients_copy();
  if (!restored.restored_at || *restored.restored_at > now ||
      state::saturating_difference(now, *restored.restored_at) > *clients.stale_lifetime) {
    return kept;
  }
  kept.reserve(restored.entries.size());
  for (auto& [id, client] : restored.entries) {
    corvel::ExportedClient exported;
    exported.api_key_hash = std::move(client.api_key_hash);
    exported.client_info = std::move(client.client_info);
    kept.push_back(std::move(exported));
  }
  // Sorting by hash gives the written file the same client order whatever order restored.entries
  // yields.
  std::sort(kept.begin(), kept.end(), [](const corvel::ExportedClient& a, const corvel::ExportedClient& b) {
    return a.api_key_hash < b.api_key_hash;
  });
  return kept;
}

// Holds the apply lock. A failure leaves the served state as applied.
boost::asio::awaitable<void> store_as_local_snapshot(const std::shared_ptr<state::AppState>& state,
                                                     std::int64_t generated_at_ms, state::WallTime now) {
  if (!state->stores.snapshot_path) co_return;
  corvel::EdgeSnapshot local = snapshot_file::build_local_snapshot(generated_at_ms, *state);
  local.source = "bootstrap";
  local.clients = restored_clients_to_keep(*state->stores.client_cache, now);
  const std::filesystem::path path = *state->stores.snapshot_path;
  const state::LocalKey key =
      state::derive_local_snapshot_key(state->settings.client_id, state->settings.client_secret);
  std::optional<std::string> error;
  try {
    // The job owns the document: a stopped task stops waiting for it, and the write still completes.
    auto job = [local = std::move(local), key, path] {
      return snapshot_file::write_file_atomically(path, snapshot_file::sign_local_snapshot(local, key));
    };
    error = co_await runtime::run_blocking(state->settings.blocking_executor, std::move(job));
  } catch (const boost::system::system_error& failure) {
    // A stopped task passes on operation_aborted. Every other failure only ends in the warning
    // below.
    if (failure.code() == boost::asio::error::operation_aborted) throw;
    error = failure.what();
  } catch (const std::exception& failure) {
    error = failure.what();
  }
  if (error) logger()->warn("Could not write bootstrap snapshot as local snapshot {}: {}", path.string(), *error);
}

}  // namespace

Verified verify_bootstrap_snapshot(std::string_view content, const VerifyContext& context) {
  // Structural checks come first, and the payload is decoded only after its signature has been
  // verified. Team, freshness, age, future date and client listing follow in that order.
  if (content.empty()) return refuse(SnapshotFileError::NotASnapshot);
  auto envelope = snapshot_file::decode_signed_edge_snapshot(content);
  if (!envelope) return refuse(SnapshotFileError::NotASnapshot);
  if (envelope->alg != signature_algorithm) return refuse(SnapshotFileError::UnexpectedAlgorithm);
  const startup::TrustedKeys* keys = context.trusted_keys;
  // The default iterator is never compared, because when keys is null the next condition stops
  // before key is used.
  auto key = keys != nullptr ? keys->find(envelope->key_id) : startup::TrustedKeys::const_iterator{};
  if (keys == nullptr || key == keys->end()) return refuse(SnapshotFileError::UntrustedKey);
  if (envelope->signature.size() != 64) return refuse(SnapshotFileError::SignatureMismatch);
  if (!verify_snapshot_signature(key->second, envelope->signature, envelope->payload)) {
    return refuse(SnapshotFileError::SignatureMismatch);
  }

  auto decoded = snapshot_file::decode_edge_snapshot(envelope->payload);
  if (!decoded) return refuse(SnapshotFileError::NotASnapshot);
  corvel::EdgeSnapshot& document = *decoded;
  // A document without a team, or with a generated time below 1 ms, counts as not a snapshot.
  if (document.team_id.empty() || document.generated_at_unix_ms < 1) return refuse(SnapshotFileError::NotASnapshot);
  if (context.bound_team && document.team_id != *context.bound_team) return refuse(SnapshotFileError::OtherTeam);
  // applied_at_ms below 1 means nothing is loaded yet, so any time passes. Otherwise an equal time
  // is refused too: applied 1000 and document 1000 gives NotNewer.
  if (context.applied_at_ms >= 1 && document.generated_at_unix_ms <= context.applied_at_ms) {
    return refuse(SnapshotFileError::NotNewer);
  }
  const state::WallTime generated_at = state::wall_time_from_unix_ms(document.generated_at_unix_ms);
  // A max_age_secs of 0 turns the limit off, and only a document dated before now has an age. With
  // 3600 and a document 2 hours old, the result is TooOld.
  if (context.max_age_secs > 0 && context.now > generated_at &&
      state::saturating_difference(context.now, generated_at) > std::chrono::seconds(context.max_age_secs)) {
    return refuse(SnapshotFileError::TooOld);
  }
  // Dates ahead of now within max_future_skew pass. Beyond it not_newer stays false, so the caller
  // logs an error.
  if (generated_at > context.now && state::saturating_difference(generated_at, context.now) > max_future_skew) {
    return Verified{std::nullopt, std::string(future_dated_error), false};
  }
  // With a bound team, the team comparison above takes the place of the client list.
  if (!context.bound_team && !lists_client(document, context.client_id, context.client_secret)) {
    return refuse(SnapshotFileError::ClientNotListed);
  }
  return Verified{std::move(document), {}, false};
}

boost::asio::awaitable<BootstrapOutcome> load_bootstrap_snapshot(
    std::shared_ptr<state::AppState> state, config::SnapshotConfig snapshot,
    std::shared_ptr<const startup::TrustedKeys> trusted_keys, BootstrapOptions options) {
  if (!options.time) options.time = state->settings.time;
  // Checked before reading: a stream that already delivered ends the attempt, and a connected one
  // defers it.
  if (state->signals.team_switch->stream_snapshot_done.load()) co_return BootstrapOutcome::StreamDelivered;
  if (state->signals.stream_connected.load()) co_return BootstrapOutcome::Deferred;

  auto log = logger();
  const std::string source(text::trim_white_space(snapshot.bootstrap));
  const std::string shown = shown_source(source);

  std::optional<ReadOutcome> read;
  try {
    // The job owns what it reads: a stopped task stops waiting for it, and the job may still run on.
    auto job = [source, fetch = options.fetch] { return read_source(source, fetch); };
    read = co_await runtime::run_blocking(state->settings.blocking_executor, std::move(job));
  } catch (const boost::system::system_error& error) {
    // A stop of the task is no failure to read: the attempt ends without a word.
    if (error.code() == boost::asio::error::operation_aborted) throw;
    // Any other std::exception also becomes a ReadFailed outcome with its text.
    read = ReadOutcome{{}, std::string(error.what())};
  } catch (const std::exception& error) {
    read = ReadOutcome{{}, std::string(error.what())};
  }
  if (read->error) {
    log->error("Could not read bootstrap snapshot {}: {}", shown, *read->error);
    co_return BootstrapOutcome::ReadFailed;
  }

  VerifyContext context;
  context.trusted_keys = trusted_keys.get();
  context.bound_team = state->stores.team_binding->team();
  // apply_document sets this value, so re-reading an unchanged file after it was applied gives
  // NotNewer.
  context.applied_at_ms = state->signals.loaded_snapshot_generated_ms.load();
  context.max_age_secs = snapshot.max_age_secs;
  context.now = options.time->wall_now();
  context.client_id = state->settings.client_id;
  context.client_secret = state->settings.client_secret;
  Verified verified = verify_bootstrap_snapshot(read->content, context);
  read.reset();  // the file's bytes are not needed past the checks
  if (!verified.document) {
    if (verified.not_newer) {
      log->info("Ignoring bootstrap snapshot {}: not newer than the loaded snapshot", shown);
    } else {
      log->error("Ignoring bootstrap snapshot {}: {}", shown, verified.refusal);
    }
    co_return BootstrapOutcome::Rejected;
  }
  const corvel::EdgeSnapshot& document = *verified.document;

  // The flags are read again under the lock because the read and checks above ran without it, and
  // the stream may have delivered or connected meanwhile. The lock stays held through the apply
  // and the local write.
  auto guard = co_await state->signals.team_switch->lock.lock();
  if (state->signals.team_switch->stream_snapshot_done.load()) {
    log->info("Bootstrap snapshot {} not applied: the stream delivered a snapshot", shown);
    co_return BootstrapOutcome::StreamDelivered;
  }
  if (state->signals.stream_connected.load()) {
    log->info("Bootstrap snapshot {} deferred: the stream is delivering its snapshot", shown);
    co_return BootstrapOutcome::Deferred;
  }
  // The binding may have changed since the check in verify. A Kept outcome refuses the document as
  // belonging to another team.
  if (state::check_reported_team(*state->stores.team_binding, document.team_id, true) == state::TeamBindOutcome::Kept) {
    log->error("Ignoring bootstrap snapshot {}: {}", shown,
               snapshot_file::snapshot_file_error_fmt(SnapshotFileError::OtherTeam));
    co_return BootstrapOutcome::Rejected;
  }

  const std::size_t applied = apply_document(*state, document, shown);
  const state::WallTime now = options.time->wall_now();
  const state::WallTime generated_at = state::wall_time_from_unix_ms(document.generated_at_unix_ms);
  // A document dated ahead of now, allowed within the skew, logs an age of zero.
  const auto age = now > generated_at ? state::saturating_difference(now, generated_at) : std::chrono::nanoseconds(0);
  log->info("Serving {} feature(s) of team '{}' from bootstrap snapshot {}, generated {} ago", applied,
            document.team_id, shown, text::duration_notation(age));

  // The local copy is written only when a snapshot dir is configured and the state also has a
  // snapshot path.
  if (!snapshot.dir.empty()) co_await store_as_local_snapshot(state, document.generated_at_unix_ms, now);
  co_return BootstrapOutcome::Applied;
}

boost::asio::awaitable<void> run_bootstrap_task(std::shared_ptr<state::AppState> state, config::SnapshotConfig snapshot,
                                                std::shared_ptr<const startup::TrustedKeys> trusted_keys,
                                                BootstrapOptions options) {
  // An empty or whitespace-only source means no bootstrap at all.
  if (text::trim_white_space(snapshot.bootstrap).empty()) co_return;
  if (!options.time) options.time = state->settings.time;
  const std::shared_ptr<const runtime::TimeSource> time = options.time;
  // Held below a century: a larger setting would overflow the deadline instead of waiting long.
  const std::uint64_t startup_wait_secs = std::min(snapshot.startup_wait_secs, max_startup_wait_secs);
  co_await time->sleep_for(std::chrono::seconds(startup_wait_secs));

  std::chrono::seconds delay = first_retry_delay;
  int read_failures = 0;
  for (;;) {
    const BootstrapOutcome outcome = co_await load_bootstrap_snapshot(state, snapshot, trusted_keys, options);
    switch (outcome) {
      case BootstrapOutcome::Applied: co_return;
      case BootstrapOutcome::StreamDelivered:
        logger()->info("Bootstrap snapshot not needed: the stream delivered a snapshot");
        co_return;
      case BootstrapOutcome::Rejected:
        // A rejected document ends the task once some config is loaded; until then it is retried.
        if (state->signals.status->has_loaded_config()) co_return;
        break;
      case BootstrapOutcome::ReadFailed:
        // read_failures counts every read failure and is never reset, so once a config is loaded
        // the third failure in total ends the task.
        ++read_failures;
        if (state->signals.status->has_loaded_config() && read_failures > 2) co_return;
        break;
      // Deferred always retries after the delay.
      case BootstrapOutcome::Deferred: break;
    }
    co_await time->sleep_for(delay);
    delay = std::min(delay * 2, max_retry_delay);
  }
}

boost::asio::awaitable<void> run_bootstrap_task(std::shared_ptr<state::AppState> state, config::SnapshotConfig snapshot,
                                                std::shared_ptr<const startup::TrustedKeys> trusted_keys) {
  // Default options leave time unset, so the main overload falls back to state->settings.time.
  return run_bootstrap_task(std::move(state), std::move(snapshot), std::move(trusted_keys), BootstrapOptions{});
}

}  // namespace quennet::bootstrap
