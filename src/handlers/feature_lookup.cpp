#include "handlers/detail/feature_lookup.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "cache/coalesced_loading.hpp"
#include "grpc_client/backend_calls.hpp"
#include "grpc_client/credentials.hpp"
#include "grpc_client/retry_policy.hpp"
#include "handlers/flag_conversion.hpp"
#include "logging/logging.hpp"
#include "state/flag_dependencies.hpp"
#include "state/flag_reading.hpp"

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

// What the store holds for the key now, for a backend answer that was not applied: the update
// stream changed the key while the call ran (its state is newer), or the edge stopped serving the
// team.
FeatureLookup answer_from_store(const state::AppState& state, std::string_view key, std::string_view team_id) {
  return FeatureLookup{state::look_up_cached_flag(state, key, team_id).definition, std::nullopt};
}

// Steps after the store missed: the backend's answer, classified, logged, stored or remembered.
boost::asio::awaitable<FeatureLookup> fetch_feature(std::shared_ptr<state::AppState> state, std::string key,
                                                    std::string client_id, std::string client_secret,
                                                    std::string team_id, bool served) {
  // Taken before the call, and before this flight looks again: a change of the key between the
  // look-up that missed and the ticket shows in that look, any later one in the ticket.
  const state::MappedFeatureCache::KeyTicket ticket = state->stores.feature_cache->key_ticket(key);
  if (state::CachedFlagLookup now = state::look_up_cached_flag(*state, key, team_id); !now.fetch) {
    co_return FeatureLookup{std::move(now.definition), std::nullopt};
  }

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
    // The fetch asked for one key: an answer of another is a fault of the backend, and storing it
    // would bring back a flag the stream deleted, or overwrite a newer one.
    if (feature->key != key) {
      handlers_log->error("Backend returned feature '{}' when asked for '{}'; treating as not found", feature->key,
                          key);
      co_return FeatureLookup{};
    }
    if (feature->team_id != team_id) {
      handlers_log->error("Backend returned feature '{}' owned by another team; treating as not found", key);
      co_return FeatureLookup{};
    }
    if (served && state::serves_team(*state, feature->team_id)) {
      evaluator::FlagDefinitionHandle stored =
          state->stores.feature_cache->cache_fetched_feature(ticket, std::move(feature));
      if (!stored) co_return answer_from_store(*state, key, team_id);
      handlers_log->info("Feature '{}' successfully fetched and cached", key);
      co_return FeatureLookup{std::move(stored), std::nullopt};
    }
    co_return FeatureLookup{build_flag_definition(*feature), std::nullopt};
  }

  if (!result.has_value()) {
    rpc::CallStatus status = std::move(result).status();
    if (status.code != rpc::StatusCode::not_found) {
      if (grpc_client::is_refusal_code(status.code)) {
        // Anyone may send wrong credentials as often as they like.
        state->reports.feature_refusals.say(
            static_cast<std::size_t>(status.code),
            [backend_log, key = std::string(key), code = status.code, message = status.message](std::uint64_t count) {
              backend_log->warn("Backend rejected credentials for feature '{}': code={} msg={}{}", key,
                                rpc::status_code_name(code), message, runtime::folded_note(count));
            });
      } else {
        backend_log->error("gRPC GetFeatureByKey error after retries for feature '{}': code={} msg={}", key,
                           rpc::status_code_name(status.code), status.message);
      }
      co_return FeatureLookup{nullptr, std::move(status)};
    }
    backend_log->info("Feature '{}' not found in backend", key);
  }

  if (!served) co_return FeatureLookup{};
  if (!state::remember_missing_flag(*state, ticket, key, team_id)) co_return answer_from_store(*state, key, team_id);
  handlers_log->info("Feature '{}' not found in backend, adding to negative cache", key);
  co_return FeatureLookup{};
}

}  // namespace

boost::asio::awaitable<FeatureLookup> get_feature(const std::shared_ptr<state::AppState>& state, std::string_view key,
                                                  std::string_view client_id, std::string_view client_secret,
                                                  std::string_view team_id) {
  state::CachedFlagLookup cached = state::look_up_cached_flag(*state, key, team_id);
  if (!cached.fetch) co_return FeatureLookup{std::move(cached.definition), std::nullopt};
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
  lookup.definition = state::load_flag_with_dependencies(*state->stores.feature_cache, std::move(lookup.definition));
  co_return lookup;
}

boost::asio::awaitable<evaluator::FlagDefinitionHandle> get_feature(const std::shared_ptr<state::AppState>& state,
                                                                    std::string_view key, std::string_view team_id) {
  FeatureLookup lookup =
      co_await get_feature(state, key, state->settings.client_id, state->settings.client_secret, team_id);
  co_return std::move(lookup.definition);
}

}  // namespace quennet::handlers
