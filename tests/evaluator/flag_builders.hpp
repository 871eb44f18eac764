// Short ways to write flag definitions in tests.
#pragma once

#include "evaluator/model.hpp"

#include <boost/json/parse.hpp>

#include <memory>
#include <string>
#include <vector>

namespace quennet::evaluator::testing {

// Throws a `boost::json` exception on malformed text, so a typo in a test literal fails the test
// at once.
inline boost::json::value json(std::string_view text) { return boost::json::parse(text); }

inline TargetingCondition condition(std::string key, ConditionOperator operator_, std::string_view expected_json) {
  // `expected_json` is JSON text: "1" is a number, and a string needs its own quotes, as in
  // R"("@example\\.com$")".
  return TargetingCondition{std::move(key), operator_, json(expected_json)};
}

inline ConditionGroup all_of(std::vector<TargetingCondition> conditions) {
  return ConditionGroup{LogicOperator::AND, std::move(conditions)};
}

inline ConditionGroup any_of(std::vector<TargetingCondition> conditions) {
  return ConditionGroup{LogicOperator::OR, std::move(conditions)};
}

inline StageCriteria specific_variant(std::optional<std::string> variant, std::vector<ConditionGroup> groups = {}) {
  StageCriteria criteria;
  // The variant is optional, so a criterion can be built without naming one.
  criteria.variant_selection_mode = VariantSelectionMode::SPECIFIC_VARIANT;
  criteria.selected_variant_control = std::move(variant);
  criteria.rule_groups = std::move(groups);
  return criteria;
}

inline StageCriteria weighted_split(std::vector<SplitAllocation> allocations, std::vector<ConditionGroup> groups = {}) {
  StageCriteria criteria;
  // The allocations pair a variant control with a weight, as in {"a", 50}.
  criteria.variant_selection_mode = VariantSelectionMode::WEIGHTED_SPLIT;
  criteria.variant_allocations = std::move(allocations);
  criteria.rule_groups = std::move(groups);
  return criteria;
}

inline FlagStage stage(std::string environment, bool enabled, std::vector<StageCriteria> criterias = {}) {
  return FlagStage{std::move(environment), enabled, std::move(criterias)};
}

inline FlagVariant variant(std::string control, std::string_view value_json) {
  // The value is parsed, so "true" gives the boolean and R"("on")" gives the string "on".
  return FlagVariant{std::move(control), json(value_json)};
}

// An enabled flag with id "id-<key>" and the given stages and variants.
inline FlagDefinitionData flag(std::string key, std::vector<FlagStage> stages = {stage("prod", true)},
                               std::vector<FlagVariant> variants = {}) {
  FlagDefinitionData data;
  // The id must be built before `key` is moved into `data.key` on the next line.
  data.id = "id-" + key;
  data.key = std::move(key);
  data.feature_type = "Multivariate";
  data.active = true;
  data.enabled = true;
  data.stages = std::move(stages);
  data.variants = std::move(variants);
  return data;
}

inline FlagDefinitionData disabled(FlagDefinitionData data) {
  data.enabled = false;
  return data;
}

// Runs the real preparation step, so tests use the same shared, prepared rules as stored
// definitions.
inline FlagDefinitionHandle prepared(FlagDefinitionData data) { return prepare_flag_definition(std::move(data)); }

// A copy of a stored definition with dependencies attached, as done per evaluation.
inline FlagDefinitionHandle with_dependencies(const FlagDefinitionHandle& stored,
                                              std::vector<FlagDefinitionHandle> dependencies) {
  // Copies the stored definition so its own dependency list stays untouched.
  auto resolved = std::make_shared<FlagDefinition>(*stored);
  resolved->dependencies = std::move(dependencies);
  return resolved;
}

}  // namespace quennet::evaluator::testing
