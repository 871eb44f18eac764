/*
 * Builds the gRPC statuses a relay answers its children with, and checks a child's client
 * credentials through the upstream verifier. require_child_credentials refuses an empty id or
 * secret on its own; otherwise it awaits verify_client_credentials and passes the verdict through
 * map_child_verification. That mapping keeps an enabled client and refuses a disabled one. An
 * upstream refusal becomes UNAUTHENTICATED with the upstream message, and any other failure
 * becomes UNAVAILABLE, marked as already retried upstream.
 */
#include "relay/detail/relay_statuses.hpp"

#include <string>
#include <utility>

#include "grpc_client/retry_policy.hpp"

namespace quennet::relay {

using rpc::CallStatus;
using rpc::StatusCode;

namespace {
CallStatus status(StatusCode code, std::string message) { return CallStatus{code, std::move(message), {}, {}}; }
}  // namespace

CallStatus relay_off_status() { return status(StatusCode::unavailable, "relay mode is off"); }
CallStatus first_message_not_subscribe_status() {
  return status(StatusCode::invalid_argument, "first message must be subscribe");
}
CallStatus not_registered_status() { return status(StatusCode::failed_precondition, "relay not registered"); }
CallStatus relay_full_status(std::uint64_t max_children) {
  return status(StatusCode::resource_exhausted,
                "relay serves its maximum of " + std::to_string(max_children) + " children ([relay] max_children)");
}
CallStatus another_team_status() { return status(StatusCode::failed_precondition, "relay serves another team"); }
CallStatus relay_chains_unsupported_status() {
  return status(StatusCode::failed_precondition, "relay chains not supported");
}
CallStatus relay_not_loaded_status() {
  return status(StatusCode::unavailable, "relay has not loaded its configuration");
}
CallStatus first_message_timeout_status() {
  return status(StatusCode::deadline_exceeded, "no subscribe message within 10 seconds");
}

void mark_upstream_retried(rpc::Metadata& metadata) {
  const std::string key(grpc_client::upstream_retried_metadata_key);
  // Any earlier entry with this key is removed first, so the metadata ends up carrying the key
  // exactly once, with the value "1".
  std::erase_if(metadata, [&](const rpc::MetadataEntry& entry) { return entry.key == key; });
  metadata.push_back({key, "1"});
}

grpc_client::CredentialVerdict map_child_verification(const grpc_client::CredentialVerdict& outcome) {
  grpc_client::CredentialVerdict result;
  if (outcome.client) {
    if (outcome.client->info.enabled) {
      result.client = outcome.client;
    } else {
      result.status = status(StatusCode::unauthenticated, "client is disabled");
    }
    return result;
  }
  const CallStatus upstream = outcome.status.value_or(CallStatus{});
  // A refusal keeps its upstream message but always reaches the child as UNAUTHENTICATED. Every
  // other code, including a default-constructed status when the verdict carried none, becomes
  // UNAVAILABLE with the upstream-retried marker.
  if (grpc_client::is_refusal_code(upstream.code)) {
    result.status = status(StatusCode::unauthenticated, upstream.message);
  } else {
    result.status = status(StatusCode::unavailable, "relay cannot verify the client: " + upstream.message);
    mark_upstream_retried(result.status->metadata);
  }
  return result;
}

boost::asio::awaitable<grpc_client::CredentialVerdict> require_child_credentials(
    const std::shared_ptr<state::AppState>& state, std::string_view client_id, std::string_view client_secret) {
  // Checked before any upstream call, so an empty id or secret costs no verification round trip.
  if (client_id.empty() || client_secret.empty()) {
    grpc_client::CredentialVerdict refused;
    refused.status = status(StatusCode::unauthenticated, "client_id and client_secret are required");
    co_return refused;
  }
  auto verdict = co_await grpc_client::verify_client_credentials(state, client_id, client_secret);
  co_return map_child_verification(verdict);
}

}  // namespace quennet::relay
