#include "handlers/authentication.hpp"

#include <utility>

#include <boost/beast/http/status.hpp>

#include "grpc_client/credentials.hpp"
#include "http_server/responses.hpp"
#include "state/team_binding.hpp"

namespace quennet::handlers {
namespace {

namespace http = boost::beast::http;

// The first value of the header, as bytes (the readability checks come later).
std::optional<std::string_view> first_header_value(const http_server::Request& request, std::string_view name) {
  auto found = request.find(name);
  if (found == request.end()) return std::nullopt;
  return std::string_view(found->value());
}

SdkKeyReading read_request_sdk_key(const http_server::Request& request) {
  const std::optional<std::string_view> authorization = first_header_value(request, "authorization");
  // A Bearer value wins and X-API-Key is then not read: spare its look-up among the headers.
  if (authorization && bearer_token(*authorization)) return read_sdk_key(authorization, std::nullopt);
  return read_sdk_key(authorization, first_header_value(request, "x-api-key"));
}

const grpc_client::CredentialCheckSettings& default_settings() {
  static const grpc_client::CredentialCheckSettings settings;
  return settings;
}

}  // namespace

http_server::Response write_ofrep_auth_error(unsigned status, std::string_view message) {
  return http_server::json_response(static_cast<http::status>(status), ofrep_auth_error_body(status, message));
}

http_server::Response authentication_failure_response(AuthenticationFailure failure) {
  const AuthenticationFailureAnswer answer = authentication_failure_answer(failure);
  http_server::Response response =
      answer.content_type == json_content_type
          ? http_server::json_response(static_cast<http::status>(answer.status), std::string(answer.body))
          : http_server::text_response(static_cast<http::status>(answer.status), std::string(answer.body));
  if (answer.vary_origin) response.insert("vary", "Origin");
  return response;
}

std::optional<SdkKey> request_sdk_key(const http_server::Request& request) { return read_request_sdk_key(request).key; }

namespace {

// The steps after the credential check: the client's enabled flag, the team report of the edge's
// own client and the web-origin check.
AuthenticationOutcome admit_client(state::AppState& state, const http_server::Request& request, const SdkKey& key,
                                   grpc_client::CredentialVerdict verdict) {
  if (!verdict.client) {
    return authentication_failure_response(
        authentication_failure_for_backend_code(static_cast<int>(verdict.status->code)));
  }
  const corvel::GetClientInfoResponse& client = verdict.client->info;
  if (!client.enabled) return authentication_failure_response(AuthenticationFailure::CLIENT_NOT_PERMITTED);

  // The edge's own client tells the edge its flag team.
  if (key.client_id == state.settings.client_id) {
    state::check_reported_team(*state.stores.team_binding, client.team_id, true);
  }

  const OriginCheck origin = check_web_client_origin(first_header_value(request, "origin"), client);
  if (origin.verdict == OriginVerdict::REFUSED) {
    return authentication_failure_response(AuthenticationFailure::ORIGIN_NOT_ALLOWED);
  }
  AuthenticatedClient admitted{verdict.client, client, key, std::nullopt};
  if (origin.verdict == OriginVerdict::ALLOWED_WITH_ORIGIN) admitted.allowed_origin.emplace(origin.origin);
  return admitted;
}

}  // namespace

std::optional<AuthenticationOutcome> authenticate_sdk_key_cached(state::AppState& state,
                                                                 const http_server::Request& request) {
  const SdkKeyReading reading = read_request_sdk_key(request);
  if (!reading.key) return authentication_failure_response(reading.failure);
  auto verdict = grpc_client::cached_credential_verdict(*state.stores.client_cache, reading.key->client_id,
                                                        reading.key->api_key);
  if (!verdict) return std::nullopt;
  return admit_client(state, request, *reading.key, std::move(*verdict));
}

boost::asio::awaitable<AuthenticationOutcome> authenticate_sdk_key(const std::shared_ptr<state::AppState>& state,
                                                                   const http_server::Request& request,
                                                                   const grpc_client::CredentialCheckSettings& settings) {
  const SdkKeyReading reading = read_request_sdk_key(request);
  if (!reading.key) co_return authentication_failure_response(reading.failure);
  const SdkKey key = *reading.key;

  grpc_client::CredentialVerdict verdict =
      co_await grpc_client::authenticate_client_cached(state, key.client_id, key.api_key, settings);
  co_return admit_client(*state, request, key, std::move(verdict));
}

boost::asio::awaitable<AuthenticationOutcome> authenticate_sdk_key(const std::shared_ptr<state::AppState>& state,
                                                                   const http_server::Request& request) {
  return authenticate_sdk_key(state, request, default_settings());
}

}  // namespace quennet::handlers
