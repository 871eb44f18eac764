#include "handlers/detail/authentication.hpp"

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <variant>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "common/hash_mixing.hpp"
#include "grpc_client/credentials.hpp"
#include "http_server/header_text.hpp"
#include "http_server/responses.hpp"
#include "runtime/thread_memo.hpp"
#include "state/team_binding.hpp"

namespace quennet::handlers {
namespace {

namespace http = boost::beast::http;

// The first value of the header, as bytes (the readability checks come later); for names Beast
// does not know (http_server::first_header_value reads those it knows).
std::optional<std::string_view> first_named_header_value(const http_server::Request& request, std::string_view name) {
  auto found = request.find(name);
  if (found == request.end()) return std::nullopt;
  return std::string_view(found->value());
}

// The SDK key of the request, whose Authorization line (if any) is `authorization`.
SdkKeyReading read_request_sdk_key(const http_server::Request& request, std::optional<std::string_view> authorization) {
  // A Bearer value wins and X-API-Key is then not read: spare its look-up among the headers.
  if (authorization && bearer_token(*authorization)) return read_sdk_key(authorization, std::nullopt);
  return read_sdk_key(authorization, first_named_header_value(request, "x-api-key"));
}

SdkKeyReading read_request_sdk_key(const http_server::Request& request) {
  return read_request_sdk_key(request, http_server::first_header_value(request, http::field::authorization));
}

// The SDK key of an Authorization value that read as a well-formed Bearer key.
struct RememberedKey {
  // Where the key's parts lie in the value.
  std::size_t client_id_at = 0;
  std::size_t client_id_size = 0;
  std::size_t api_key_at = 0;
  std::size_t api_key_size = 0;
  std::string credential_key;
  std::size_t credential_key_hash = 0;

  state::HashedCredentialKey hashed_credential_key() const { return {credential_key, credential_key_hash}; }

