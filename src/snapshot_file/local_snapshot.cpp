/*
 * Builds the local snapshot from the served state, seals it and writes it to disk.
 * collect_local_snapshot gathers the bound team's flags sorted by key, the credentials merged from
 * the stale store and the restored map, the relay status and the times. sign_local_snapshot seals
 * that document with an HMAC of the encoded payload. write_local_snapshot runs the seal and the
 * atomic file write on the blocking pool while holding the team-switch lock, and consumes the
 * store_changed mark. Every skip after that point, and every failure, puts the mark back.
 * run_snapshot_writer loops, waiting for either a tick or a request, and then calls the guarded
 * write.
 */
#include "snapshot_file/local_snapshot.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "crypto/crypto.hpp"
#include "logging/logging.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "snapshot_file/atomic_write.hpp"
#include "snapshot_file/snapshot_codec.hpp"
#include "state/wall_time.hpp"

namespace quennet::snapshot_file {

namespace {

using namespace std::chrono_literals;

// The writer's wake-up on a request, as a branch of runtime::select: waiting takes nothing.
struct WriteRequest {
  // A reference to the shared change signal, so the signal must outlive the select that waits on
  // it; the loop below builds a fresh one for each wait.
  state::StoreChange& change;
  bool ready() const { return change.request_ready(); }
  boost::asio::awaitable<void> wait_ready() { return change.wait_request(); }
};

using ExportedCredentials = std::map<state::CredentialMac, corvel::VerifiedCredential>;

// An entry of the stale store and one of the restored map may carry the same digest: the more
// recent verification wins; on a tie the first inserted (the stale store's) stays.
void insert_if_newer(ExportedCredentials& credentials, const state::CredentialMac& digest, const std::string& client_id,
                     const corvel::GetClientInfoResponse& info, state::WallTime verified_at) {
  // Compared in whole milliseconds, the unit the file stores. For example, a stale entry at 1000
  // ms and a restored one at 1000 ms keep the stale one, but a restored one at 1500 ms replaces
  // it.
  const std::int64_t verified_ms = state::unix_now_ms(verified_at);
  auto found = credentials.find(digest);
  if (found != credentials.end() && found->second.verified_at_unix_ms >= verified_ms) return;
  corvel::VerifiedCredential credential;
  credential.client_id = client_id;
  // The digest is copied byte for byte, so the restore's length check against CredentialMac's size
  // passes for every exported credential.
  credential.secret_digest.assign(reinterpret_cast<const char*>(digest.data()), digest.size());
  credential.client_info = info;
  credential.verified_at_unix_ms = verified_ms;
  credentials.insert_or_assign(digest, std::move(credential));
}

// Verifications stamped in the future are left out, and the bound is inclusive. With a 10 min
// lifetime, one made exactly 10 min ago is kept and one made 11 min ago is dropped, which matches
// the restore's own check.
bool within_lifetime(state::WallTime verified_at, state::WallTime now, std::chrono::nanoseconds lifetime) {
  return verified_at <= now && state::saturating_difference(now, verified_at) <= lifetime;
}

std::vector<corvel::VerifiedCredential> exported_credentials(const state::AppState& state, const state::LocalKey& key,
                                                             state::WallTime now) {
  std::vector<corvel::VerifiedCredential> result;
  const state::ClientInfoCache& clients = *state.stores.client_cache;
  // Without a stale lifetime nothing is exported; the restore likewise loads nothing in that case.
  if (!clients.stale_lifetime) return result;
  const std::chrono::nanoseconds lifetime = *clients.stale_lifetime;
  ExportedCredentials credentials;
  // Digests made under another key could never match again after a restart: leave them out.
  if (clients.local_key && *clients.local_key == key) {
    // Null entries and entries without a credential carry no digest to export.
    for (const auto& [cache_key, entry] : clients.stale_entries()) {
      if (!entry || !entry->credential || !within_lifetime(entry->stored_at, now, lifetime)) continue;
      insert_if_newer(credentials, entry->credential->mac, entry->credential->client_id, entry->info, entry->stored_at);
    }
  }
  // Credentials restored from an earlier file under the same key are exported again, so they
  // survive successive restarts until their lifetime runs out.
  if (auto restored = clients.restored_credentials_copy(); restored && restored->key == key) {
    for (const auto& [digest, entry] : restored->entries) {
      if (!within_lifetime(entry.verified_at, now, lifetime)) continue;
      insert_if_newer(credentials, digest, entry.client_id, entry.info, entry.verified_at);
    }
  }
  // The map is keyed by digest, so the credentials come out in digest order whatever order the two
  // sources gave.
  result.reserve(credentials.size());
  for (auto& [digest, credential] : credentials) result.push_back(std::move(credential));
  return result;
}

// Unlike should_write_local_snapshot, this does not require stream_connected; only the status must
// report a live stream.
bool stream_is_live(const state::AppState& state) { return state.signals.status->is_stream_live(); }

}  // namespace

namespace {

std::string seal(const EdgeSnapshotParts& parts, const state::LocalKey& key) {
  // The tag is the 32-byte HMAC-SHA256 of the encoded payload, which is the exact length and
  // computation that check_seal verifies on restore.
  return encode_signed_edge_snapshot(parts, local_snapshot_alg, {}, [&key](std::string_view payload) {
    const crypto::Sha256Digest tag = crypto::hmac_sha256(key, crypto::as_bytes(payload));
    return std::string(reinterpret_cast<const char*>(tag.data()), tag.size());
  });
}

}  // namespace

std::string sign_local_snapshot(const corvel::EdgeSnapshot& document, const state::LocalKey& key) {
  return seal(EdgeSnapshotParts{document, {}}, key);
}

std::string sign_local_snapshot(const LocalSnapshotDocument& document, const state::LocalKey& key) {
  // Raw pointers into the shared flags: they stay valid only while `document` holds its
  // shared_ptrs.
  std::vector<const corvel::FeatureFull*> features;
  features.reserve(document.features.size());
  for (const auto& feature : document.features) features.push_back(feature.get());
  return seal(EdgeSnapshotParts{document.document, features}, key);
}

corvel::EdgeSnapshot build_local_snapshot(std::optional<std::int64_t> generated_at_unix_ms,
                                          const state::AppState& state) {
  // Each flag is copied out of the store here, while the collected document only shares them.
  LocalSnapshotDocument collected = collect_local_snapshot(generated_at_unix_ms, state);
  corvel::EdgeSnapshot document = std::move(collected.document);
  document.features.reserve(collected.features.size());
  for (const auto& feature : collected.features) document.features.push_back(*feature);
  return document;
}

LocalSnapshotDocument collect_local_snapshot(std::optional<std::int64_t> generated_at_unix_ms,
                                             const state::AppState& state) {
  const state::LocalKey key = state::derive_local_snapshot_key(state.settings.client_id, state.settings.client_secret);
  LocalSnapshotDocument collected;
  corvel::EdgeSnapshot& document = collected.document;
  // With no team bound, the team id stays empty.
  document.team_id = state.stores.team_binding->team().value_or(std::string());

  collected.features = state.stores.feature_cache->team_features(document.team_id);
  // Stable, so flags with equal keys keep the order the store gave them.
  std::stable_sort(collected.features.begin(), collected.features.end(),
                   [](const auto& left, const auto& right) { return left->key < right->key; });

  const state::WallTime now = state.settings.time->wall_now();
  if (generated_at_unix_ms) {
    document.generated_at_unix_ms = *generated_at_unix_ms;
  } else {
    // The generation time is backdated by the configuration's age. For example, now at 1,000,000
    // ms with an age of 30 s gives 970,000 ms. With no age known it is now, and an age larger than
    // the time since the epoch gives 0.
    const std::chrono::nanoseconds age = state.signals.status->config_age().value_or(0ns);
    const std::chrono::nanoseconds since_epoch =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
    document.generated_at_unix_ms = since_epoch < age ? 0 : state::whole_milliseconds_or_zero(since_epoch - age);
  }
  document.source = "edge";
  // Relay status and node id are written only in relay mode; the restore ignores a relay status
  // whose node id names another node.
  if (state.backend.relay) {
    const state::RelayRegistration registration = state.backend.relay->registration.borrow();
    document.relay_status = corvel::RelayStatus{registration.registered, registration.reason};
    document.node_id = state.settings.node_id;
  }
  document.credentials = exported_credentials(state, key, now);
  document.client_id = state.settings.client_id;
  document.backend_synced_at_unix_ms = state.signals.last_server_time_ms.load();
  return collected;
}

bool should_write_local_snapshot(const state::AppState& state) {
  return state.signals.stream_connected.load() && state.signals.status->is_stream_live();
}

boost::asio::awaitable<SnapshotWriteOutcome> write_local_snapshot(std::shared_ptr<state::AppState> state,
                                                                  std::filesystem::path path, state::LocalKey key,
                                                                  WritePredicate should_write, bool requested) {
  // A cheap check made before taking the lock; both conditions are asked again under the lock,
  // because a team switch may happen while waiting for it.
  if (!should_write(*state)) co_return SnapshotWriteOutcome::Skipped;
  if (!state->stores.team_binding->team()) co_return SnapshotWriteOutcome::Skipped;

  auto guard = co_await state->signals.team_switch->lock.lock();
  const std::optional<std::string> team = state->stores.team_binding->team();
  if (!team || !should_write(*state)) co_return SnapshotWriteOutcome::Skipped;
  // take() consumes the change mark. Every later skip or failure marks it again, so a change is
  // never lost to an unwritten attempt.
  if (!state->signals.store_changed.take() && !requested) co_return SnapshotWriteOutcome::Skipped;

  LocalSnapshotDocument document = collect_local_snapshot(std::nullopt, *state);
  // The stream may have been lost, or the team switched, while the document was built.
  if (!should_write(*state) || document.document.team_id != *team) {
    state->signals.store_changed.mark();
    co_return SnapshotWriteOutcome::Skipped;
  }

  // Counted here, because `document` is moved into the job below.
  const std::size_t feature_count = document.features.size();
  std::optional<std::string> error;
  try {
    // A named job: g++ 12 destroys a temporary argument inside co_await twice.
    auto job = [document = std::move(document), key, path]() -> std::optional<std::string> {
      return write_file_atomically(path, sign_local_snapshot(document, key));
    };
    error = co_await runtime::run_blocking(state->settings.blocking_executor, std::move(job));
  } catch (const boost::system::system_error& failure) {
    // A stopped caller is no failed write. The job still runs to its end unobserved: the mark goes
    // back, so that a final write does not take it for done.
    if (failure.code() == boost::asio::error::operation_aborted) {
      state->signals.store_changed.mark();
      throw;
    }
    error = std::string("background task failed: ") + failure.what();
  } catch (const std::exception& failure) {
    error = std::string("background task failed: ") + failure.what();
  } catch (...) {
    error = std::string("background task failed");
  }

  auto log = logging::get("quennet");
  // An empty result from write_file_atomically means the file was written.
  if (!error) {
    log->debug("Wrote local snapshot {} ({} features)", path.string(), feature_count);
    co_return SnapshotWriteOutcome::Written;
  }
  // Marked again so that the next tick or request writes the file once more.
  state->signals.store_changed.mark();
  log->warn("Could not write local snapshot {}: {}", path.string(), *error);
  co_return SnapshotWriteOutcome::Failed;
}

boost::asio::awaitable<SnapshotWriteOutcome> write_local_snapshot_now(std::shared_ptr<state::AppState> state) {
  if (!state->stores.snapshot_path) co_return SnapshotWriteOutcome::Skipped;
  std::filesystem::path path = *state->stores.snapshot_path;
  const state::LocalKey key =
      state::derive_local_snapshot_key(state->settings.client_id, state->settings.client_secret);
  co_return co_await write_local_snapshot(std::move(state), std::move(path), key, &stream_is_live, false);
}

boost::asio::awaitable<void> run_snapshot_writer(std::shared_ptr<state::AppState> state,
                                                 config::SnapshotConfig snapshot, std::uint64_t feature_capacity,
                                                 std::shared_ptr<const runtime::TimeSource> time) {
  if (snapshot.dir.empty()) co_return;
  if (!time) time = state->settings.time;
  const std::filesystem::path path = state::local_snapshot_path(snapshot.dir, state->settings.client_id);
  const state::LocalKey key =
      state::derive_local_snapshot_key(state->settings.client_id, state->settings.client_secret);
  // The period is clamped to between 1 s and 2^32 s; for example, a write_interval_secs of 0 gives
  // 1 s.
  const std::chrono::steady_clock::duration period = std::chrono::seconds(
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(snapshot.write_interval_secs, 1ULL << 32)));
  auto log = logging::get("quennet");

