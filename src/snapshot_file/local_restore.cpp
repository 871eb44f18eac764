#include "snapshot_file/local_restore.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "crypto/crypto.hpp"
#include "logging/logging.hpp"
#include "runtime/runtime.hpp"
#include "snapshot_file/atomic_write.hpp"
#include "snapshot_file/local_snapshot.hpp"
#include "snapshot_file/regular_file.hpp"
#include "snapshot_file/snapshot_codec.hpp"
#include "state/local_snapshot_key.hpp"
#include "text/text.hpp"

namespace quennet::snapshot_file {

namespace {

constexpr std::uint64_t mebibyte = 1024 * 1024;
constexpr std::uint64_t minimum_limit_mib = 64;
// A flag of the store takes far less than this encoded; credentials ride in the same allowance.
constexpr std::uint64_t flags_per_mib = 64;

// The checks of the file up to its seal, in their order, and the outline of the sealed document.
struct Sealed {
  std::shared_ptr<const std::string> payload;  // null when the file is refused
  EdgeSnapshotOutline outline;
  SnapshotFileError error = SnapshotFileError::NotASnapshot;
};

Sealed check_seal(std::string_view bytes, const state::LocalKey& key) {
  auto refused = [](SnapshotFileError error) { return Sealed{nullptr, {}, error}; };
  if (bytes.empty()) return refused(SnapshotFileError::NotASnapshot);
  auto envelope = decode_signed_edge_snapshot(bytes);
  if (!envelope) return refused(SnapshotFileError::NotASnapshot);
  if (envelope->alg != local_snapshot_alg) return refused(SnapshotFileError::UnexpectedAlgorithm);
  if (envelope->signature.size() != 32) return refused(SnapshotFileError::SignatureMismatch);
  const crypto::Sha256Digest expected = crypto::hmac_sha256(key, crypto::as_bytes(envelope->payload));
  if (!crypto::constant_time_equals(expected, crypto::as_bytes(envelope->signature))) {
    return refused(SnapshotFileError::SignatureMismatch);
  }
  auto outline = outline_edge_snapshot(envelope->payload);
  if (!outline) return refused(SnapshotFileError::NotASnapshot);
  return Sealed{std::make_shared<const std::string>(std::move(envelope->payload)), std::move(*outline),
                SnapshotFileError::NotASnapshot};
}

// The checks of the decoded document, after those of the seal.
std::optional<SnapshotFileError> check_document(const corvel::EdgeSnapshot& document, std::string_view client_id) {
  if (document.client_id != client_id) return SnapshotFileError::OtherClient;
  if (document.team_id.empty() || document.generated_at_unix_ms < 1) return SnapshotFileError::NotASnapshot;
  return std::nullopt;
}

// Work over the flags [first, last) of a file: the decode of their features, then their models.
using PartWork = std::function<void(std::size_t first, std::size_t last)>;

// Below this many flags a part is not worth a thread hop.
constexpr std::size_t min_flags_per_part = 1000;
constexpr std::size_t max_parts = 4;

// Runs `work` over [first, last) in `parts` jobs that run at once on the blocking pool. The jobs
// share `work` and whatever it holds: a job runs to its end even when the restore is cancelled.
boost::asio::awaitable<void> run_parts(boost::asio::any_io_executor pool, std::shared_ptr<const PartWork> work,
                                       std::size_t first, std::size_t last, std::size_t parts) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (parts <= 1) {
    // A named job: g++ 12 destroys a temporary argument inside co_await twice.
    auto job = [work, first, last] { (*work)(first, last); };
    co_await runtime::run_blocking(std::move(pool), std::move(job));
    co_return;
  }
  const std::size_t lower_parts = parts / 2;
  const std::size_t middle = first + (last - first) * lower_parts / parts;
  co_await (run_parts(pool, work, first, middle, lower_parts) &&
            run_parts(pool, work, middle, last, parts - lower_parts));
}

// Runs `work` over [0, count): on the blocking pool in up to four parts at once for a large file,
// so that a large store is served sooner; here for a small one.
boost::asio::awaitable<void> run_in_parts(boost::asio::any_io_executor pool, std::shared_ptr<const PartWork> work,
                                          std::size_t count) {
  const std::size_t parts = std::clamp<std::size_t>(count / min_flags_per_part, 1, max_parts);
  if (parts == 1) {
    (*work)(0, count);
    co_return;
  }
  co_await run_parts(std::move(pool), std::move(work), 0, count, parts);
}

void restore_credentials(state::ClientInfoCache& clients, const std::vector<corvel::VerifiedCredential>& credentials,
                         const state::LocalKey& key, state::WallTime now) {
  if (!clients.stale_lifetime) return;
  state::RestoredCredentials restored;
  restored.key = key;
  for (const corvel::VerifiedCredential& credential : credentials) {
    // A digest of another length was not made by credential_mac and could never match.
    if (!credential.client_info || credential.secret_digest.size() != state::CredentialMac{}.size()) continue;
    const state::WallTime verified_at = state::wall_time_from_unix_ms(credential.verified_at_unix_ms);
    if (verified_at > now || state::saturating_difference(now, verified_at) > *clients.stale_lifetime) continue;
    state::CredentialMac digest{};
    std::copy(credential.secret_digest.begin(), credential.secret_digest.end(), digest.begin());
    restored.entries.insert_or_assign(
        digest, state::RestoredCredential{credential.client_id, *credential.client_info, verified_at});
  }
  clients.replace_restored_credentials(std::move(restored));
}

using Logger = std::shared_ptr<spdlog::logger>;

// The file's bytes, read on the blocking pool; nothing when there is none to load (logged).
boost::asio::awaitable<std::optional<std::string>> read_snapshot_file(const state::AppState& state,
                                                                      std::filesystem::path path, std::uint64_t limit,
                                                                      const Logger& log) {
  const std::string shown = path.string();
  std::optional<RegularFileRead> read;
  try {
    // A named job: g++ 12 destroys a temporary argument inside co_await twice.
    auto job = [path, limit] { return read_regular_file(path, limit); };
    read = co_await runtime::run_blocking(state.settings.blocking_executor, std::move(job));
  } catch (const std::exception& failure) {
    read =
        RegularFileRead{RegularFileRead::Outcome::failed, {}, std::string("background task failed: ") + failure.what()};
  } catch (...) {
    read = RegularFileRead{RegularFileRead::Outcome::failed, {}, "background task failed"};
  }
  switch (read->outcome) {
    case RegularFileRead::Outcome::missing: log->info("No local snapshot at {}", shown); co_return std::nullopt;
    case RegularFileRead::Outcome::failed:
      log->error("Ignoring local snapshot {}: {}", shown, read->error);
      co_return std::nullopt;
    case RegularFileRead::Outcome::too_large:
      log->error("Ignoring local snapshot {}: larger than {} MiB", shown, limit / mebibyte);
      co_return std::nullopt;
    case RegularFileRead::Outcome::read: break;
  }
  co_return std::move(read->bytes);
}

// Decodes the outlined flags of a sealed file, in parts on the blocking pool for a large file;
// false when one of them does not decode.
boost::asio::awaitable<bool> decode_features(const state::AppState& state, Sealed sealed,
                                             std::vector<corvel::FeatureFull>& features) {
  struct Decode {
    std::shared_ptr<const std::string> payload;
    std::vector<std::size_t> offsets;
    std::vector<corvel::FeatureFull> features;
    std::atomic<bool> failed{false};
  };
  auto decode = std::make_shared<Decode>();
  decode->payload = std::move(sealed.payload);
  decode->offsets = std::move(sealed.outline.feature_offsets);
  decode->features.resize(decode->offsets.size());
  auto work = std::make_shared<const PartWork>([decode](std::size_t first, std::size_t last) {
    for (std::size_t index = first; index < last && !decode->failed.load(std::memory_order_relaxed); ++index) {
      if (!decode_outlined_feature(*decode->payload, decode->offsets[index], decode->features[index])) {
        decode->failed.store(true);
      }
    }
  });
  co_await run_in_parts(state.settings.blocking_executor, std::move(work), decode->offsets.size());
  if (decode->failed.load()) co_return false;
  features = std::move(decode->features);
  co_return true;
}

// The whole document of the file once its seal, flags and owner are checked: this client's, and of
// the team the edge is bound to (or may bind to); otherwise why it is refused.
boost::asio::awaitable<std::variant<corvel::EdgeSnapshot, SnapshotFileError>> open_snapshot(
    const state::AppState& state, std::string bytes, const state::LocalKey& key) {
  Sealed sealed = check_seal(bytes, key);
  bytes = std::string();
  if (!sealed.payload) co_return sealed.error;
  corvel::EdgeSnapshot document = std::move(sealed.outline.document);
  if (!co_await decode_features(state, std::move(sealed), document.features)) co_return SnapshotFileError::NotASnapshot;
  if (auto refusal = check_document(document, state.settings.client_id)) co_return *refusal;
  if (state::check_reported_team(*state.stores.team_binding, document.team_id, true) == state::TeamBindOutcome::Kept) {
    co_return SnapshotFileError::OtherTeam;
  }
  co_return document;
}

// Puts the team's flags of the document into the store in the file's order, their models built
// ahead on the blocking pool; returns how many were stored. Flags of another team are skipped.
boost::asio::awaitable<std::size_t> store_team_features(state::AppState& state, corvel::EdgeSnapshot& document,
                                                        const std::string& shown, const Logger& log) {
  struct Models {
    std::shared_ptr<const state::MappedFeatureCache> store;
    std::vector<std::shared_ptr<const corvel::FeatureFull>> features;
    std::vector<evaluator::FlagDefinitionHandle> models;  // one per flag, in the same order
  };
  auto models = std::make_shared<Models>();
  models->store = state.stores.feature_cache;
  models->features.reserve(document.features.size());
  for (corvel::FeatureFull& feature : document.features) {
    if (feature.team_id != document.team_id) {
      log->warn("Local snapshot {}: skipping feature '{}' of another team", shown, feature.key);
      continue;
    }
    models->features.push_back(std::make_shared<const corvel::FeatureFull>(std::move(feature)));
  }
  const std::size_t stored = models->features.size();
  models->models.resize(stored);
  auto build = std::make_shared<const PartWork>([models](std::size_t first, std::size_t last) {
    for (std::size_t index = first; index < last; ++index) {
      models->models[index] = models->store->build_model(*models->features[index]);
    }
  });
  co_await run_in_parts(state.settings.blocking_executor, std::move(build), stored);
  state.stores.feature_cache->reserve(stored);
  for (std::size_t index = 0; index < stored; ++index) {
    state.stores.feature_cache->cache_built_feature(std::move(models->features[index]),
                                                    std::move(models->models[index]));
  }
  co_return stored;
}

// The verified clients of a file that a bootstrap load left.
void restore_exported_clients(state::ClientInfoCache& clients, const corvel::EdgeSnapshot& document,
                              state::WallTime generated_at) {
  if (document.source != "bootstrap" || document.clients.empty()) return;
  std::vector<state::ExportedClient> exported;
  exported.reserve(document.clients.size());
  for (const corvel::ExportedClient& client : document.clients) {
    exported.push_back(state::ExportedClient{client.api_key_hash, client.client_info});
  }
  clients.restore_verified_clients(std::move(exported), generated_at, document.team_id);
}

// A relay's registration as the file has it, unless the file was written by another node.
void restore_relay_status(state::AppState& state, const corvel::EdgeSnapshot& document, const std::string& shown,
                          const Logger& log) {
  if (!document.relay_status || !state.backend.relay) return;
  if (document.node_id.empty() || document.node_id == state.settings.node_id) {
    state.backend.relay->registration.send(
        state::RelayRegistration{document.relay_status->registered, document.relay_status->reason});
  } else {
    log->warn("Ignoring the relay status of local snapshot {}: it belongs to node '{}', this is node '{}'", shown,
              document.node_id, state.settings.node_id);
  }
}

// The times and source of the loaded configuration, as health and metrics report them.
void mark_snapshot_loaded(state::AppState& state, const corvel::EdgeSnapshot& document, state::WallTime generated_at) {
  state.signals.last_server_time_ms.store(document.backend_synced_at_unix_ms);
  state.signals.loaded_snapshot_generated_ms.store(document.backend_synced_at_unix_ms > 0
                                                       ? document.backend_synced_at_unix_ms
                                                       : std::max<std::int64_t>(document.generated_at_unix_ms, 0));
  state.signals.status->set_snapshot_loaded(
      document.source == "bootstrap" ? state::ConfigSource::bootstrap : state::ConfigSource::local, generated_at);
}

}  // namespace

