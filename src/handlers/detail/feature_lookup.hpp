#pragma once

// The flag a request asks for: from the feature store when the team owns it (state/flag_reading.hpp),
// else fetched once from the backend (GetFeatureByKey, with the retry policy), converted and stored,
// or remembered as unknown in the negative cache.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cache/concurrent_cache.hpp"
#include "evaluator/model.hpp"
#include "rpc/call_status.hpp"
#include "state/app_state.hpp"

namespace quennet::handlers {

// The shared definition of `key` for `team_id`, or null when the edge has none for that team.
// Asks the backend, when it must, with the edge's configured credentials; a backend failure is
// logged and gives null too. Prefer the overload below, which asks with the client's credentials
// and hands back the failure.
boost::asio::awaitable<evaluator::FlagDefinitionHandle> get_feature(const std::shared_ptr<state::AppState>& state,
                                                                    std::string_view key, std::string_view team_id);

// What get_feature found: the definition, nothing (the flag does not exist for this client), or
// the backend's failure (a refusal of the credentials, or no answer after the retries).
struct FeatureLookup {
  evaluator::FlagDefinitionHandle definition;  // set when found
  std::optional<rpc::CallStatus> status;       // set when the backend failed

  bool not_found() const noexcept { return !definition && !status; }
};

// The flag `key` of the client's team `team_id`: from the feature store when held by that team;
// nothing at once for a key in the negative cache while the edge serves the team; otherwise one
// GetFeatureByKey with the client's credentials under the retry policy. Concurrent requests for
// the same key, team and credentials share one backend call and its outcome. A fetched flag of
// the served team is stored; a flag of another team counts as not found; a key the backend does
// not know enters the negative cache while the edge serves the team. When the update stream changed
// the key (or replaced or emptied the store) while the call ran, the backend's answer is dropped and
// what the store holds then is the answer. The texts must outlive the call (as they do when it is
// awaited at once).
boost::asio::awaitable<FeatureLookup> get_feature(const std::shared_ptr<state::AppState>& state, std::string_view key,
                                                  std::string_view client_id, std::string_view client_secret,
                                                  std::string_view team_id);

// As get_feature, with a found definition's dependencies attached (state::load_flag_with_dependencies):
// for requests that first tried state::use_cached_flag_with_dependencies.
boost::asio::awaitable<FeatureLookup> get_feature_with_dependencies(const std::shared_ptr<state::AppState>& state,
                                                                    std::string_view key, std::string_view client_id,
                                                                    std::string_view client_secret,
                                                                    std::string_view team_id);

// Fetches in flight, so that concurrent get_feature calls for one flag share one backend call: by
// the state, the key, the team, whether the edge serves that team, and the credentials
// (feature_fetch_flight_key). It keeps no outcome: the feature store and the negative cache do that.
using FeatureFetchFlights = cache::TextKeyCache<FeatureLookup>;
FeatureFetchFlights& feature_fetch_flights();
std::string feature_fetch_flight_key(const state::AppState& state, std::string_view key, std::string_view client_id,
                                     std::string_view client_secret, std::string_view team_id, bool served);

}  // namespace quennet::handlers
