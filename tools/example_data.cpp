/*
 * Reads the example backend's JSON data file into client records and full flag messages.
 * read_example_data parses the whole file, then passes each entry of "clients" and "flags" to
 * read_client or read_flag. Those functions descend through stages, criteria, rule groups and
 * conditions with small lookup helpers. A missing or mistyped member gives an empty string, a bool
 * fallback, zero or an empty array, so loose data still reads. Only malformed JSON or a non-object
 * where an object is required fails the read, and that failure becomes the error text.
 */
#include "example_data.hpp"

#include <fstream>
#include <sstream>

#include <boost/json.hpp>

namespace quennet::tools {

namespace {

namespace json = boost::json;

// No conversion is tried: a member that holds a number or a bool reads as an empty string, the
// same as an absent one.
std::string text(const json::object& object, std::string_view name) {
  auto found = object.find(name);
  if (found == object.end() || !found->value().is_string()) return {};
  return std::string(found->value().get_string());
}

// A member that is not a JSON bool, such as the string "true", gives the fallback.
bool flag(const json::object& object, std::string_view name, bool fallback = false) {
  auto found = object.find(name);
  return found != object.end() && found->value().is_bool() ? found->value().get_bool() : fallback;
}

// Only a value held as int64 counts; a number written with a fraction or exponent is a double in
// Boost.JSON and reads as 0.
std::int32_t integer(const json::object& object, std::string_view name) {
  auto found = object.find(name);
  return found != object.end() && found->value().is_int64() ? static_cast<std::int32_t>(found->value().get_int64()) : 0;
}

// Returns a reference, so an absent or non-array member gets a static empty array that outlives
// every call, and callers iterate without copying.
const json::array& list(const json::object& object, std::string_view name) {
  static const json::array none;
  auto found = object.find(name);
  return found != object.end() && found->value().is_array() ? found->value().get_array() : none;
}

// Flag values travel as JSON texts.
std::string value_text(const json::object& object, std::string_view name) {
  // An absent member becomes the text null; a present one is serialized as it stands, so the
  // string blue keeps its quotes as "\"blue\"".
  auto found = object.find(name);
  return found == object.end() ? std::string("null") : json::serialize(found->value());
}

corvel::FeatureFull read_flag(const json::object& object) {
  corvel::FeatureFull feature;
  feature.id = text(object, "id");
  feature.key = text(object, "key");
  feature.team_id = text(object, "team_id");
  feature.feature_type = text(object, "feature_type");
  feature.description = text(object, "description");
  // These two default to true when absent, unlike other flags that have no fallback.
  feature.active = flag(object, "active", true);
  feature.kill_switch_enabled = flag(object, "kill_switch_enabled", true);
  // Each entry is stored as a pair of this flag's id and the named flag's id; entries that are not
  // strings are skipped.
  for (const auto& dependency : list(object, "dependencies")) {
    if (dependency.is_string()) feature.dependencies.push_back({feature.id, std::string(dependency.get_string())});
  }
  for (const auto& stage_value : list(object, "stages")) {
    // as_object throws on a non-object entry; read_example_data catches it and fails the whole
    // read.
    const auto& stage_object = stage_value.as_object();
    corvel::FeatureStageFull stage;
    stage.environment_id = text(stage_object, "environment_id");
    stage.enabled = flag(stage_object, "enabled", true);
    for (const auto& criterion_value : list(stage_object, "criterias")) {
      const auto& criterion_object = criterion_value.as_object();
      corvel::StageCriterionFull criterion;
      criterion.priority = integer(criterion_object, "priority");
      criterion.variant_selection_mode = text(criterion_object, "variant_selection_mode");
      criterion.selected_variant_control = text(criterion_object, "selected_variant_control");
      for (const auto& group_value : list(criterion_object, "rule_groups")) {
        const auto& group_object = group_value.as_object();
        corvel::RuleGroup group;
        group.logic_operator = text(group_object, "logic_operator");
        for (const auto& condition_value : list(group_object, "conditions")) {
          const auto& condition_object = condition_value.as_object();
          corvel::RuleCondition condition;
          condition.context_key = text(condition_object, "context_key");
          condition.operator_ = text(condition_object, "operator");
          condition.value = value_text(condition_object, "value");
          group.conditions.push_back(std::move(condition));
        }
        criterion.rule_groups.push_back(std::move(group));
      }
      for (const auto& allocation_value : list(criterion_object, "variant_allocations")) {
        const auto& allocation_object = allocation_value.as_object();
        // Each allocation is a pair of variant control and integer weight, defaulting to an empty
        // string and 0.
        criterion.variant_allocations.push_back(
            {text(allocation_object, "variant_control"), integer(allocation_object, "weight")});
      }
      stage.criterias.push_back(std::move(criterion));
    }
    feature.stages.push_back(std::move(stage));
  }
  for (const auto& variant_value : list(object, "variants")) {
    const auto& variant_object = variant_value.as_object();
    feature.variants.push_back({text(variant_object, "control"), value_text(variant_object, "value")});
  }
  return feature;
}

// enabled defaults to true; web_origins entries that are not strings are dropped.
ExampleClient read_client(const json::object& object) {
  ExampleClient client;
  client.secret = text(object, "client_secret");
  client.info.id = text(object, "client_id");
  client.info.team_id = text(object, "team_id");
  client.info.environment_id = text(object, "environment_id");
  client.info.name = text(object, "name");
  client.info.client_type = text(object, "client_type");
  client.info.enabled = flag(object, "enabled", true);
  for (const auto& origin : list(object, "web_origins")) {
    if (origin.is_string()) client.info.web_origins.emplace_back(origin.get_string());
  }
  return client;
}

}  // namespace

// Each failure writes `error` with the path in front and returns nothing; on success `error` is
// left untouched.
std::optional<ExampleData> read_example_data(const std::string& path, std::string& error) {
  std::ifstream file(path);
  if (!file) {
    error = "cannot read " + path;
    return std::nullopt;
  }
  std::stringstream content;
  content << file.rdbuf();
  json::value data;
  try {
    // boost::json::parse without an error_code throws on malformed text, which ends up as the
    // error message.
    data = json::parse(content.str());
  } catch (const std::exception& failure) {
    error = path + ": " + failure.what();
    return std::nullopt;
  }
  if (!data.is_object()) {
    error = path + ": not a JSON object";
    return std::nullopt;
  }
  ExampleData read;
  try {
    // Clients are read before flags. A single bad entry throws and discards everything read so
    // far, so partial data is never returned.
    for (const auto& value : list(data.as_object(), "clients")) read.clients.push_back(read_client(value.as_object()));
    for (const auto& value : list(data.as_object(), "flags")) read.flags.push_back(read_flag(value.as_object()));
  } catch (const std::exception& failure) {
    error = path + ": " + failure.what();
    return std::nullopt;
  }
  return read;
}

}  // namespace quennet::tools
