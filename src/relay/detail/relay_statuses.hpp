#pragma once

// The statuses the relay answers child edges with, and how the outcome of a credential check
// becomes one: a refusal of the credentials is Unauthenticated, anything else Unavailable with the
// upstream-retried marker, so that the child's edge does not repeat what the relay already retried.

#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "rpc/call_status.hpp"
#include "grpc_client/credentials.hpp"
#include "state/app_state.hpp"

namespace quennet::relay {

rpc::CallStatus relay_off_status();                    // Unavailable "relay mode is off"
rpc::CallStatus first_message_not_subscribe_status();  // InvalidArgument
rpc::CallStatus not_registered_status();               // FailedPrecondition "relay not registered"
rpc::CallStatus relay_full_status(std::uint64_t max_children);
rpc::CallStatus another_team_status();  // FailedPrecondition "relay serves another team"
rpc::CallStatus relay_chains_unsupported_status();
rpc::CallStatus relay_not_loaded_status();
// The status of a stream whose first message did not come in time.
rpc::CallStatus first_message_timeout_status();

// Puts "kestrune-upstream-retried" = "1" on the metadata, replacing any entry of that key.
void mark_upstream_retried(rpc::Metadata& metadata);

// A verified, enabled client passes unchanged; a disabled one, a refusal and a failure become the
// statuses above. Exactly one of `client` and `status` is set in the result.
grpc_client::CredentialVerdict map_child_verification(const grpc_client::CredentialVerdict& outcome);

// Empty id or secret: Unauthenticated without asking anyone; otherwise the credential check,
// mapped as map_child_verification says.
boost::asio::awaitable<grpc_client::CredentialVerdict> require_child_credentials(
    const std::shared_ptr<state::AppState>& state, std::string_view client_id, std::string_view client_secret);

}  // namespace quennet::relay