std::uint64_t local_snapshot_size_limit(std::uint64_t feature_capacity) {
  const std::uint64_t needed_mib = feature_capacity / flags_per_mib + (feature_capacity % flags_per_mib != 0);
  // Held far below the overflow of the byte count.
  return std::clamp<std::uint64_t>(needed_mib, minimum_limit_mib, std::uint64_t{1} << 40) * mebibyte;
}

std::size_t remove_orphan_temp_files(const std::filesystem::path& dir, const std::filesystem::path& target) {
  const std::string prefix = target.filename().string() + std::string(temp_file_infix);
  std::error_code error;
  std::filesystem::directory_iterator entries(dir, error);
  if (error) return 0;
  auto log = logging::get("quennet::snapshot_file");
  std::size_t removed = 0;
  for (const std::filesystem::directory_iterator end; entries != end;) {
    const std::filesystem::path path = entries->path();
    if (text::replace_invalid_utf8(path.filename().native()).starts_with(prefix)) {
      std::error_code removal;
      if (std::filesystem::remove(path, removal) && !removal) {
        log->info("Removed orphan snapshot temp file {}", text::replace_invalid_utf8(path.native()));
        ++removed;
      }
    }
    entries.increment(error);
    if (error) break;
  }
  return removed;
}

boost::asio::awaitable<bool> restore_local_snapshot(std::shared_ptr<state::AppState> state, std::string dir,
                                                    std::uint64_t feature_capacity) {
  if (dir.empty()) co_return false;
  auto log = logging::get("quennet");
  const std::filesystem::path path = state::local_snapshot_path(dir, state->settings.client_id);
  const std::string shown = path.string();

  if (const std::size_t removed = remove_orphan_temp_files(dir, path); removed > 0) {
    log->info("Removed {} orphan snapshot temp file(s) in {}", removed, dir);
  }

  std::optional<std::string> bytes =
      co_await read_snapshot_file(*state, path, local_snapshot_size_limit(feature_capacity), log);
  if (!bytes) co_return false;
  const state::LocalKey key =
      state::derive_local_snapshot_key(state->settings.client_id, state->settings.client_secret);
  auto opened = co_await open_snapshot(*state, std::move(*bytes), key);
  bytes.reset();
  if (const auto* refusal = std::get_if<SnapshotFileError>(&opened)) {
    log->error("Ignoring local snapshot {}: {}", shown, snapshot_file_error_fmt(*refusal));
    co_return false;
  }
  corvel::EdgeSnapshot& document = std::get<corvel::EdgeSnapshot>(opened);

  // Every check is passed: from here on the state changes.
  const std::size_t stored = co_await store_team_features(*state, document, shown, log);
  const state::WallTime now = state->settings.time->wall_now();
  const state::WallTime generated_at = state::wall_time_from_unix_ms(document.generated_at_unix_ms);
  restore_credentials(*state->stores.client_cache, document.credentials, key, now);
  restore_exported_clients(*state->stores.client_cache, document, generated_at);
  restore_relay_status(*state, document, shown, log);
  mark_snapshot_loaded(*state, document, generated_at);

  const std::chrono::nanoseconds age =
      generated_at > now ? std::chrono::nanoseconds(0) : state::saturating_difference(now, generated_at);
  log->info("Loaded {} feature(s) and {} credential(s) of team '{}' from local snapshot {}, generated {} ago", stored,
            document.credentials.size(), document.team_id, shown, text::duration_notation(age));
  co_return true;
}

}  // namespace quennet::snapshot_file
