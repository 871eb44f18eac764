/*
 * Reads the SDK key of an evaluation request, checks its form and the web client's Origin, and
 * maps each authentication refusal to its status, content type, body and log message. read_sdk_key
 * takes the key from an Authorization Bearer header and falls back to X-API-Key. split_sdk_key
 * then parts it at the first dot into a client id, which must be UUID text, and a non-empty api
 * key. Backend status codes become failures through authentication_failure_for_backend_code.
 * authentication_failure_answer and authentication_failure_message give what is sent and what is
 * logged for each failure.
 */
#include "handlers/detail/sdk_key.hpp"

#include <cstdint>
#include <cstring>

#include "evaluator/json_writer.hpp"
#include "logging/logging.hpp"
#include "proto/messages.hpp"
#include "text/text.hpp"

namespace quennet::handlers {
namespace {

// Each message text is repeated in the errorDetails of its body below, so a change to one must be
// made in both.
constexpr std::string_view missing_key_message =
    "Missing SDK key: send Authorization: Bearer <clientId>.<apiKey> or X-API-Key";
constexpr std::string_view malformed_key_message = "Malformed SDK key: expected <clientId>.<apiKey>";
constexpr std::string_view invalid_key_message = "SDK key is invalid";
constexpr std::string_view not_permitted_message = "Client is disabled or not permitted to evaluate flags";
constexpr std::string_view origin_message = "Origin is not allowed for this client";
constexpr std::string_view environment_message = "environment_id does not match the client's environment";
constexpr std::string_view client_info_message = "Failed to fetch client info";

// The bodies are written out here so that a refusal costs no allocation; a test checks each
// against ofrep_auth_error_body.
constexpr std::string_view missing_key_body =
    R"({"errorCode":"UNAUTHORIZED","errorDetails":"Missing SDK key: send Authorization: Bearer <clientId>.<apiKey> or X-API-Key"})";
constexpr std::string_view malformed_key_body =
    R"({"errorCode":"UNAUTHORIZED","errorDetails":"Malformed SDK key: expected <clientId>.<apiKey>"})";
constexpr std::string_view invalid_key_body = R"({"errorCode":"UNAUTHORIZED","errorDetails":"SDK key is invalid"})";
constexpr std::string_view not_permitted_body =
    R"({"errorCode":"FORBIDDEN","errorDetails":"Client is disabled or not permitted to evaluate flags"})";
constexpr std::string_view origin_body =
    R"({"errorCode":"FORBIDDEN","errorDetails":"Origin is not allowed for this client"})";
constexpr std::string_view environment_body =
    R"({"errorCode":"UNAUTHORIZED","errorDetails":"environment_id does not match the client's environment"})";

// Inline rather than text::hex_value: every request's client id is checked character by character.
constexpr bool is_hex_digit(char character) {
  // OR-ing 0x20 turns 'A'..'F' into 'a'..'f', so the second test accepts either case; digits are
  // judged by the first test on the unchanged character.
  const char lowered = static_cast<char>(character | 0x20);
  return (character >= '0' && character <= '9') || (lowered >= 'a' && lowered <= 'f');
}

bool is_hex_text(std::string_view text) {
  for (char character : text) {
    if (!is_hex_digit(character)) return false;
  }
  return true;
}

// Hyphens must sit at indexes 8, 13, 18 and 23, the 8-4-4-4-12 grouping, and every other place
// must be a hex digit of either case.
bool is_hyphenated_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t index = 0; index < text.size(); ++index) {
    bool hyphen_place = index == 8 || index == 13 || index == 18 || index == 23;
    if (hyphen_place ? text[index] != '-' : !is_hex_digit(text[index])) return false;
  }
  return true;
}

}  // namespace

