// Criteria of one stage: which criterion targets the context and which variant it selects.
#pragma once

#include "evaluator/evaluate.hpp"
#include "evaluator/model.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace quennet::evaluator {

struct PreparedStage;

struct RulesOutcome {
  bool matched = false;
  std::optional<std::string_view> variant;            // points into the definition
  const boost::json::value* variant_value = nullptr;  // the selected variant's value; null: none
  EvaluationReason reason = EvaluationReason::UNKNOWN;
};

// STATIC for a stage without criteria, TARGETING_MATCH when a criterion matched (weighted
// splits included), UNKNOWN when none matched or a weighted split has no targeting key.
RulesOutcome evaluate_rules(const EvaluationInput& input, std::string_view split_key, const PreparedStage& stage);

// The value of the first variant named `control`; JSON true when the name is absent or unknown.
boost::json::value find_pair_value(const std::vector<FlagVariant>& variants, std::optional<std::string_view> control);

}  // namespace quennet::evaluator
