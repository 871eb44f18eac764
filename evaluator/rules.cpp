/*
 * Decides which criterion of a prepared stage matches an evaluation's context and which variant
 * that criterion selects. evaluate_rules walks the criteria in list order. A criterion matches
 * when it has no groups or when any of its groups matches, and a group combines its conditions
 * with AND or OR. The first matching criterion either names a specific variant or picks one by a
 * weighted split. That split uses a bucket derived from the split key and the targeting key.
 */
#include "evaluator/rules.hpp"

#include "evaluator/prepared_rules.hpp"
#include "evaluator/split.hpp"

namespace quennet::evaluator {
namespace {

// Conditions have no side effects once prepared, so a group stops at its first decisive one.
bool group_matches(const PreparedGroup& group, const boost::json::object* attributes) {
  // A group with no conditions never matches, under AND as well as under OR.
  if (group.conditions.empty()) return false;
  if (group.logic_operator == LogicOperator::OR) {
    for (const auto& condition : group.conditions) {
      if (condition_matches(condition, attributes)) return true;
    }
    return false;
  }
  for (const auto& condition : group.conditions) {
    if (!condition_matches(condition, attributes)) return false;
  }
  return true;
}

bool criteria_matches(const PreparedCriteria& criteria, const boost::json::object* attributes) {
  if (criteria.rule_groups.empty()) return true;
  for (const auto& group : criteria.rule_groups) {
    if (group_matches(group, attributes)) return true;
  }
  return false;
}

RulesOutcome matched_with(const VariantChoice& choice) {
  RulesOutcome outcome;
  outcome.matched = true;
  outcome.reason = EvaluationReason::TARGETING_MATCH;
  if (choice.control != nullptr) outcome.variant = std::string_view(*choice.control);
  outcome.variant_value = choice.value;
  return outcome;
}

}  // namespace

RulesOutcome evaluate_rules(const EvaluationInput& input, std::string_view split_key, const PreparedStage& stage) {
  // A stage without criteria matches without selecting any variant.
  if (stage.criterias.empty()) return RulesOutcome{true, std::nullopt, nullptr, EvaluationReason::STATIC};
  // A split with no one to split for hides the whole stage, criteria before it included.
  if (stage.needs_bucket && input.targeting_key.empty()) return RulesOutcome{};

  // An empty attribute object is passed on as null, so conditions handle "no attributes" as a
  // single case.
  const boost::json::object* attributes =
      input.attributes != nullptr && !input.attributes->empty() ? input.attributes : nullptr;
  for (const auto& criteria : stage.criterias) {
    if (!criteria_matches(criteria, attributes)) continue;
    if (criteria.variant_selection_mode == VariantSelectionMode::SPECIFIC_VARIANT) {
      return matched_with(criteria.selected_variant);
    }
    // A weighted split without allocations still matches, with an empty choice: no variant name
    // and a null value.
    if (criteria.split_weights.empty()) return matched_with(VariantChoice{});
    // Only the matching criterion needs the bucket, so it is computed here, once.
    const float bucket = split_bucket(split_key, input.targeting_key);
    return matched_with(criteria.split_variants[choose_allocation(criteria.split_weights, bucket)]);
  }
  return RulesOutcome{};
}

boost::json::value find_pair_value(const std::vector<FlagVariant>& variants, std::optional<std::string_view> control) {
  if (control) {
    for (const auto& variant : variants) {
      if (variant.control == *control) return variant.value;
    }
  }
  return boost::json::value(true);
}

}  // namespace quennet::evaluator