// Every refusal but one is a constant body with no allocation. Only origin_not_allowed sets the
// fourth field to true. client_info_unavailable, or a value outside the enum, falls through to a
// 502 plain-text answer.
AuthenticationFailureAnswer authentication_failure_answer(AuthenticationFailure failure) {
  switch (failure) {
    case AuthenticationFailure::missing_sdk_key: return {401, json_content_type, missing_key_body, false};
    case AuthenticationFailure::malformed_sdk_key: return {401, json_content_type, malformed_key_body, false};
    case AuthenticationFailure::invalid_sdk_key: return {401, json_content_type, invalid_key_body, false};
    case AuthenticationFailure::client_not_permitted: return {403, json_content_type, not_permitted_body, false};
    case AuthenticationFailure::origin_not_allowed: return {403, json_content_type, origin_body, true};
    case AuthenticationFailure::environment_mismatch: return {401, json_content_type, environment_body, false};
    case AuthenticationFailure::client_info_unavailable: break;
  }
  return {502, plain_text_content_type, client_info_message, false};
}

std::string_view authentication_failure_message(AuthenticationFailure failure) {
  switch (failure) {
    case AuthenticationFailure::missing_sdk_key: return missing_key_message;
    case AuthenticationFailure::malformed_sdk_key: return malformed_key_message;
    case AuthenticationFailure::invalid_sdk_key: return invalid_key_message;
    case AuthenticationFailure::client_not_permitted: return not_permitted_message;
    case AuthenticationFailure::origin_not_allowed: return origin_message;
    case AuthenticationFailure::environment_mismatch: return environment_message;
    case AuthenticationFailure::client_info_unavailable: break;
  }
  return client_info_message;
}

// Codes 3, 5 and 16 all mean the key is refused as invalid and 7 that the client is not permitted.
// Any other code, including an unexpected one, is treated as the client info being unavailable.
AuthenticationFailure authentication_failure_for_backend_code(int code) {
  switch (code) {
    case 3:   // InvalidArgument
    case 5:   // NotFound
    case 16:  // Unauthenticated
      return AuthenticationFailure::invalid_sdk_key;
    case 7:  // PermissionDenied
      return AuthenticationFailure::client_not_permitted;
    default: return AuthenticationFailure::client_info_unavailable;
  }
}

// A status of 403 gives FORBIDDEN and any other status UNAUTHORIZED. The reserve covers the 44
// fixed bytes of the longer variant plus the message's two quotes (46 of 48), leaving little room
// for escapes.
std::string ofrep_auth_error_body(unsigned status, std::string_view message) {
  std::string body;
  body.reserve(message.size() + 48);
  body += R"({"errorCode":)";
  evaluator::write_json_string(body, status == 403 ? "FORBIDDEN" : "UNAUTHORIZED");
  body += R"(,"errorDetails":)";
  evaluator::write_json_string(body, message);
  body += '}';
  return body;
}

namespace {

// The tab is the only byte below 0x20 allowed; 0x7f and every byte from 0x80 up refuse the value.
bool readable_bytes(std::string_view bytes) {
  for (char character : bytes) {
    auto byte = static_cast<unsigned char>(character);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
  }
  return true;
}

}  // namespace

bool is_readable_header_value(std::string_view value) {
  // Eight bytes at a time: a word without a byte below 0x20 or above 0x7e is readable as it is; a
  // word with one (a tab, or a byte that refuses the value) is looked at byte by byte.
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t high_bits = 0x8080808080808080ULL;
  while (value.size() >= 8) {
    std::uint64_t word;
    // memcpy reads the eight bytes without needing an aligned address.
    std::memcpy(&word, value.data(), 8);
    // Any byte below 0x20 sets its high bit here. For example, a tab 0x09 minus 0x20 is 0xE9 and
    // ~0x09 is 0xF6, both with the high bit set. above_tilde catches 0x7f through the +1 and bytes
    // from 0x80 through word itself. A flagged word is decided exactly by readable_bytes, so the
    // flag only chooses the slow path.
    const std::uint64_t below_space = (word - 0x20 * ones) & ~word & high_bits;
    const std::uint64_t above_tilde = ((word + ones) | word) & high_bits;
    if ((below_space | above_tilde) != 0 && !readable_bytes(value.substr(0, 8))) return false;
    value.remove_prefix(8);
  }
  // The tail of fewer than eight bytes, or the whole value when it is short or empty, is checked
  // byte by byte; an empty value is readable.
  return readable_bytes(value);
}

