// SDK-key authentication without the backend: reading the key from the request headers, its
// form, the web-origin check of browser clients and the answers of every refusal.
// Runs on every evaluation request: views into the header values, no allocation, no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quennet::corvel {
struct GetClientInfoResponse;
}

namespace quennet::handlers {

// Why a request is not admitted.
enum class AuthenticationFailure : std::uint8_t {
  missing_sdk_key = 0,          // 401: no key in Authorization (Bearer) nor X-API-Key
  malformed_sdk_key = 1,        // 401: unreadable X-API-Key, no ".", an empty part, client id not a UUID
  invalid_sdk_key = 2,          // 401: the backend refused the credentials
  client_not_permitted = 3,     // 403: permission denied, or the client is disabled
  origin_not_allowed = 4,       // 403 with Vary: Origin: a web client's Origin is missing, unreadable or unlisted
  environment_mismatch = 5,     // 401: the context's environment_id is not the client's
  client_info_unavailable = 6,  // 502, plain text: the backend gave no answer
};

inline constexpr std::string_view json_content_type = "application/json";
inline constexpr std::string_view plain_text_content_type = "text/plain; charset=utf-8";

// The whole answer to one refusal; the views point at constants.
struct AuthenticationFailureAnswer {
  unsigned status = 0;
  std::string_view content_type;
  std::string_view body;
  bool vary_origin = false;  // append "Vary: Origin"
};

AuthenticationFailureAnswer authentication_failure_answer(AuthenticationFailure failure);

// The refusal's message: the `errorDetails` of the JSON bodies, the whole plain-text body of
// client_info_unavailable.
std::string_view authentication_failure_message(AuthenticationFailure failure);

// How a failed credential check is answered: InvalidArgument 3, NotFound 5 and Unauthenticated
// 16 are invalid_sdk_key, PermissionDenied 7 is client_not_permitted, every other gRPC code is
// client_info_unavailable.
AuthenticationFailure authentication_failure_for_backend_code(int code);

// The compact JSON body {"errorCode":...,"errorDetails":...} of a 401 or 403 refusal:
// "FORBIDDEN" for 403, "UNAUTHORIZED" for any other status.
std::string ofrep_auth_error_body(unsigned status, std::string_view message);

// "<clientId>.<apiKey>", split at the first "."; both views point into the header value.
struct SdkKey {
  std::string_view client_id;  // as written, not normalised
  std::string_view api_key;    // may hold further dots
};

struct SdkKeyReading {
  std::optional<SdkKey> key;
  AuthenticationFailure failure = AuthenticationFailure::missing_sdk_key;  // when there is no key
};

// Reads the key from the first value of each header (nothing when the header is absent).
// A Bearer `Authorization` takes precedence and `X-API-Key` is then not read; any other
// `Authorization` is disregarded.
SdkKeyReading read_sdk_key(std::optional<std::string_view> authorization,
                           std::optional<std::string_view> api_key_header);

// The key of an `Authorization` value "Bearer <key>" (scheme in any ASCII case, separated by
// spaces, white space around), or nothing when the value is not such a Bearer value.
std::optional<std::string_view> bearer_token(std::string_view authorization);

// Every byte visible ASCII (0x20 to 0x7E) or a tab.
bool is_readable_header_value(std::string_view value);

// Splits a key at its first "."; nothing when a part is empty or the client id is not a UUID.
std::optional<SdkKey> split_sdk_key(std::string_view key);

// A UUID as 32 hex digits, the 8-4-4-4-12 hyphenated form, that form in braces or after
// "urn:uuid:"; hex digits in either case.
bool is_uuid_text(std::string_view text);

enum class OriginVerdict : std::uint8_t {
  allowed = 0,              // not a web client: its Origin, if any, is ignored
  allowed_with_origin = 1,  // web client with a listed Origin, which the answer echoes
  refused = 2,              // web client whose Origin is missing, unreadable or unlisted
};

struct OriginCheck {
  OriginVerdict verdict = OriginVerdict::refused;
  std::string_view origin;  // the request's Origin value, for allowed_with_origin
};

// A web client ("web" in any ASCII case) is admitted only when the request's Origin equals one
// of its web origins byte for byte. Refusals are logged at WARN.
OriginCheck check_web_client_origin(std::optional<std::string_view> origin_header,
                                    const corvel::GetClientInfoResponse& client);

bool is_web_client_type(std::string_view client_type);

}  // namespace quennet::handlers
