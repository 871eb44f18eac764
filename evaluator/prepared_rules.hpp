// The prepared, immutable form of a flag's stages and variants.
#pragma once

#include "evaluator/conditions.hpp"
#include "evaluator/model.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace quennet::evaluator {

struct PreparedGroup {
  LogicOperator logic_operator = LogicOperator::AND;
  std::vector<PreparedCondition> conditions;
};

// A variant chosen by a criterion, resolved once against the flag's variants.
struct VariantChoice {
  const std::string* control = nullptr;       // the variant name; null for none
  const boost::json::value* value = nullptr;  // the first variant of that name; null: JSON true
};

struct PreparedCriteria {
  std::vector<PreparedGroup> rule_groups;  // empty: matches every context
  VariantSelectionMode variant_selection_mode = VariantSelectionMode::WEIGHTED_SPLIT;
  VariantChoice selected_variant;  // for SPECIFIC_VARIANT
  // Allocations in ascending byte order of their names (stable): weights and chosen variants.
  std::vector<std::int32_t> split_weights;
  std::vector<VariantChoice> split_variants;

  bool needs_bucket() const {
    return variant_selection_mode == VariantSelectionMode::WEIGHTED_SPLIT && !split_weights.empty();
  }
};

struct PreparedStage {
  const FlagStage* stage = nullptr;
  bool needs_bucket = false;  // some criterion is a weighted split with allocations
  std::vector<PreparedCriteria> criterias;
};

// Holds the plain stages and variants with their prepared forms, which point into them; it is
// therefore neither copied nor moved, only shared.
class PreparedRules {
 public:
  PreparedRules(std::vector<FlagStage> stages, std::vector<FlagVariant> variants);
  PreparedRules(const PreparedRules&) = delete;
  PreparedRules& operator=(const PreparedRules&) = delete;

  const std::vector<FlagStage>& stages() const { return stages_; }
  const std::vector<FlagVariant>& variants() const { return variants_; }
  const std::vector<PreparedStage>& prepared_stages() const { return prepared_stages_; }

  // The first stage for the environment; later stages with the same environment never count.
  const PreparedStage* find_stage(std::string_view environment_id) const;

 private:
  std::vector<FlagStage> stages_;
  std::vector<FlagVariant> variants_;
  std::vector<PreparedStage> prepared_stages_;
};

}  // namespace quennet::evaluator
