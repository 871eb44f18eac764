#include "handlers/detail/evaluate_endpoint.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/json/string.hpp>

#include "evaluator/json_writer.hpp"
#include "grpc_client/credentials.hpp"
#include "handlers/detail/cors.hpp"
#include "handlers/detail/evaluation.hpp"
#include "handlers/detail/feature_lookup.hpp"
#include "handlers/detail/ofrep.hpp"
#include "handlers/detail/sdk_key.hpp"
#include "http_server/header_text.hpp"
#include "http_server/responses.hpp"
#include "logging/logging.hpp"
#include "runtime/rate_limited_report.hpp"
#include "state/flag_reading.hpp"
#include "state/hashed_text.hpp"

namespace quennet::handlers {

namespace {

namespace http = boost::beast::http;

constexpr http_server::JsonField context_fields[] = {{"bucketingKey", http_server::JsonFieldKind::string, true}};
constexpr http_server::JsonShape context_shape{"EvaluateRequestContext", context_fields};
constexpr http_server::JsonField request_fields[] = {
    {"flagKey", http_server::JsonFieldKind::string, true},
    {"context", http_server::JsonFieldKind::object, true, &context_shape},
};
constexpr http_server::JsonShape request_shape{"EvaluateHttpRequest", request_fields};

// The reason members of the answers that are not evaluated, as reason_member writes the members of
// the evaluated ones.
constexpr std::string_view default_reason_member = R"(,"reason":"DEFAULT")";
constexpr std::string_view static_reason_member = R"(,"reason":"STATIC")";

// The answer's body. `value_text`, when not empty, is the value's text as write_json_value writes
// it; `reason` is the whole reason member, `,"reason":"<name>"`, because the endpoint answers
// "DEFAULT" too.
http_server::Response evaluate_response(std::string_view flag_key, const boost::json::value& value,
                                        std::string_view value_text, const std::optional<std::string>& variant,
                                        std::string_view reason, std::optional<std::string_view> error_code,
                                        const boost::json::object* metadata) {
  std::string body;
  body.reserve(128);
  body += std::string_view(R"({"flagKey":)");
  evaluator::write_json_string(body, flag_key);
  body += std::string_view(R"(,"value":)");
  if (value_text.empty()) {
    evaluator::write_json_value(body, value);
  } else {
    body += value_text;
  }
  body += std::string_view(R"(,"variant":)");
  if (variant) {
    evaluator::write_json_string(body, *variant);
  } else {
    body += std::string_view("null");
  }
  body += reason;
  if (error_code) {
    body += ",\"errorCode\":";
    evaluator::write_json_string(body, *error_code);
  }
  if (metadata != nullptr) {
    body += ",\"metadata\":";
    write_sorted_object(body, *metadata);
  }
  body += '}';
  return http_server::json_response(http::status::ok, std::move(body));
}

http_server::Response evaluate_response(std::string_view flag_key, const RecordedAnswer& answer) {
  std::optional<std::string_view> error_code;
  if (answer.error_code) error_code = evaluator::evaluation_error_code_name(*answer.error_code);
  return evaluate_response(flag_key, answer.answer_value(), answer.value_text(), answer.answer_variant(),
                           reason_member(answer.reason), error_code, answer.metadata ? &*answer.metadata : nullptr);
}

// False without variant, for a flag that is not evaluated; `reason` is the whole reason member.
http_server::Response fixed_response(std::string_view flag_key, std::string_view reason,
                                     std::optional<std::string_view> error_code) {
  static const boost::json::value false_value(false);
  return evaluate_response(flag_key, false_value, {}, std::nullopt, reason, error_code, nullptr);
}

// What the body asks for; the bucketing key is taken out of the context, so that what is left are
// the attributes. Nothing is copied: the texts stay in the body's storage, which lives until the
// handler has answered.
struct EvaluateRequest {
  std::string_view flag_key;
  boost::json::string bucketing_key;
  boost::json::object* attributes = nullptr;
};

// The member of a body the framework has read (as object::at finds it).
boost::json::value& body_member(boost::json::object& body, std::string_view name) {
  auto found = find_member(body, name);
  return found != body.end() ? found->value() : body.at(name);
}

EvaluateRequest take_request(http_server::RequestContext& context) {
  boost::json::object& body = context.body.as_object();
  const boost::json::string& flag_key = body_member(body, "flagKey").as_string();
  EvaluateRequest request{std::string_view(flag_key.data(), flag_key.size()), boost::json::string(body.storage()),
                          &body_member(body, "context").as_object()};
  if (auto found = find_member(*request.attributes, "bucketingKey"); found != request.attributes->end()) {
    request.bucketing_key = std::move(found->value().as_string());
    request.attributes->erase(found);
  }
  return request;
}

// The cached verdict of the edge's own client, whose credentials every request names: this thread
// keeps their credential key, made and hashed once, for as long as they stay the same (the key
// depends on nothing else).
std::optional<grpc_client::CredentialVerdict> cached_own_verdict(const state::AppState& state) {
  struct OwnKey {
    std::string client_id;
    std::string client_secret;
    std::string key;
    std::size_t hash = 0;
  };
  thread_local OwnKey own;
  const std::string& client_id = state.settings.client_id;
  const std::string& client_secret = state.settings.client_secret;
  if (own.key.empty() || own.client_id != client_id || own.client_secret != client_secret) {
    own.client_id = client_id;
    own.client_secret = client_secret;
    own.key = grpc_client::credential_key(client_id, client_secret);
    own.hash = state::hashed_text(own.key).hash;
  }
  return grpc_client::cached_credential_verdict_for_key(*state.stores.client_cache,
                                                        state::HashedCredentialKey{own.key, own.hash});
}

http_server::Response with_config_source(http_server::Response response, const state::AppState& state) {
  add_config_source_headers(response, *state.signals.status);
  return response;
}

http_server::Response origin_refusal() {
  http_server::Response response = http_server::json_response(
      http::status::forbidden, R"({"error":"FORBIDDEN","message":"Origin is not allowed for this client"})");
  response.insert("vary", "Origin");
  return response;
}

// The answer once the flag is looked up (a found definition with its dependencies attached): the
// backend's failure, not found, a flag that is not evaluated, or the evaluation, recorded with the
// time `now`.
http_server::Response answer_looked_up_flag(state::AppState& state, const corvel::GetClientInfoResponse& client,
                                            const EvaluateRequest& request, const rpc::CallStatus* failure,
                                            const evaluator::FlagDefinition* found, state::WallTime now) {
  const std::string_view flag_key = request.flag_key;
  if (failure) {
    // Any caller may ask for flags the store misses while the backend is away.
    state.reports.evaluate_fetch_failures.say(
        static_cast<std::size_t>(failure->code),
        [key = std::string(flag_key), code = failure->code, message = failure->message](std::uint64_t count) {
          static const auto log = logging::get("quennet::handlers");
          log->error("Failed to fetch feature '{}' from backend: code={} msg={}{}", key, rpc::status_code_name(code),
                     message, runtime::folded_note(count));
        });
    return http_server::text_response(http::status::bad_gateway, "Failed to fetch feature from backend");
  }
  if (!found) return fixed_response(flag_key, default_reason_member, "FLAG_NOT_FOUND");

  // A disabled flag makes the stored sticky assignments stale.
  const evaluator::FlagDefinition& definition = *found;
  if (!definition.enabled) {
    state::track_feature_key(state, definition.id);
    return fixed_response(flag_key, static_reason_member, std::nullopt);
  }

  // The context's environment attribute is dropped; a text naming another environment is refused.
  const std::string& environment_id = client.environment_id;
  if (!take_environment_attribute(*request.attributes, environment_id)) {
    return http_server::text_response(http::status::unauthorized, "Environment mismatch for client");
  }
  if (find_stage(definition, environment_id) == nullptr) {
    return fixed_response(flag_key, default_reason_member, "ENVIRONMENT_NOT_FOUND");
  }
  const RecordedAnswer answer = recall_or_evaluate(
      flag_key, environment_id, std::string_view(request.bucketing_key.data(), request.bucketing_key.size()),
      *request.attributes, state, definition, EvaluationOrigin::single, StoredSimpleAnswer::as_stored, now);
  return evaluate_response(flag_key, answer);
}

}  // namespace

const http_server::Extraction evaluate_extraction{nullptr, &request_shape};

boost::asio::awaitable<http_server::Response> evaluate_handler(const std::shared_ptr<state::AppState>& state,
                                                               http_server::RequestContext& context) {
  const EvaluateRequest request = take_request(context);

  // The configured client, whatever the reason it cannot be verified: 502.
  const std::string_view client_id = state->settings.client_id;
  const std::string_view client_secret = state->settings.client_secret;
  // A cached verdict is taken without entering the coroutine that can ask the backend: that frame is
  // one more per request, beyond what the worker recycles.
  std::optional<grpc_client::CredentialVerdict> checked = cached_own_verdict(*state);
  if (!checked) checked.emplace(co_await grpc_client::authenticate_client_cached(state, client_id, client_secret));
  grpc_client::CredentialVerdict& verdict = *checked;
  if (!verdict.client) {
    co_return with_config_source(http_server::text_response(http::status::bad_gateway, "Failed to fetch client info"),
                                 *state);
  }
  const corvel::GetClientInfoResponse& client = verdict.client->info;

  // The configured client's team binds the edge when none is bound yet.
  state::check_reported_team(*state->stores.team_binding, client.team_id, true);

  // A web client's origin.
  const OriginCheck origin =
      check_web_client_origin(http_server::first_header_value(context.request, http::field::origin), client);
  if (origin.verdict == OriginVerdict::refused) co_return with_config_source(origin_refusal(), *state);
  std::optional<std::string> allowed_origin;
  if (origin.verdict == OriginVerdict::allowed_with_origin) allowed_origin = std::string(origin.origin);

  // The flag, cached by this worker or held by the store, else from the backend. One reading of the
  // clock for the event and the configuration age.
  const std::string_view key = request.flag_key;
  bool fetch = false;
  state::WallTime now{};
  http_server::Response response = state::use_cached_flag_with_dependencies(
      *state, key, client.team_id, [&](const state::BorrowedFlag& flag) -> http_server::Response {
        if (flag.fetch()) {
          fetch = true;
          return http_server::Response();
        }
        now = state->settings.time->wall_now();
        return answer_looked_up_flag(*state, client, request, nullptr, flag.definition(), now);
      });
  if (fetch) {
    const FeatureLookup fetched =
        co_await get_feature_with_dependencies(state, key, client_id, client_secret, client.team_id);
    now = state->settings.time->wall_now();
    response = answer_looked_up_flag(*state, client, request, fetched.status ? &*fetched.status : nullptr,
                                     fetched.definition.get(), now);
  }
  add_answer_headers(response, allowed_origin, *state->signals.status, now);
  co_return response;
}

}  // namespace quennet::handlers
