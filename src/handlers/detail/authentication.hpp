#pragma once

// Admission of an SDK client to the OFREP endpoints: the SDK key read from the request, verified
// through the backend link's credential cache, the client's enabled flag, the team report of the
// edge's own client and the web-origin check.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "handlers/detail/sdk_key.hpp"
#include "http_server/application.hpp"
#include "proto/messages.hpp"
#include "state/app_state.hpp"

namespace quennet::grpc_client {
struct CredentialCheckSettings;
}

namespace quennet::handlers {

struct AuthenticatedClient {
  // The cached verdict, shared rather than copied; `client` is its client information.
  std::shared_ptr<const state::CredentialEntry> lookup;
  const corvel::GetClientInfoResponse& client;
  // The key the client sent; the views point into the request's header values.
  SdkKey key;
  // Present only for a web client: the request's Origin value, byte for byte, to echo in CORS headers.
  std::optional<std::string> allowed_origin;
};

// Either the admitted client or the finished refusal (401, 403 with its OFREP error body, or 502
// "Failed to fetch client info"), without CORS or configuration headers.
using AuthenticationOutcome = std::variant<AuthenticatedClient, http_server::Response>;

boost::asio::awaitable<AuthenticationOutcome> authenticate_sdk_key(const std::shared_ptr<state::AppState>& state,
                                                                   const http_server::Request& request);

// The outcome when it needs no backend call: the request has no well-formed key, or the
// credentials' verdict is cached. Nothing when the backend must be asked (authenticate_sdk_key).
// The request path tries this first: it neither allocates a coroutine frame nor suspends.
std::optional<AuthenticationOutcome> authenticate_sdk_key_cached(state::AppState& state,
                                                                 const http_server::Request& request);

// As authenticate_sdk_key_cached, with a refusal as its reason rather than its whole answer
// (authentication_failure_response makes the answer): the request path's check, which then carries
// no answer in the usual, admitted case.
using Admission = std::variant<AuthenticatedClient, AuthenticationFailure>;
std::optional<Admission> admit_cached(state::AppState& state, const http_server::Request& request);

// The 401/403 answer with the OFREP error body {"errorCode":...,"errorDetails":...}.
http_server::Response write_ofrep_auth_error(unsigned status, std::string_view message);

// As above, with the credential check's timings and clock (tests use their own).
boost::asio::awaitable<AuthenticationOutcome> authenticate_sdk_key(
    const std::shared_ptr<state::AppState>& state, const http_server::Request& request,
    const grpc_client::CredentialCheckSettings& settings);

// The SDK key of the request, read as authenticate_sdk_key reads it (Bearer `Authorization`, else
// `X-API-Key`), with its form checked; nothing when the request has no well-formed key. The views
// point into the request's header values. For handlers that need the credentials again after
// authentication (the flag fetch asks the backend with the client's own credentials).
std::optional<SdkKey> request_sdk_key(const http_server::Request& request);

// The whole answer to a refusal: the OFREP error body (with "vary: Origin" for an origin refusal),
// or the plain-text 502 "Failed to fetch client info".
http_server::Response authentication_failure_response(AuthenticationFailure failure);

}  // namespace quennet::handlers