  runtime::SteadyTime next_tick = time->steady_now();  // the first tick is immediate
  std::optional<runtime::SteadyTime> last_full_warning;
  for (;;) {
    bool requested = false;
    for (;;) {
      const runtime::SteadyTime now = time->steady_now();
      bool ticked = false;
      if (now >= next_tick) {
        // A late tick moves the schedule: missed ticks are not made up in a burst.
        next_tick = (now > next_tick ? now : next_tick) + period;
        ticked = true;
      }
      // Only take_request() takes the request, so a wait that loses the race below loses nothing.
      requested = state->signals.store_changed.take_request();
      if (ticked || requested) break;
      WriteRequest request{state->signals.store_changed};
      // A fresh deadline for each wait, since next_tick may have moved since the last one.
      runtime::Deadline tick(time, next_tick);
      // A stop of the task cancels both waits; select answers that with the one cancellation.
      co_await runtime::select(request, tick);
    }

    const SnapshotWriteOutcome outcome =
        co_await write_local_snapshot(state, path, key, &should_write_local_snapshot, requested);
    // The fullness check follows only a successful write, because only then does the file reflect
    // the store.
    if (outcome != SnapshotWriteOutcome::Written) continue;
    const std::uint64_t count = state::count_team_features(*state);
    // A team at capacity may have had flags refused by the store, so the warning is raised and
    // then throttled to once per period by last_full_warning.
    if (count < feature_capacity) continue;
    const runtime::SteadyTime now = time->steady_now();
    if (!last_full_warning || now - *last_full_warning >= period) {
      last_full_warning = now;
      log->warn("Feature cache is full ({} of {}): the local snapshot {} may miss flags. Raise cache.max_capacity",
                count, feature_capacity, path.string());
    }
  }
}

}  // namespace quennet::snapshot_file
