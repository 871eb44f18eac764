#include "handlers/detail/ofrep.hpp"

#include <algorithm>
#include <utility>

#include <boost/beast/http/status.hpp>
#include <boost/json/string.hpp>

#include "evaluator/json_writer.hpp"
#include "handlers/detail/cors.hpp"
#include "handlers/detail/evaluation.hpp"
#include "handlers/detail/feature_lookup.hpp"
#include "handlers/detail/sdk_key.hpp"
#include "http_server/header_text.hpp"
#include "http_server/responses.hpp"
#include "logging/logging.hpp"
#include "runtime/rate_limited_report.hpp"
#include "state/flag_reading.hpp"
#include "text/text.hpp"

namespace quennet::handlers {

namespace {

namespace http = boost::beast::http;
using evaluator::FlagDefinition;

constexpr http_server::JsonField context_fields[] = {{"targetingKey", http_server::JsonFieldKind::string, true}};
constexpr http_server::JsonShape context_shape{"OFREPContext", context_fields};
constexpr http_server::JsonField single_fields[] = {
    {"context", http_server::JsonFieldKind::object, true, &context_shape}};
constexpr http_server::JsonShape single_shape{"OFREPEvaluationRequest", single_fields};
constexpr http_server::JsonField bulk_fields[] = {
    {"context", http_server::JsonFieldKind::object, true, &context_shape}};
constexpr http_server::JsonShape bulk_shape{"OFREPBulkEvaluationRequest", bulk_fields};
constexpr std::string_view bulk_query_fields[] = {"flagConfigEtag", "flagConfigLastModified"};
constexpr http_server::QueryShape bulk_query{bulk_query_fields};

constexpr std::string_view targeting_key_missing_details = "targetingKey is required and cannot be empty";

// The context object of a body the framework has read; the targeting key is taken out of it into
// `targeting_key` (empty, in the context's storage), so that what is left are the attributes. The
// text is moved, not copied: it stays in the body's storage, which lives until the handler has
// answered.
void take_targeting_key(boost::json::object& context, boost::json::string& targeting_key) {
  if (auto found = find_member(context, "targetingKey"); found != context.end()) {
    if (found->value().is_string()) targeting_key = std::move(found->value().get_string());
    context.erase(found);
  }
}

std::string_view text_of(const boost::json::string& text) { return {text.data(), text.size()}; }

boost::json::object& body_context(http_server::RequestContext& context) {
  return context.body.as_object().at("context").as_object();
}

// `now`, when given, is the time the answer was evaluated at: its configuration age is as of then.
void finish_answer(http_server::Response& response, const AuthenticatedClient& client, const state::AppState& state,
                   std::optional<state::WallTime> now = std::nullopt) {
  add_answer_headers(response, client.allowed_origin, *state.signals.status, now);
}

http_server::Response feature_fetch_failure(state::AppState& state, std::string_view key,
                                            const rpc::CallStatus& status) {
  switch (status.code) {
    case rpc::StatusCode::invalid_argument:
    case rpc::StatusCode::not_found:
    case rpc::StatusCode::unauthenticated:
      return authentication_failure_response(AuthenticationFailure::invalid_sdk_key);
    case rpc::StatusCode::permission_denied:
      return authentication_failure_response(AuthenticationFailure::client_not_permitted);
    default: {
      // Any caller may ask for flags the store misses while the backend is away.
      state.reports.ofrep_fetch_failures.say(
          static_cast<std::size_t>(status.code),
          [key = std::string(key), code = status.code, message = status.message](std::uint64_t count) {
            static const auto log = logging::get("quennet::handlers");
            log->error("OFREP fetch failed for '{}': code={} msg={}{}", key, rpc::status_code_name(code), message,
                       runtime::folded_note(count));
          });
      return http_server::text_response(http::status::bad_gateway, "Failed to fetch feature from backend");
    }
  }
}

http_server::Response environment_refusal() {
  return write_ofrep_auth_error(401, authentication_failure_message(AuthenticationFailure::environment_mismatch));
}

}  // namespace

const http_server::Extraction ofrep_single_extraction{nullptr, &single_shape};
const http_server::Extraction ofrep_bulk_extraction{&bulk_query, &bulk_shape};

std::string write_ofrep_error(std::string_view key, std::string_view error_code, std::string_view error_details) {
  std::string body = "{\"key\":";
  evaluator::write_json_string(body, key);
  body += ",\"errorCode\":";
  evaluator::write_json_string(body, error_code);
  body += ",\"errorDetails\":";
  evaluator::write_json_string(body, error_details);
  body += '}';
  return body;
}

bool take_environment_attribute(boost::json::object& attributes, std::string_view client_environment_id) {
  auto found = find_member(attributes, "environment_id");
  if (found == attributes.end()) return true;
  if (found->value().is_string() && std::string_view(found->value().get_string()) != client_environment_id) {
    return false;
  }
  attributes.erase(found);
  return true;
}

bool if_none_match_matches(std::string_view header_value, std::string_view tag) {
  while (true) {
    const std::size_t comma = header_value.find(',');
    std::string_view piece = text::trim_blanks(header_value.substr(0, comma));
    while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
    if (piece == tag) return true;
    if (comma == std::string_view::npos) return false;
    header_value.remove_prefix(comma + 1);
  }
}

namespace {

http_server::Response targeting_key_missing(std::string_view key) {
  return http_server::json_response(http::status::bad_request,
                                    write_ofrep_error(key, "TARGETING_KEY_MISSING", targeting_key_missing_details));
}

// The single-flag answer once the flag is looked up (a found definition with its dependencies
// attached): the backend's failure, not found, or the evaluation, whose event is stamped `now`.
http_server::Response answer_looked_up_flag(state::AppState& state, const AuthenticatedClient& client,
                                            std::string_view key, boost::json::object& attributes,
                                            std::string_view targeting_key, const rpc::CallStatus* failure,
                                            const FlagDefinition* definition, state::WallTime now) {
  if (failure) return feature_fetch_failure(state, key, *failure);
  if (!definition) {
    return http_server::json_response(
        http::status::not_found, write_ofrep_error(key, "FLAG_NOT_FOUND", "The requested feature flag does not exist"));
  }
  if (!take_environment_attribute(attributes, client.client.environment_id)) return environment_refusal();
  std::string body;
  body.reserve(128);
  write_recorded_evaluation(body, key, client.client.environment_id, targeting_key, attributes, state, *definition,
                            EvaluationOrigin::single, now);
  return http_server::json_response(http::status::ok, std::move(body));
}

// A refusal of the client's credentials, with the config-source lines every answer carries.
http_server::Response& refusal_answer(http_server::Response& refusal, const state::AppState& state) {
  add_config_source_headers(refusal, *state.signals.status);
  return refusal;
}

http_server::Response refusal_answer(AuthenticationFailure failure, const state::AppState& state) {
  http_server::Response refusal = authentication_failure_response(failure);
  add_config_source_headers(refusal, *state.signals.status);
  return refusal;
}

// The single-flag answer for an admitted client when the backend need not be asked, without its
// CORS and configuration lines: a missing targeting key, or a flag the edge holds (or knows to be
// missing); `evaluated_at` is set when the flag was evaluated. `fetch` is set instead (the answer
// left empty) when the flag must be fetched. The targeting key is taken out of the context into
// `targeting_key` either way. Each answer is made in the caller's variable: nothing is moved.
http_server::Response answer_without_fetch(state::AppState& state, http_server::RequestContext& context,
                                           const AuthenticatedClient& client, boost::json::string& targeting_key,
                                           bool& fetch, std::optional<state::WallTime>& evaluated_at) {
  const std::string_view key = context.path.get("key").value_or(std::string_view());
  boost::json::object& attributes = body_context(context);
  take_targeting_key(attributes, targeting_key);
  if (targeting_key.empty()) return targeting_key_missing(key);
  return state::use_cached_flag_with_dependencies(
      state, key, client.client.team_id, [&](const state::BorrowedFlag& flag) -> http_server::Response {
        if (flag.fetch()) {
          fetch = true;
          return http_server::Response();
        }
        // One reading of the clock for the event and the configuration age.
        evaluated_at = state.settings.time->wall_now();
        return answer_looked_up_flag(state, client, key, attributes, text_of(targeting_key), nullptr, flag.definition(),
                                     *evaluated_at);
      });
}

// answer_without_fetch with the CORS and configuration lines added, unless `fetch` is set. The
// answer is made in the caller's variable: nothing is moved.
http_server::Response answer_cached_flag(state::AppState& state, http_server::RequestContext& context,
                                         const AuthenticatedClient& client, boost::json::string& targeting_key,
                                         bool& fetch) {
  std::optional<state::WallTime> evaluated_at;
  http_server::Response answer = answer_without_fetch(state, context, client, targeting_key, fetch, evaluated_at);
  if (!fetch) finish_answer(answer, client, state, evaluated_at);
  return answer;
}

// The single-flag exchange when the backend must be asked: for the client's verdict (no admission
// yet), or for the flag (the targeting key is then already taken out of the context).
boost::asio::awaitable<http_server::Response> evaluate_flag_with_backend(const std::shared_ptr<state::AppState>& state,
                                                                         http_server::RequestContext& context,
                                                                         std::optional<Admission> admission,
                                                                         boost::json::string targeting_key) {
  if (!admission) {
    AuthenticationOutcome checked = co_await authenticate_sdk_key(state, context.request);
    if (auto* refusal = std::get_if<http_server::Response>(&checked)) {
      co_return std::move(refusal_answer(*refusal, *state));
    }
    admission.emplace(std::in_place_type<AuthenticatedClient>, std::move(std::get<AuthenticatedClient>(checked)));
    bool fetch = false;
    http_server::Response answer =
        answer_cached_flag(*state, context, std::get<AuthenticatedClient>(*admission), targeting_key, fetch);
    if (!fetch) co_return std::move(answer);
  }
  const AuthenticatedClient& client = std::get<AuthenticatedClient>(*admission);
  const std::string_view key = context.path.get("key").value_or(std::string_view());
  // The flag is fetched with the client's own credentials.
  const FeatureLookup lookup = co_await get_feature_with_dependencies(state, key, client.key.client_id,
                                                                      client.key.api_key, client.client.team_id);
  const state::WallTime now = state->settings.time->wall_now();
  http_server::Response response =
      answer_looked_up_flag(*state, client, key, body_context(context), text_of(targeting_key),
                            lookup.status ? &*lookup.status : nullptr, lookup.definition.get(), now);
  finish_answer(response, client, *state, now);
  co_return response;
}

}  // namespace

namespace {

// The exchange handed to the coroutine that can wait for the backend. A plain function, so that the
// arguments made for that coroutine take no room in the caller's frame: a frame that the worker's
// recycled ones hold, where a larger one is allocated anew per request.
boost::asio::awaitable<http_server::Response> with_backend(const std::shared_ptr<state::AppState>& state,
                                                           http_server::RequestContext& context,
                                                           std::optional<Admission>& admission,
                                                           boost::json::string& targeting_key) {
  return evaluate_flag_with_backend(state, context, std::move(admission), std::move(targeting_key));
}

}  // namespace

// Known credentials and cached flags are answered without suspending, the answer made in this frame
// and handed to the caller with one move; the coroutine that can wait for the backend is entered
// only when it must be.
boost::asio::awaitable<http_server::Response> ofrep_evaluate_flag(const std::shared_ptr<state::AppState>& state,
                                                                  http_server::RequestContext& context) {
  std::optional<Admission> admission = admit_cached(*state, context.request);
  // In the body's storage, so that the key moves in without a copy.
  boost::json::string targeting_key(context.body.storage());
  if (admission) {
    if (const auto* failure = std::get_if<AuthenticationFailure>(&*admission)) {
      co_return refusal_answer(*failure, *state);
    }
    bool fetch = false;
    http_server::Response answer =
        answer_cached_flag(*state, context, std::get<AuthenticatedClient>(*admission), targeting_key, fetch);
    if (!fetch) co_return std::move(answer);
  }
  co_return co_await with_backend(state, context, admission, targeting_key);
}

http_server::Response ofrep_bulk_evaluate_body(state::AppState& state, const AuthenticatedClient& client,
                                               std::string_view targeting_key, boost::json::object& attributes,
                                               std::optional<std::string_view> if_none_match, TeamDigestCache& digests,
                                               std::optional<state::WallTime> now) {
  if (targeting_key.empty()) {
    std::string body = "{\"errorCode\":\"TARGETING_KEY_MISSING\",\"errorDetails\":";
    evaluator::write_json_string(body, targeting_key_missing_details);
    body += '}';
    return http_server::json_response(http::status::bad_request, std::move(body));
  }
  const std::string& environment_id = client.client.environment_id;
  if (!take_environment_attribute(attributes, environment_id)) return environment_refusal();

  // Taken from the store by this worker once per change of the store, and served from its memory
  // until the next change.
  return digests.use_served(state, client.client.team_id, [&](const TeamDigestCache::Served& served) {
    std::string tag = entity_tag(served.digest, environment_id, targeting_key, attributes);

    if (if_none_match && if_none_match_matches(*if_none_match, tag)) {
      http_server::Response response = http_server::empty_response(http::status::not_modified);
      response.insert(http::field::etag, "etag", tag);
      return response;
    }

    std::string body;
    body.reserve(64 + 96 * served.definitions.size());
    body += "{\"flags\":[";
    bool first = true;
    const state::WallTime evaluated_at = now ? *now : state.settings.time->wall_now();
    for (const auto& definition : served.definitions) {
      if (!first) body += ',';
      first = false;
      write_recorded_evaluation(body, definition->key, environment_id, targeting_key, attributes, state, *definition,
                                EvaluationOrigin::bulk, evaluated_at);
    }
    body += "],\"metadata\":{\"version\":";
    evaluator::write_json_string(body, tag);
    body += "}}";
    http_server::Response response = http_server::json_response(http::status::ok, std::move(body));
    response.insert(http::field::etag, "etag", tag);
    return response;
  });
}

namespace {

// The bulk answer for an admitted client.
http_server::Response answer_bulk(state::AppState& state, TeamDigestCache& digests,
                                  http_server::RequestContext& context, const AuthenticatedClient& client) {
  std::optional<std::string_view> if_none_match =
      http_server::first_header_value(context.request, http::field::if_none_match);
  if (if_none_match && !is_readable_header_value(*if_none_match)) if_none_match.reset();
  boost::json::object& attributes = body_context(context);
  boost::json::string targeting_key(attributes.storage());
  take_targeting_key(attributes, targeting_key);
  // One reading of the clock for the events and the configuration age.
  const state::WallTime now = state.settings.time->wall_now();
  http_server::Response response =
      ofrep_bulk_evaluate_body(state, client, text_of(targeting_key), attributes, if_none_match, digests, now);
  finish_answer(response, client, state, now);
  return response;
}

boost::asio::awaitable<http_server::Response> evaluate_flags_after_authentication(
    const std::shared_ptr<state::AppState>& state, TeamDigestCache& digests, http_server::RequestContext& context) {
  AuthenticationOutcome outcome = co_await authenticate_sdk_key(state, context.request);
  if (auto* refusal = std::get_if<http_server::Response>(&outcome))
    co_return std::move(refusal_answer(*refusal, *state));
  co_return answer_bulk(*state, digests, context, std::get<AuthenticatedClient>(outcome));
}

}  // namespace

// Known credentials are answered without suspending, the answer handed to the caller with one
// move; the backend is asked otherwise.
boost::asio::awaitable<http_server::Response> ofrep_evaluate_flags_bulk(const std::shared_ptr<state::AppState>& state,
                                                                        TeamDigestCache& digests,
                                                                        http_server::RequestContext& context) {
  std::optional<Admission> admission = admit_cached(*state, context.request);
  if (!admission) co_return co_await evaluate_flags_after_authentication(state, digests, context);
  if (const auto* failure = std::get_if<AuthenticationFailure>(&*admission)) {
    co_return refusal_answer(*failure, *state);
  }
  co_return answer_bulk(*state, digests, context, std::get<AuthenticatedClient>(*admission));
}

}  // namespace quennet::handlers
