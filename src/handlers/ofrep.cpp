#include "handlers/ofrep.hpp"

#include <algorithm>
#include <utility>

#include <boost/beast/http/status.hpp>

#include "crypto/crypto.hpp"
#include "evaluator/json_writer.hpp"
#include "evaluator/prepared_rules.hpp"
#include "handlers/cors.hpp"
#include "handlers/evaluation.hpp"
#include "handlers/feature_lookup.hpp"
#include "handlers/sdk_key.hpp"
#include "http_server/responses.hpp"
#include "logging/logging.hpp"

namespace quennet::handlers {

namespace {

namespace http = boost::beast::http;
using evaluator::FlagDefinition;
using evaluator::FlagDefinitionHandle;

constexpr http_server::JsonField context_fields[] = {{"targetingKey", http_server::JsonFieldKind::string, true}};
constexpr http_server::JsonShape context_shape{"OFREPContext", context_fields};
constexpr http_server::JsonField single_fields[] = {
    {"context", http_server::JsonFieldKind::object, true, &context_shape}};
constexpr http_server::JsonShape single_shape{"OFREPEvaluationRequest", single_fields};
constexpr http_server::JsonField bulk_fields[] = {{"context", http_server::JsonFieldKind::object, true, &context_shape}};
constexpr http_server::JsonShape bulk_shape{"OFREPBulkEvaluationRequest", bulk_fields};
constexpr std::string_view bulk_query_fields[] = {"flagConfigEtag", "flagConfigLastModified"};
constexpr http_server::QueryShape bulk_query{bulk_query_fields};

constexpr std::string_view targeting_key_missing_details = "targetingKey is required and cannot be empty";

void write_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

// The members before the dependency list, up to and including its opening bracket.
void write_canonical_head(std::string& out, const FlagDefinition& definition) {
  out += "{\"id\":";
  evaluator::write_json_string(out, definition.id);
  out += ",\"key\":";
  evaluator::write_json_string(out, definition.key);
  out += ",\"feature_type\":";
  evaluator::write_json_string(out, definition.feature_type);
  out += ",\"active\":";
  write_bool(out, definition.active);
  out += ",\"enabled\":";
  write_bool(out, definition.enabled);
  out += ",\"dependencies\":[";
}

// From the end of the dependency list to the end of the definition: its stages and variants, which
// depend on the prepared rules alone.
void write_canonical_tail(std::string& out, const FlagDefinition& definition) {
  out += "],\"stages\":[";
  bool first_stage = true;
  for (const auto& stage : definition.stages()) {
    if (!first_stage) out += ',';
    first_stage = false;
    out += "{\"environment_id\":";
    evaluator::write_json_string(out, stage.environment_id);
    out += ",\"enabled\":";
    write_bool(out, stage.enabled);
    out += ",\"criterias\":[";
    bool first_criterion = true;
    for (const auto& criterion : stage.criterias) {
      if (!first_criterion) out += ',';
      first_criterion = false;
      out += "{\"priority\":";
      out += std::to_string(criterion.priority);
      out += ",\"rule_groups\":[";
      bool first_group = true;
      for (const auto& group : criterion.rule_groups) {
        if (!first_group) out += ',';
        first_group = false;
        out += "{\"logic_operator\":";
        evaluator::write_json_string(out, evaluator::logic_operator_name(group.logic_operator));
        out += ",\"conditions\":[";
        bool first_condition = true;
        for (const auto& condition : group.conditions) {
          if (!first_condition) out += ',';
          first_condition = false;
          out += "{\"context_key\":";
          evaluator::write_json_string(out, condition.context_key);
          out += ",\"operator\":";
          evaluator::write_json_string(out, evaluator::condition_operator_name(condition.operator_));
          out += ",\"value\":";
          evaluator::write_json_value(out, condition.value);
          out += '}';
        }
        out += "]}";
      }
      out += "],\"variant_allocations\":[";
      bool first_allocation = true;
      for (const auto& allocation : criterion.variant_allocations) {
        if (!first_allocation) out += ',';
        first_allocation = false;
        out += "{\"variant_control\":";
        evaluator::write_json_string(out, allocation.variant_control);
        out += ",\"weight\":";
        out += std::to_string(allocation.weight);
        out += '}';
      }
      out += "],\"variant_selection_mode\":";
      evaluator::write_json_string(out, evaluator::variant_selection_mode_name(criterion.variant_selection_mode));
      out += ",\"selected_variant_control\":";
      if (criterion.selected_variant_control) {
        evaluator::write_json_string(out, *criterion.selected_variant_control);
      } else {
        out += "null";
      }
      out += '}';
    }
    out += "]}";
  }
  out += "],\"variants\":[";
  bool first_variant = true;
  for (const auto& variant : definition.variants()) {
    if (!first_variant) out += ',';
    first_variant = false;
    out += "{\"control\":";
    evaluator::write_json_string(out, variant.control);
    out += ",\"value\":";
    evaluator::write_json_value(out, variant.value);
    out += '}';
  }
  out += "]}";
}

// Writes the definition with its dependency tree without recursion; `write_tail(out, definition)`
// appends what write_canonical_tail would.
template <class WriteTail>
void write_canonical(std::string& out, const FlagDefinition& root, WriteTail&& write_tail) {
  struct Step {
    const FlagDefinition* definition;
    std::size_t next = 0;
    std::size_t written = 0;
  };
  std::vector<Step> stack;
  write_canonical_head(out, root);
  stack.push_back(Step{&root});
  while (!stack.empty()) {
    Step& step = stack.back();
    const auto& dependencies = step.definition->dependencies;
    if (step.next < dependencies.size()) {
      const FlagDefinition* child = dependencies[step.next++].get();
      if (child == nullptr) continue;
      if (step.written++ > 0) out += ',';
      write_canonical_head(out, *child);
      stack.push_back(Step{child});
      continue;
    }
    write_tail(out, *step.definition);
    stack.pop_back();
  }
}

std::string hash_sorted_texts(std::vector<std::string>& texts) {
  std::sort(texts.begin(), texts.end());
  std::size_t total = 0;
  for (const auto& text : texts) total += text.size() + 1;
  std::string joined;
  joined.reserve(total);
  for (const auto& text : texts) {
    joined += text;
    joined += '\n';
  }
  return digest_to_lower_hex(crypto::sha256(std::string_view(joined)));
}

// Whether two resolved definitions have the same canonical text: the same handle, or the same
// identity, flags and prepared rules with the same dependencies in the same order.
bool same_tree(const FlagDefinition* left, const FlagDefinition* right) {
  std::vector<std::pair<const FlagDefinition*, const FlagDefinition*>> pending{{left, right}};
  while (!pending.empty()) {
    auto [a, b] = pending.back();
    pending.pop_back();
    if (a == b) continue;
    if (a == nullptr || b == nullptr) return false;
    if (a->rules != b->rules || a->active != b->active || a->enabled != b->enabled || a->id != b->id ||
        a->key != b->key || a->feature_type != b->feature_type ||
        a->dependencies.size() != b->dependencies.size()) {
      return false;
    }
    for (std::size_t index = 0; index < a->dependencies.size(); ++index) {
      pending.emplace_back(a->dependencies[index].get(), b->dependencies[index].get());
    }
  }
  return true;
}

void append_length_prefixed(std::string& out, std::string_view part) {
  const std::uint64_t length = part.size();
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xFF);
  out += part;
}

// The context object of a body the framework has read; the targeting key is taken out of it, so
// that what is left are the attributes.
std::string take_targeting_key(boost::json::object& context) {
  std::string targeting_key;
  if (auto found = context.find("targetingKey"); found != context.end()) {
    if (found->value().is_string()) targeting_key = std::string(found->value().get_string());
    context.erase(found);
  }
  return targeting_key;
}

boost::json::object& body_context(http_server::RequestContext& context) {
  return context.body.as_object().at("context").as_object();
}

void finish_answer(http_server::Response& response, const AuthenticatedClient& client, const state::AppState& state) {
  if (client.allowed_origin) {
    add_cors_response_headers(response, std::string_view(*client.allowed_origin));
  }
  add_config_source_headers(response, *state.status);
}

http_server::Response feature_fetch_failure(std::string_view key, const rpc::CallStatus& status) {
  switch (status.code) {
    case rpc::StatusCode::invalid_argument:
    case rpc::StatusCode::not_found:
    case rpc::StatusCode::unauthenticated:
      return authentication_failure_response(AuthenticationFailure::INVALID_SDK_KEY);
    case rpc::StatusCode::permission_denied:
      return authentication_failure_response(AuthenticationFailure::CLIENT_NOT_PERMITTED);
    default: {
      static const auto log = logging::get("quennet::handlers");
      log->error("OFREP fetch failed for '{}': code={} msg={}", key, rpc::status_code_name(status.code), status.message);
      return http_server::text_response(http::status::bad_gateway, "Failed to fetch feature from backend");
    }
  }
}

http_server::Response environment_refusal() {
  return write_ofrep_auth_error(401, authentication_failure_message(AuthenticationFailure::ENVIRONMENT_MISMATCH));
}

}  // namespace