// The scheme is the text before the first space, compared without case, so "bearer   abc" yields
// "abc". "Bearer" with nothing after it has no space once trimmed and yields nothing. "Bearer "
// followed only by blanks is trimmed to "Bearer" first and also yields nothing.
std::optional<std::string_view> bearer_token(std::string_view authorization) {
  if (!is_readable_header_value(authorization)) return std::nullopt;
  std::string_view value = text::trim_blanks(authorization);
  std::size_t space = value.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  if (!text::equals_ignoring_ascii_case(value.substr(0, space), "bearer")) return std::nullopt;
  return text::trim_blanks(value.substr(space + 1));
}

// Authorization wins whenever it holds a bearer token. An unreadable or non-bearer Authorization
// silently falls back to X-API-Key, while an unreadable X-API-Key is refused as malformed. With
// neither header, the answer is missing.
SdkKeyReading read_sdk_key(std::optional<std::string_view> authorization,
                           std::optional<std::string_view> api_key_header) {
  std::optional<std::string_view> key;
  if (authorization) key = bearer_token(*authorization);
  if (!key && api_key_header) {
    if (!is_readable_header_value(*api_key_header)) return {std::nullopt, AuthenticationFailure::malformed_sdk_key};
    key = text::trim_blanks(*api_key_header);
  }
  if (!key) return {std::nullopt, AuthenticationFailure::missing_sdk_key};
  std::optional<SdkKey> split = split_sdk_key(*key);
  if (!split) return {std::nullopt, AuthenticationFailure::malformed_sdk_key};
  return {split, AuthenticationFailure::missing_sdk_key};
}

// Only the first dot splits, so the api key may hold dots: "<uuid>.a.b" gives the api key "a.b". A
// dot inside the client id makes it fail is_uuid_text.
std::optional<SdkKey> split_sdk_key(std::string_view key) {
  std::size_t dot = key.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  SdkKey split{key.substr(0, dot), key.substr(dot + 1)};
  if (split.client_id.empty() || split.api_key.empty() || !is_uuid_text(split.client_id)) return std::nullopt;
  return split;
}

// Four forms are accepted: 32 bare hex digits, 36 hyphenated, 38 wrapped in braces, and 45 as
// "urn:uuid:" (9 bytes, case-sensitive) before the hyphenated 36.
bool is_uuid_text(std::string_view text) {
  switch (text.size()) {
    case 32: return is_hex_text(text);
    case 36: return is_hyphenated_uuid(text);
    case 38: return text.front() == '{' && text.back() == '}' && is_hyphenated_uuid(text.substr(1, 36));
    case 45: return text.starts_with("urn:uuid:") && is_hyphenated_uuid(text.substr(9));
    default: return false;
  }
}

bool is_web_client_type(std::string_view client_type) { return text::equals_ignoring_ascii_case(client_type, "web"); }

// Clients that are not of type web are allowed with no origin. For a web client, a missing or
// unreadable Origin is refused with a warning. Otherwise the header must equal one of web_origins
// byte for byte, with no case folding or trimming, and the matching header is handed back.
OriginCheck check_web_client_origin(std::optional<std::string_view> origin_header,
                                    const corvel::GetClientInfoResponse& client) {
  if (!is_web_client_type(client.client_type)) return {OriginVerdict::allowed, {}};
  if (!origin_header) {
    logging::get("quennet::handlers")->warn("Missing Origin header for web client '{}'", client.name);
    return {OriginVerdict::refused, {}};
  }
  if (!is_readable_header_value(*origin_header)) {
    logging::get("quennet::handlers")->warn("Unreadable Origin header for web client '{}'", client.name);
    return {OriginVerdict::refused, {}};
  }
  for (const auto& allowed : client.web_origins) {
    if (allowed == *origin_header) return {OriginVerdict::allowed_with_origin, *origin_header};
  }
  logging::get("quennet::handlers")->warn("Origin '{}' not allowed for web client '{}'", *origin_header, client.name);
  return {OriginVerdict::refused, {}};
}

}  // namespace quennet::handlers
