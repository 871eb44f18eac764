#pragma once

// Verification of SDK client credentials (client id and secret) through the backend's
// GetClientInfo, as a verdict that callers may ask for at any rate: verdicts are cached per
// credential pair, refusals are remembered for 30 seconds, a backend outage is bridged with the last
// good client information within the stale lifetime, an upstream relay that answers from its own
// stale-if-error store is handled explicitly, and a stale verdict used by the relay gets one
// background re-check per credential pair at a time.
//
// Every verdict holds exactly one of a client lookup and a gRPC status. Codes InvalidArgument 3,
// NotFound 5, PermissionDenied 7 and Unauthenticated 16 are refusals; every other code is a failure
// to obtain an answer.
//
// The texts passed by reference must outlive the call (as they do when it is awaited at once).
// Log lines have the target quennet::grpc_client.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "rpc/call_status.hpp"
#include "state/app_state.hpp"

namespace quennet::grpc_client {

// The client's description as the backend gave it (verified_age_ms 0, stale false), when it was
// last verified, and whether it is a stale-if-error answer. Shared, never changed once built: a
// cached verdict is handed out without a copy.
using ClientLookup = state::CredentialEntry;
using ClientLookupHandle = std::shared_ptr<const ClientLookup>;

// Exactly one of `client` (a lookup) and `status` is set.
using CredentialVerdict = state::CredentialCheckOutcome;

struct CredentialCheckSettings {
  // How long a relay caller with a stale verdict waits for its re-check.
  std::chrono::steady_clock::duration recheck_wait = std::chrono::seconds(2);
  // Where re-check tasks run; empty: the executor of the caller that starts one.
  boost::asio::any_io_executor recheck_executor;
};

// The refusal codes: InvalidArgument 3, NotFound 5, PermissionDenied 7, Unauthenticated 16.
bool is_refusal_code(rpc::StatusCode code);

// The credential cache key (state::credential_cache_key) built with one allocation.
std::string credential_key(std::string_view client_id, std::string_view secret);

// The cached verdict (a servable lookup, or a refusal remembered within 30 seconds as the status
// "client credentials rejected (cached)" with the refusal's code), if there is one: the request
// path's check, without allocation or suspension when the credentials are known.
std::optional<CredentialVerdict> cached_credential_verdict(state::ClientInfoCache& clients, std::string_view client_id,
                                                           std::string_view secret);
// As above, for the pair's credential key (credential_key) made and hashed beforehand.
std::optional<CredentialVerdict> cached_credential_verdict_for_key(state::ClientInfoCache& clients,
                                                                   const state::HashedCredentialKey& key);

// The cached verdict as above, else lookup_client_info.
// Concurrent misses for the same credentials each ask the backend.
boost::asio::awaitable<CredentialVerdict> authenticate_client_cached(const std::shared_ptr<state::AppState>& state,
                                                                     std::string_view client_id,
                                                                     std::string_view secret);
boost::asio::awaitable<CredentialVerdict> authenticate_client_cached(const std::shared_ptr<state::AppState>& state,
                                                                     std::string_view client_id,
                                                                     std::string_view secret,
                                                                     const CredentialCheckSettings& settings);

// As authenticate_client_cached, except that while the update stream is connected a cached stale
// verdict is re-checked in a background task (one per credential pair at a time) and waited for up
// to `recheck_wait`; callers that find a re-check running get the stale verdict at once.
boost::asio::awaitable<CredentialVerdict> verify_client_credentials(const std::shared_ptr<state::AppState>& state,
                                                                    std::string_view client_id,
                                                                    std::string_view secret);
boost::asio::awaitable<CredentialVerdict> verify_client_credentials(const std::shared_ptr<state::AppState>& state,
                                                                    std::string_view client_id, std::string_view secret,
                                                                    const CredentialCheckSettings& settings);

// The relay's periodic re-check: the outcome kept in the relay's re-check cache for 30 seconds, or
// one coalesced backend lookup that never accepts a stale answer and whose outcome, lookup or
// status, is kept and shared with every caller that waited for it. Without relay state the lookup
// is made for this caller alone.
boost::asio::awaitable<std::shared_ptr<const CredentialVerdict>> check_client_credentials_cached(
    const std::shared_ptr<state::AppState>& state, std::string_view client_id, std::string_view secret);
boost::asio::awaitable<std::shared_ptr<const CredentialVerdict>> check_client_credentials_cached(
    const std::shared_ptr<state::AppState>& state, std::string_view client_id, std::string_view secret,
    const CredentialCheckSettings& settings);

// One backend lookup with its stale-if-error handling: stores a fresh answer, records a refusal,
// serves the last good information during an outage.
boost::asio::awaitable<CredentialVerdict> lookup_client_info(const std::shared_ptr<state::AppState>& state,
                                                             std::string_view client_id, std::string_view secret,
                                                             const CredentialCheckSettings& settings);

// The backend call under a fresh retry policy, classified and logged: a lookup (stale or not) or
// the status of the last attempt. Refusals and failures are logged at most once per
// runtime::folding_period and status code (the state's reports); a call that its caller cancelled
// only at DEBUG. A stale answer without its age is the status Unavailable
// "upstream answered a stale client lookup without its age".
boost::asio::awaitable<CredentialVerdict> fetch_client_info(const std::shared_ptr<state::AppState>& state,
                                                            std::string_view client_id, std::string_view secret,
                                                            const CredentialCheckSettings& settings);

// Records a refusal: drops the pair's cached verdict, its restored entries and its last good
// information, then remembers `code` under the key for 30 seconds.
void cache_insert_client_lookup(state::ClientInfoCache& clients, std::string_view key, std::string_view client_id,
                                std::string_view secret, rpc::StatusCode code);

}  // namespace quennet::grpc_client