  SdkKey key_in(std::string_view value) const {
    return {value.substr(client_id_at, client_id_size), value.substr(api_key_at, api_key_size)};
  }
};

RememberedKey remembered_key_of(std::string_view value, const SdkKey& key) {
  RememberedKey remembered{static_cast<std::size_t>(key.client_id.data() - value.data()), key.client_id.size(),
                           static_cast<std::size_t>(key.api_key.data() - value.data()), key.api_key.size(),
                           grpc_client::credential_key(key.client_id, key.api_key)};
  remembered.credential_key_hash = state::hashed_text(remembered.credential_key).hash;
  return remembered;
}

// Values share their "Bearer " head and often the client id: the slot is picked from the length
// and the last bytes, where the secrets differ, without hashing the whole value.
std::size_t authorization_hash(std::string_view value) {
  if (value.size() < 16) return std::hash<std::string_view>{}(value);
  std::uint64_t tail = 0;
  std::uint64_t before = 0;
  std::memcpy(&tail, value.data() + value.size() - 8, 8);
  std::memcpy(&before, value.data() + value.size() - 16, 8);
  return common::slot_of_value(tail ^ (before * common::golden_ratio_multiplier) ^ value.size());
}

// The SDK keys of the Authorization values a thread read last, found by the values' exact bytes:
// a client sends the same value with every request, and a remembered value costs neither its
// parsing nor the SHA-256 of its credential key nor the hash of that key. The key depends on
// nothing but those bytes, so a remembered one is the key that reading the value again would give.
// Only values that read as a well-formed Bearer key are kept; bounded: a fixed number of slots per
// thread, values of unusual length are not kept.
using RememberedAuthorizations = runtime::ThreadMemo<std::string, RememberedKey>;
constexpr std::size_t longest_remembered_value = 512;

RememberedAuthorizations& remembered_authorizations() {
  thread_local RememberedAuthorizations remembered;
  return remembered;
}

// The remembered key of `value`, or null.
const RememberedKey* find_remembered(RememberedAuthorizations& remembered, std::string_view value) {
  auto& slot = remembered.slot(authorization_hash(value));
  return slot.hits(value, std::monostate{}) ? &slot.value() : nullptr;
}

const RememberedKey& remember(RememberedAuthorizations& remembered, std::string_view value, const SdkKey& key) {
  if (value.empty() || value.size() > longest_remembered_value) {
    thread_local RememberedKey scratch;
    scratch = remembered_key_of(value, key);
    return scratch;
  }
  return remembered.slot(authorization_hash(value)).remember(value, std::monostate{}, remembered_key_of(value, key));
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
// own client and the web-origin check. The admission is made in `admission` itself.
void admit_client(std::optional<Admission>& admission, state::AppState& state, const http_server::Request& request,
                  const SdkKey& key, grpc_client::CredentialVerdict verdict) {
  if (!verdict.client) {
    admission.emplace(authentication_failure_for_backend_code(static_cast<int>(verdict.status->code)));
    return;
  }
  const corvel::GetClientInfoResponse& client = verdict.client->info;
  if (!client.enabled) {
    admission.emplace(AuthenticationFailure::client_not_permitted);
    return;
  }

  // The edge's own client tells the edge its flag team.
  if (key.client_id == state.settings.client_id) {
    state::check_reported_team(*state.stores.team_binding, client.team_id, true);
  }

  // Only a web client's Origin is looked at: spare the others its look-up among the headers.
  const std::optional<std::string_view> origin_header =
      is_web_client_type(client.client_type) ? http_server::first_header_value(request, http::field::origin)
                                             : std::nullopt;
  const OriginCheck origin = check_web_client_origin(origin_header, client);
  if (origin.verdict == OriginVerdict::refused) {
    admission.emplace(AuthenticationFailure::origin_not_allowed);
    return;
  }
  // The verdict's count on the cached entry is handed over rather than taken again.
  admission.emplace(std::in_place_type<AuthenticatedClient>, std::move(verdict.client), client, key, std::nullopt);
  if (origin.verdict == OriginVerdict::allowed_with_origin) {
    std::get<AuthenticatedClient>(*admission).allowed_origin.emplace(origin.origin);
  }
}

AuthenticationOutcome outcome_of(Admission& admission) {
  if (const auto* failure = std::get_if<AuthenticationFailure>(&admission)) {
    return authentication_failure_response(*failure);
  }
  return std::move(std::get<AuthenticatedClient>(admission));
}

}  // namespace

std::optional<Admission> admit_cached(state::AppState& state, const http_server::Request& request) {
  std::optional<Admission> admission;
  const std::optional<std::string_view> authorization =
      http_server::first_header_value(request, http::field::authorization);
  RememberedAuthorizations& remembered = remembered_authorizations();
  const RememberedKey* known = authorization ? find_remembered(remembered, *authorization) : nullptr;
  SdkKey key;
  if (known) {
    key = known->key_in(*authorization);
  } else {
    const SdkKeyReading reading = read_request_sdk_key(request, authorization);
    if (!reading.key) {
      admission.emplace(reading.failure);
      return admission;
    }
    key = *reading.key;
    // A key read from a Bearer value is remembered for the next request.
    if (authorization && bearer_token(*authorization)) known = &remember(remembered, *authorization, key);
  }
  auto verdict =
      known ? grpc_client::cached_credential_verdict_for_key(*state.stores.client_cache, known->hashed_credential_key())
            : grpc_client::cached_credential_verdict(*state.stores.client_cache, key.client_id, key.api_key);
  if (verdict) admit_client(admission, state, request, key, std::move(*verdict));
  return admission;
}

std::optional<AuthenticationOutcome> authenticate_sdk_key_cached(state::AppState& state,
                                                                 const http_server::Request& request) {
  std::optional<Admission> admission = admit_cached(state, request);
  if (!admission) return std::nullopt;
  return outcome_of(*admission);
}

boost::asio::awaitable<AuthenticationOutcome> authenticate_sdk_key(
    const std::shared_ptr<state::AppState>& state, const http_server::Request& request,
    const grpc_client::CredentialCheckSettings& settings) {
  const SdkKeyReading reading = read_request_sdk_key(request);
  if (!reading.key) co_return authentication_failure_response(reading.failure);
  const SdkKey key = *reading.key;

  grpc_client::CredentialVerdict verdict =
      co_await grpc_client::authenticate_client_cached(state, key.client_id, key.api_key, settings);
  std::optional<Admission> admission;
  admit_client(admission, *state, request, key, std::move(verdict));
  co_return outcome_of(*admission);
}

boost::asio::awaitable<AuthenticationOutcome> authenticate_sdk_key(const std::shared_ptr<state::AppState>& state,
                                                                   const http_server::Request& request) {
  return authenticate_sdk_key(state, request, default_settings());
}

}  // namespace quennet::handlers
