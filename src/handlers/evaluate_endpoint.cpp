#include "handlers/detail/evaluate_endpoint.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "evaluator/json_writer.hpp"
#include "grpc_client/credentials.hpp"
#include "handlers/detail/cors.hpp"
#include "handlers/detail/evaluation.hpp"
#include "handlers/detail/feature_lookup.hpp"
#include "handlers/detail/ofrep.hpp"
#include "handlers/detail/sdk_key.hpp"
#include "http_server/responses.hpp"
#include "logging/logging.hpp"
#include "state/evaluation_events.hpp"

namespace quennet::handlers {

namespace {

namespace http = boost::beast::http;
using evaluator::EvaluationReason;

constexpr http_server::JsonField context_fields[] = {{"bucketingKey", http_server::JsonFieldKind::string, true}};
constexpr http_server::JsonShape context_shape{"EvaluateRequestContext", context_fields};
constexpr http_server::JsonField request_fields[] = {
    {"flagKey", http_server::JsonFieldKind::string, true},
    {"context", http_server::JsonFieldKind::object, true, &context_shape},
};
constexpr http_server::JsonShape request_shape{"EvaluateHttpRequest", request_fields};

// One outcome in the answer's form; `reason` is a text because the endpoint answers "DEFAULT" too.
struct EvaluateAnswer {
  boost::json::value value;
  std::optional<std::string> variant;
  std::string_view reason;
  std::optional<std::string_view> error_code;
  const boost::json::object* metadata = nullptr;
};

http_server::Response evaluate_response(std::string_view flag_key, const EvaluateAnswer& answer) {
  std::string body = "{\"flagKey\":";
  evaluator::write_json_string(body, flag_key);
  body += ",\"value\":";
  evaluator::write_json_value(body, answer.value);
  body += ",\"variant\":";
  if (answer.variant) {
    evaluator::write_json_string(body, *answer.variant);
  } else {
    body += "null";
  }
  body += ",\"reason\":";
  evaluator::write_json_string(body, answer.reason);
  if (answer.error_code) {
    body += ",\"errorCode\":";
    evaluator::write_json_string(body, *answer.error_code);
  }
  if (answer.metadata != nullptr) {
    body += ",\"metadata\":";
    write_sorted_object(body, *answer.metadata);
  }
  body += '}';
  return http_server::json_response(http::status::ok, std::move(body));
}

EvaluateAnswer fixed_answer(std::string_view reason, std::optional<std::string_view> error_code) {
  EvaluateAnswer answer;
  answer.value = false;
  answer.reason = reason;
  answer.error_code = error_code;
  return answer;
}

std::optional<std::string_view> first_header(const http_server::Request& request, http::field name) {
  auto found = request.find(name);
  if (found == request.end()) return std::nullopt;
  return std::string_view(found->value().data(), found->value().size());
}

}  // namespace

const http_server::Extraction evaluate_extraction{nullptr, &request_shape};

boost::asio::awaitable<http_server::Response> evaluate_handler(const std::shared_ptr<state::AppState>& state,
                                                               http_server::RequestContext& context) {
  boost::json::object& body = context.body.as_object();
  const std::string flag_key(body.at("flagKey").as_string());
  boost::json::object& attributes = body.at("context").as_object();
  std::string bucketing_key;
  if (auto found = attributes.find("bucketingKey"); found != attributes.end()) {
    bucketing_key = std::string(found->value().as_string());
    attributes.erase(found);
  }

  // The configured client, whatever the reason it cannot be verified: 502.
  const std::string_view client_id = state->settings.client_id;
  const std::string_view client_secret = state->settings.client_secret;
  grpc_client::CredentialVerdict verdict = co_await grpc_client::authenticate_client_cached(state, client_id, client_secret);
  if (!verdict.client) {
    http_server::Response response = http_server::text_response(http::status::bad_gateway, "Failed to fetch client info");
    add_config_source_headers(response, *state->signals.status);
    co_return response;
  }
  const corvel::GetClientInfoResponse& client = verdict.client->info;

  // The configured client's team binds the edge when none is bound yet.
  state::check_reported_team(*state->stores.team_binding, client.team_id, true);

  // A web client's origin.
  const OriginCheck origin = check_web_client_origin(first_header(context.request, http::field::origin), client);
  if (origin.verdict == OriginVerdict::refused) {
    http_server::Response response = http_server::json_response(
        http::status::forbidden, R"({"error":"FORBIDDEN","message":"Origin is not allowed for this client"})");
    response.insert("vary", "Origin");
    add_config_source_headers(response, *state->signals.status);
    co_return response;
  }
  std::optional<std::string> allowed_origin;
  if (origin.verdict == OriginVerdict::allowed_with_origin) allowed_origin = std::string(origin.origin);
  auto finish = [&](http_server::Response response) {
    if (allowed_origin) add_cors_response_headers(response, std::string_view(*allowed_origin));
    add_config_source_headers(response, *state->signals.status);
    return response;
  };

  // The flag, from the store or the backend.
  const std::string_view key = flag_key;
  const std::string_view team_id = client.team_id;
  FeatureLookup lookup = co_await get_feature(state, key, client_id, client_secret, team_id);
  if (lookup.status) {
    static const auto log = logging::get("quennet::handlers");
    log->error("Failed to fetch feature '{}' from backend: code={} msg={}", flag_key,
               rpc::status_code_name(lookup.status->code), lookup.status->message);
    co_return finish(http_server::text_response(http::status::bad_gateway, "Failed to fetch feature from backend"));
  }
  if (!lookup.definition) co_return finish(evaluate_response(flag_key, fixed_answer("DEFAULT", "FLAG_NOT_FOUND")));

  // Its definition with the flags it depends on; a disabled flag makes the stored sticky
  // assignments stale.
  evaluator::FlagDefinitionHandle definition = load_flag_with_dependencies(*state, std::move(lookup.definition));
  if (!definition->enabled) {
    state::track_feature_key(*state, definition->id);
    co_return finish(evaluate_response(flag_key, fixed_answer("STATIC", std::nullopt)));
  }

  // The context's environment attribute is dropped; a text naming another environment is refused.
  const std::string& environment_id = client.environment_id;
  if (!take_environment_attribute(attributes, environment_id)) {
    co_return finish(http_server::text_response(http::status::unauthorized, "Environment mismatch for client"));
  }

  // The flag must have a stage for the client's environment.
  if (find_stage(*definition, environment_id) == nullptr) {
    co_return finish(evaluate_response(flag_key, fixed_answer("DEFAULT", "ENVIRONMENT_NOT_FOUND")));
  }

  // The stored sticky assignment, else the engine.
  EvaluateAnswer answer;
  evaluator::EvaluationResult result;
  EvaluationReason reason = EvaluationReason::UNKNOWN;
  bool prior_assignment = false;
  if (auto sticky =
          state::get_assignment(*state->stores.assignment_cache, bucketing_key, definition->id, environment_id)) {
    answer.value = sticky->value;
    answer.variant = sticky->variant;
    reason = sticky->reason;
    prior_assignment = true;
  } else {
    const evaluator::EvaluationInput input{flag_key, bucketing_key, environment_id, &attributes};
    result = evaluate_feature_for_request(flag_key, *definition, input);
    answer.value = std::move(result.value);
    answer.variant = std::move(result.variant);
    reason = result.reason;
    if (result.error_code) answer.error_code = evaluator::evaluation_error_code_name(*result.error_code);
    if (result.details) answer.metadata = &*result.details;
  }
  answer.reason = evaluator::evaluation_reason_name(reason);
  const bool on = is_on(answer.variant, answer.value);

  // The evaluation event.
  state::QueuedEvaluationEvent event;
  event.feature_key = definition->key;
  event.environment_id = environment_id;
  event.context.targeting_key = bucketing_key;
  event.context.environment_id = environment_id;
  event.context.attributes = boost::json::object(attributes, boost::json::storage_ptr());
  event.user_context = bucketing_key;
  if (answer.variant) {
    event.variant = answer.variant;
    event.variant_value = boost::json::value(answer.value, boost::json::storage_ptr());
  }
  event.evaluated_at = state->settings.time->wall_now();
  event.evaluation_result = on;
  event.prior_assignment = prior_assignment;
  event.origin = static_cast<std::uint8_t>(EvaluationOrigin::single);
  queue_evaluation_event(*state, std::move(event));

  // The sticky assignment of an "on" result from the engine (a stored one is left as it is).
  if (on && !prior_assignment) {
    state::AssignmentRecord record{answer.variant, boost::json::value(answer.value, boost::json::storage_ptr()), reason};
    state::put_assignment_if_current(*state->stores.assignment_cache, *state->stores.feature_cache, bucketing_key,
                                     *definition, environment_id, std::move(record));
    state::push_assignment_row(
        *state->stores.assignment_queue,
        state::AssignmentRow{bucketing_key, definition->id, environment_id, answer.variant, true});
  }
  co_return finish(evaluate_response(flag_key, answer));
}

}  // namespace quennet::handlers