const http_server::Extraction ofrep_single_extraction{nullptr, &single_shape};
const http_server::Extraction ofrep_bulk_extraction{&bulk_query, &bulk_shape};

std::string feature_to_canonical_json(const FlagDefinition& definition) {
  std::string out;
  write_canonical(out, definition, [](std::string& text, const FlagDefinition& written) {
    write_canonical_tail(text, written);
  });
  return out;
}

std::string digest_to_lower_hex(const std::array<std::uint8_t, 32>& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex(64, '0');
  for (std::size_t index = 0; index < digest.size(); ++index) {
    hex[2 * index] = digits[digest[index] >> 4];
    hex[2 * index + 1] = digits[digest[index] & 0x0F];
  }
  return hex;
}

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
  auto found = attributes.find("environment_id");
  if (found == attributes.end()) return true;
  if (found->value().is_string() && std::string_view(found->value().get_string()) != client_environment_id) {
    return false;
  }
  attributes.erase(found);
  return true;
}

std::string definitions_digest(const std::vector<FlagDefinitionHandle>& definitions) {
  std::vector<std::string> texts;
  texts.reserve(definitions.size());
  for (const auto& definition : definitions) texts.push_back(feature_to_canonical_json(*definition));
  return hash_sorted_texts(texts);
}

