#pragma once

// The flag a request asks for: from the feature store when the team owns it, else fetched once from
// the backend (GetFeatureByKey, with the retry policy), converted and stored, or remembered as
// unknown in the negative cache.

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
// not know enters the negative cache while the edge serves the team. The texts must outlive the
// call (as they do when it is awaited at once).
boost::asio::awaitable<FeatureLookup> get_feature(const std::shared_ptr<state::AppState>& state, std::string_view key,
                                                  std::string_view client_id, std::string_view client_secret,
                                                  std::string_view team_id);

// As get_feature, with a found definition's dependencies attached (load_flag_with_dependencies):
// for requests that first tried borrow_cached_feature_with_dependencies.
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

// What get_feature gives without asking the backend: the stored definition, or not found for a
// key in the negative cache while the edge serves the team. Nothing when the backend must be asked.
// Each thread remembers the definitions it found, a fixed number of them, until the store changes.
std::optional<FeatureLookup> cached_feature(const state::AppState& state, std::string_view key,
                                            std::string_view team_id);

// Everything this thread remembers of the store's definitions (the flags it cached, the trees
// it resolved, its handles of stored definitions) lets go of what it holds when the store was
// emptied (the edge changed teams) since the thread last looked. Each flag look-up, single or bulk,
// does it first, so that a worker lets go of the old team's definitions at its next flag request,
// whatever that request finds. Until then an idle worker keeps them: at most the memories' fixed
// number of slots, and one team's definitions for the bulk answers.
void follow_store_emptying(const state::MappedFeatureCache& store);

// What cached_feature gives, with a found definition's dependencies attached
// (load_flag_with_dependencies) and borrowed from this thread's memory rather than shared: a request
// answered at once takes no count of a definition that every worker holds. `definition`
// stays valid until this thread looks up a flag again. Null `definition` with `fetch` when the
// backend must be asked; null without `fetch` for a key known as missing.
struct BorrowedDefinition {
  const evaluator::FlagDefinition* definition = nullptr;
  bool fetch = false;
};
BorrowedDefinition borrow_cached_feature_with_dependencies(const state::AppState& state, std::string_view key,
                                                           std::string_view team_id);

}  // namespace quennet::handlers
