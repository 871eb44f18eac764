#include "handlers/detail/feature_lookup.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "cache/coalesced_loading.hpp"
#include "common/hash_mixing.hpp"
#include "grpc_client/backend_calls.hpp"
#include "grpc_client/credentials.hpp"
#include "grpc_client/retry_policy.hpp"
#include "handlers/detail/evaluation.hpp"
#include "handlers/flag_conversion.hpp"
#include "logging/logging.hpp"
#include "runtime/per_thread_handle.hpp"
#include "runtime/thread_memo.hpp"

namespace quennet::handlers {

FeatureFetchFlights& feature_fetch_flights() {
  // Capacity 0: it holds the fetches while they run, nothing after.
  static auto* flights =
      new FeatureFetchFlights(cache::CacheSettings{0, std::nullopt, std::nullopt, nullptr, 16, std::nullopt});
  return *flights;
}

std::string feature_fetch_flight_key(const state::AppState& state, std::string_view key, std::string_view client_id,
                                     std::string_view client_secret, std::string_view team_id, bool served) {
  // The state is named through its feature store, which a running fetch keeps alive, so two states
  // never share a fetch. Lengths in front of the free texts keep the parts apart; the credential key
  // comes last.
  return fmt::format("{}|{}|{}:{}{}:{}{}", static_cast<const void*>(state.stores.feature_cache.get()), served ? 1 : 0,
                     team_id.size(), team_id, key.size(), key, grpc_client::credential_key(client_id, client_secret));
}

namespace {

// Steps after the store missed: the backend's answer, classified, logged, stored or remembered.
boost::asio::awaitable<FeatureLookup> fetch_feature(std::shared_ptr<state::AppState> state, std::string key,
                                                    std::string client_id, std::string client_secret,
                                                    std::string team_id, bool served) {
  auto handlers_log = logging::get("quennet::handlers");
  auto backend_log = logging::get("quennet::grpc_client");
  handlers_log->info("Feature '{}' NOT in cache, fetching from backend via gRPC", key);

  grpc_client::BackendRetryPolicy policy = grpc_client::BackendRetryPolicy::from_config(state->settings.retry);
  std::shared_ptr<state::SharedBackendClient> backend = state->backend.backend_client;
  std::string feature_key = key;
  rpc::CallResult<corvel::GetFeatureByKeyResponse> result = co_await grpc_client::get_feature_by_key_with_retry(
      std::move(backend), std::move(feature_key), std::move(client_id), std::move(client_secret), std::move(policy),
      state->settings.time);

  if (result.has_value() && result.message().feature) {
    backend_log->info("Successfully fetched feature: {}", key);
    auto feature = std::make_shared<const corvel::FeatureFull>(std::move(*result.message().feature));
    if (feature->team_id != team_id) {
      handlers_log->error("Backend returned feature '{}' owned by another team; treating as not found", key);
      co_return FeatureLookup{};
    }
    if (served && state::serves_team(*state, feature->team_id)) {
      evaluator::FlagDefinitionHandle stored = state->stores.feature_cache->cache_feature(std::move(feature));
      handlers_log->info("Feature '{}' successfully fetched and cached", key);
      co_return FeatureLookup{std::move(stored), std::nullopt};
    }
    co_return FeatureLookup{build_flag_definition(*feature), std::nullopt};
  }

  if (!result.has_value()) {
    rpc::CallStatus status = std::move(result).status();
    if (status.code != rpc::StatusCode::not_found) {
      if (grpc_client::is_refusal_code(status.code)) {
        backend_log->warn("Backend rejected credentials for feature '{}': code={} msg={}", key,
                          rpc::status_code_name(status.code), status.message);
      } else {
        backend_log->error("gRPC GetFeatureByKey error after retries for feature '{}': code={} msg={}", key,
                           rpc::status_code_name(status.code), status.message);
      }
      co_return FeatureLookup{nullptr, std::move(status)};
    }
    backend_log->info("Feature '{}' not found in backend", key);
  }

  if (served && state::serves_team(*state, team_id)) {
    handlers_log->info("Feature '{}' not found in backend, adding to negative cache", key);
    // Recorded for the team: should the edge have changed teams since the check above, the key
    // still never reads as missing for the new one.
    state->stores.feature_cache->negative.insert(key, std::move(team_id));
  }
  co_return FeatureLookup{};
}

}  // namespace

namespace {

// A definition a thread cached for a key and team, stamped with the store's version read
// before the store was. An equal version later means no change of the store completed since, so
// the definition is what reading the store again would give; most requests ask for a few hot flags
// and then read neither the store's lock nor its map. The store's eviction still sees the flags in
// use: it runs only within a change, after which every thread reads the store again.
struct CachedFlag {
  evaluator::FlagDefinitionHandle definition;
  evaluator::FlagDefinitionHandle resolved;  // with its dependencies, once asked for
};

// Bounded: a fixed number of slots per thread, each holding its definitions alive until it is
// taken for another key or found empty, the store is emptied (released at the thread's next
// look-up) or the thread ends.
using CachedFlags = runtime::ThreadMemo<runtime::TextPairKey, CachedFlag, state::MappedFeatureCache::Version>;
thread_local CachedFlags cached_flags;

// The thread's memory of the definition the store holds for the key and team, read from the store
// when the memory has none of the store's current version; null when the store holds none.
CachedFlag* cached_flag(const state::AppState& state, std::string_view key, std::string_view team_id) {
  const state::MappedFeatureCache& store = *state.stores.feature_cache;
  follow_store_emptying(store);
  const state::MappedFeatureCache::Version version = store.version();
  const runtime::TextPairView asked{key, team_id};
  CachedFlags::Slot& slot = cached_flags.slot(common::short_text_hash(key));
  if (slot.hits(asked, version)) return &slot.value();
  evaluator::FlagDefinitionHandle definition = store.get_cached_feature(key, team_id);
  if (!definition) {
    slot.forget();
    return nullptr;
  }
  return &slot.remember(asked, version, CachedFlag{std::move(definition), nullptr});
}

// A key the backend reported as unknown to the team while the edge serves it: not found without
// asking. The negative cache first: most keys are not in it (it is mostly empty, which its count
// tells without a look-up), and the team check reads a lock that every worker shares. A key
// recorded for another team is asked for again, even while a team change has yet to empty the
// cache.
bool known_as_missing(const state::AppState& state, std::string_view key, std::string_view team_id) {
  const state::NegativeFeatureCache& negative = state.stores.feature_cache->negative;
  return negative.entry_count() != 0 && negative.contains(key, team_id) && state::serves_team(state, team_id);
}

}  // namespace

void follow_store_emptying(const state::MappedFeatureCache& store) {
  const std::uint64_t epoch = store.emptied_epoch();
  // Every request passes here: one plain thread-local compare when nothing was emptied.
  constinit thread_local std::uint64_t followed = 0;
  if (epoch == followed) return;
  followed = epoch;
  cached_flags.follow_epoch(epoch);
  follow_store_emptying_in_resolutions(epoch);
  runtime::kept_handles<evaluator::FlagDefinition>().follow_epoch(epoch);
}

std::optional<FeatureLookup> cached_feature(const state::AppState& state, std::string_view key,
                                            std::string_view team_id) {
  if (known_as_missing(state, key, team_id)) return FeatureLookup{};
  if (const CachedFlag* cached = cached_flag(state, key, team_id))
    return FeatureLookup{cached->definition, std::nullopt};
  return std::nullopt;
}

namespace {

// The thread's memory of the flag with its dependencies attached; null when the store holds none.
CachedFlag* cached_flag_with_dependencies(const state::AppState& state, std::string_view key,
                                          std::string_view team_id) {
  CachedFlag* cached = cached_flag(state, key, team_id);
  if (cached && !cached->resolved) cached->resolved = load_flag_with_dependencies(state, cached->definition);
  return cached;
}

}  // namespace

BorrowedDefinition borrow_cached_feature_with_dependencies(const state::AppState& state, std::string_view key,
                                                           std::string_view team_id) {
  if (known_as_missing(state, key, team_id)) return BorrowedDefinition{};
  const CachedFlag* cached = cached_flag_with_dependencies(state, key, team_id);
  if (!cached) return BorrowedDefinition{nullptr, true};
  return BorrowedDefinition{cached->resolved.get(), false};
}

boost::asio::awaitable<FeatureLookup> get_feature(const std::shared_ptr<state::AppState>& state, std::string_view key,
                                                  std::string_view client_id, std::string_view client_secret,
                                                  std::string_view team_id) {
  if (auto cached = cached_feature(*state, key, team_id)) co_return std::move(*cached);
  const bool served = state::serves_team(*state, team_id);

  auto load = [&]() -> boost::asio::awaitable<FeatureLookup> {
    std::string key_text(key);
    std::string id_text(client_id);
    std::string secret_text(client_secret);
    std::string team_text(team_id);
    co_return co_await fetch_feature(state, std::move(key_text), std::move(id_text), std::move(secret_text),
                                     std::move(team_text), served);
  };
  std::string flight = feature_fetch_flight_key(*state, key, client_id, client_secret, team_id, served);
  co_return co_await cache::get_with(feature_fetch_flights(), std::move(flight), load);
}

boost::asio::awaitable<FeatureLookup> get_feature_with_dependencies(const std::shared_ptr<state::AppState>& state,
                                                                    std::string_view key, std::string_view client_id,
                                                                    std::string_view client_secret,
                                                                    std::string_view team_id) {
  FeatureLookup lookup = co_await get_feature(state, key, client_id, client_secret, team_id);
  lookup.definition = load_flag_with_dependencies(*state, std::move(lookup.definition));
  co_return lookup;
}

boost::asio::awaitable<evaluator::FlagDefinitionHandle> get_feature(const std::shared_ptr<state::AppState>& state,
                                                                    std::string_view key, std::string_view team_id) {
  FeatureLookup lookup =
      co_await get_feature(state, key, state->settings.client_id, state->settings.client_secret, team_id);
  co_return std::move(lookup.definition);
}

}  // namespace quennet::handlers