std::string entity_tag(std::string_view definitions_digest_hex, std::string_view environment_id,
                       std::string_view targeting_key, const boost::json::object& attributes) {
  std::string attributes_text;
  write_sorted_object(attributes_text, attributes);
  std::string input;
  input.reserve(32 + definitions_digest_hex.size() + environment_id.size() + targeting_key.size() +
                attributes_text.size());
  append_length_prefixed(input, definitions_digest_hex);
  append_length_prefixed(input, environment_id);
  append_length_prefixed(input, targeting_key);
  append_length_prefixed(input, attributes_text);
  return digest_to_lower_hex(crypto::sha256(std::string_view(input)));
}

bool if_none_match_matches(std::string_view header_value, std::string_view tag) {
  auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
  while (true) {
    const std::size_t comma = header_value.find(',');
    std::string_view piece = header_value.substr(0, comma);
    while (!piece.empty() && is_blank(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && is_blank(piece.back())) piece.remove_suffix(1);
    while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
    if (piece == tag) return true;
    if (comma == std::string_view::npos) return false;
    header_value.remove_prefix(comma + 1);
  }
}

struct TeamDigestCache::Team {
  struct Tail {
    std::shared_ptr<const evaluator::PreparedRules> rules;  // keeps the key's address in use
    std::string text;
  };
  std::vector<FlagDefinitionHandle> definitions;
  // Their addresses in address order.
  std::vector<const FlagDefinition*> held;
  std::string digest;
  std::unordered_map<const evaluator::PreparedRules*, Tail> tails;
};

TeamDigestCache::TeamDigestCache() = default;
TeamDigestCache::~TeamDigestCache() = default;

TeamDigestCache::Team& TeamDigestCache::team_entry(std::string_view team) {
  // A worker meets few teams; forget them all rather than grow without bound.
  constexpr std::size_t max_teams = 16;
  auto found = teams_.find(team);
  if (found == teams_.end()) {
    if (teams_.size() >= max_teams) teams_.clear();
    found = teams_.emplace(std::string(team), std::make_unique<Team>()).first;
  }
  return *found->second;
}

std::optional<TeamDigestCache::Remembered> TeamDigestCache::reuse(std::string_view team,
                                                                  std::vector<const FlagDefinition*>& in_place,
                                                                  const std::vector<FlagDefinitionHandle>& resolved) {
  auto found = teams_.find(team);
  if (found == teams_.end()) return std::nullopt;
  const Team& entry = *found->second;
  if (entry.digest.empty() || entry.definitions.size() != in_place.size() + resolved.size()) return std::nullopt;
  // The store may have dropped a definition since it was seen: only one held here may be read.
  for (const FlagDefinition* definition : in_place) {
    if (!std::binary_search(entry.held.begin(), entry.held.end(), definition, std::less<const FlagDefinition*>())) {
      return std::nullopt;
    }
  }
  for (const auto& definition : resolved) in_place.push_back(definition.get());
  std::sort(in_place.begin(), in_place.end(),
            [](const FlagDefinition* left, const FlagDefinition* right) { return left->key < right->key; });
  for (std::size_t index = 0; index < in_place.size(); ++index) {
    if (!same_tree(entry.definitions[index].get(), in_place[index])) return std::nullopt;
  }
  return Remembered{entry.definitions, entry.digest};
}

const std::string& TeamDigestCache::digest(std::string_view team, const std::vector<FlagDefinitionHandle>& definitions) {
  Team& entry = team_entry(team);
  if (!entry.digest.empty() && entry.definitions.size() == definitions.size()) {
    bool same = true;
    for (std::size_t index = 0; same && index < definitions.size(); ++index) {
      same = same_tree(entry.definitions[index].get(), definitions[index].get());
    }
    if (same) return entry.digest;
  }

  ++recomputations_;
  // Tails of the rules used now, taken over from the last computation where they were known.
  std::unordered_map<const evaluator::PreparedRules*, Team::Tail> tails;
  auto write_tail = [&](std::string& out, const FlagDefinition& written) {
    const evaluator::PreparedRules* key = written.rules.get();
    auto known = tails.find(key);
    if (known == tails.end()) {
      Team::Tail tail;
      if (auto previous = entry.tails.find(key); previous != entry.tails.end()) {
        tail = std::move(previous->second);
        entry.tails.erase(previous);
      } else {
        tail.rules = written.rules;
        write_canonical_tail(tail.text, written);
      }
      known = tails.emplace(key, std::move(tail)).first;
    }
    out += known->second.text;
  };
  std::vector<std::string> texts;
  texts.reserve(definitions.size());
  for (const auto& definition : definitions) {
    std::string text;
    write_canonical(text, *definition, write_tail);
    texts.push_back(std::move(text));
  }
  entry.digest = hash_sorted_texts(texts);
  entry.definitions = definitions;
  entry.held.clear();
  for (const auto& definition : definitions) entry.held.push_back(definition.get());
  std::sort(entry.held.begin(), entry.held.end(), std::less<const FlagDefinition*>());
  entry.tails = std::move(tails);
  return entry.digest;
}

boost::asio::awaitable<http_server::Response> ofrep_evaluate_flag(std::shared_ptr<state::AppState> state,
                                                                  http_server::RequestContext& context) {
  AuthenticationOutcome outcome = co_await authenticate_sdk_key(state, context.request);
  if (auto* refusal = std::get_if<http_server::Response>(&outcome)) {
    add_config_source_headers(*refusal, *state->status);
    co_return std::move(*refusal);
  }
  const AuthenticatedClient& client = std::get<AuthenticatedClient>(outcome);
  const std::string_view key = context.path.get("key").value_or(std::string_view());
  boost::json::object& attributes = body_context(context);
  const std::string targeting_key = take_targeting_key(attributes);

  http_server::Response response;
  if (targeting_key.empty()) {
    response = http_server::json_response(http::status::bad_request,
                                          write_ofrep_error(key, "TARGETING_KEY_MISSING", targeting_key_missing_details));
  } else {
    // The flag is fetched, when it must be, with the client's own credentials.
    const std::optional<SdkKey> sdk_key = request_sdk_key(context.request);
    const std::string_view client_id = sdk_key ? sdk_key->client_id : std::string_view();
    const std::string_view client_secret = sdk_key ? sdk_key->api_key : std::string_view();
    const std::string_view team_id = client.client.team_id;
    FeatureLookup lookup = co_await get_feature(state, key, client_id, client_secret, team_id);
    if (lookup.status) {
      response = feature_fetch_failure(key, *lookup.status);
    } else if (!lookup.definition) {
      response = http_server::json_response(
          http::status::not_found,
          write_ofrep_error(key, "FLAG_NOT_FOUND", "The requested feature flag does not exist"));
    } else {
      FlagDefinitionHandle definition = load_flag_with_dependencies(*state, std::move(lookup.definition));
      if (!take_environment_attribute(attributes, client.client.environment_id)) {
        response = environment_refusal();
      } else {
        OfrepSuccess success = record_evaluation(key, client.client.environment_id, targeting_key, attributes, *state,
                                                 *definition, EvaluationOrigin::single);
        std::string body;
        body.reserve(128);
        write_ofrep_success(body, success);
        response = http_server::json_response(http::status::ok, std::move(body));
      }
    }
  }
  finish_answer(response, client, *state);
  co_return response;
}

http_server::Response ofrep_bulk_evaluate_body(state::AppState& state, const AuthenticatedClient& client,
                                               std::string_view targeting_key, boost::json::object& attributes,
                                               std::optional<std::string_view> if_none_match,
                                               TeamDigestCache& digests) {
  if (targeting_key.empty()) {
    std::string body = "{\"errorCode\":\"TARGETING_KEY_MISSING\",\"errorDetails\":";
    evaluator::write_json_string(body, targeting_key_missing_details);
    body += '}';
    return http_server::json_response(http::status::bad_request, std::move(body));
  }
  const std::string& environment_id = client.client.environment_id;
  if (!take_environment_attribute(attributes, environment_id)) return environment_refusal();

  // The team's held definitions, resolved: a flag without dependencies is its stored definition, seen
  // in place; the others are resolved into fresh trees. While they are the ones this worker saw last,
  // its remembered definitions and digest serve, and nothing is copied.
  const std::string& team = client.client.team_id;
  TeamDigestCache::Scratch& scratch = digests.scratch();
  scratch.in_place.clear();
  scratch.resolved.clear();
  state.feature_cache->for_each_team_feature(team, [&](const std::string&, const state::CachedFeature& entry) {
    if (!entry.model) return;
    if (entry.feature && entry.feature->dependencies.empty()) {
      scratch.in_place.push_back(entry.model.get());
    } else {
      scratch.resolved.push_back(entry.model);
    }
  });
  for (auto& root : scratch.resolved) root = load_flag_with_dependencies(state, std::move(root));

  std::vector<FlagDefinitionHandle> fetched;
  const std::vector<FlagDefinitionHandle>* definitions = nullptr;
  const std::string* digest = nullptr;
  if (auto remembered = digests.reuse(team, scratch.in_place, scratch.resolved)) {
    definitions = &remembered->definitions;
    digest = &remembered->digest;
  } else {
    // Held anew, so that the definitions outlive a change of the store during this request.
    fetched = state.feature_cache->team_models(team);
    for (auto& definition : fetched) definition = load_flag_with_dependencies(state, std::move(definition));
    std::stable_sort(fetched.begin(), fetched.end(),
                     [](const FlagDefinitionHandle& left, const FlagDefinitionHandle& right) {
                       return left->key < right->key;
                     });
    digest = &digests.digest(team, fetched);
    definitions = &fetched;
  }
  std::string tag = entity_tag(*digest, environment_id, targeting_key, attributes);

  if (if_none_match && if_none_match_matches(*if_none_match, tag)) {
    http_server::Response response = http_server::empty_response(http::status::not_modified);
    response.set("etag", tag);
    return response;
  }

  std::string body;
  body.reserve(64 + 96 * definitions->size());
  body += "{\"flags\":[";
  bool first = true;
  for (const auto& definition : *definitions) {
    OfrepSuccess success = record_evaluation(definition->key, environment_id, targeting_key, attributes, state,
                                             *definition, EvaluationOrigin::bulk);
    if (!first) body += ',';
    first = false;
    write_ofrep_success(body, success);
  }
  body += "],\"metadata\":{\"version\":";
  evaluator::write_json_string(body, tag);
  body += "}}";
  http_server::Response response = http_server::json_response(http::status::ok, std::move(body));
  response.set("etag", tag);
  return response;
}

boost::asio::awaitable<http_server::Response> ofrep_evaluate_flags_bulk(std::shared_ptr<state::AppState> state,
                                                                        TeamDigestCache& digests,
                                                                        http_server::RequestContext& context) {
  AuthenticationOutcome outcome = co_await authenticate_sdk_key(state, context.request);
  if (auto* refusal = std::get_if<http_server::Response>(&outcome)) {
    add_config_source_headers(*refusal, *state->status);
    co_return std::move(*refusal);
  }
  const AuthenticatedClient& client = std::get<AuthenticatedClient>(outcome);
  std::optional<std::string_view> if_none_match;
  if (auto header = context.request.find("if-none-match"); header != context.request.end()) {
    const std::string_view value(header->value().data(), header->value().size());
    if (is_readable_header_value(value)) if_none_match = value;
  }
  boost::json::object& attributes = body_context(context);
  const std::string targeting_key = take_targeting_key(attributes);
  http_server::Response response =
      ofrep_bulk_evaluate_body(*state, client, targeting_key, attributes, if_none_match, digests);
  finish_answer(response, client, *state);
  co_return response;
}

}  // namespace quennet::handlers
