/*
 * Names enum values and turns raw flag data into prepared definitions. prepare_flag_definition
 * builds a shared FlagDefinition whose PreparedRules owns the stages and variants. For each stage,
 * PreparedRules also keeps criteria with prepared conditions, a chosen variant, and split weights
 * ordered by variant control. PreparedStage and VariantChoice hold pointers into the stages_ and
 * variants_ vectors of the same PreparedRules, so those pointers stay valid only while the vectors
 * are not reallocated. FlagDefinition's destructor releases long dependency chains iteratively
 * rather than recursively.
 */
#include "evaluator/model.hpp"

#include "evaluator/prepared_rules.hpp"

#include <algorithm>

namespace quennet::evaluator {
namespace {

// An index past the table yields an empty view instead of reading beyond it.
template <std::size_t Count>
std::string_view name_in(const std::string_view (&names)[Count], std::size_t index) {
  return index < Count ? names[index] : std::string_view();
}

// The first variant whose control equals the requested one wins. With no control, or one no
// variant has, value is left as VariantChoice starts it, while control still records the request.
VariantChoice choose_variant(const std::vector<FlagVariant>& variants, const std::string* control) {
  VariantChoice choice;
  choice.control = control;
  if (control == nullptr) return choice;
  for (const auto& variant : variants) {
    if (variant.control == *control) {
      choice.value = &variant.value;
      break;
    }
  }
  return choice;
}

}  // namespace

std::string_view condition_operator_name(ConditionOperator value) {
  // Looked up by the enum's underlying value, so each table must list names in declaration order.
  // The same holds for the tables below.
  static constexpr std::string_view names[] = {"EQUALS",
                                               "NOT_EQUALS",
                                               "GREATER_THAN",
                                               "LESS_THAN",
                                               "GREATER_THAN_OR_EQUAL",
                                               "LESS_THAN_OR_EQUAL",
                                               "CONTAINS",
                                               "STARTS_WITH",
                                               "ENDS_WITH",
                                               "REGEX",
                                               "IN",
                                               "NOT_IN",
                                               "SEMVER_GREATER_THAN",
                                               "SEMVER_LESS_THAN"};
  return name_in(names, static_cast<std::size_t>(value));
}

std::string_view logic_operator_name(LogicOperator value) {
  static constexpr std::string_view names[] = {"AND", "OR"};
  return name_in(names, static_cast<std::size_t>(value));
}

std::string_view variant_selection_mode_name(VariantSelectionMode value) {
  static constexpr std::string_view names[] = {"WEIGHTED_SPLIT", "SPECIFIC_VARIANT"};
  return name_in(names, static_cast<std::size_t>(value));
}

std::string_view evaluation_reason_name(EvaluationReason value) {
  static constexpr std::string_view names[] = {"STATIC", "TARGETING_MATCH", "SPLIT", "DISABLED", "UNKNOWN"};
  return name_in(names, static_cast<std::size_t>(value));
}

// For example, index 4 names FLAG_NOT_FOUND, the code evaluate_own_rules reports when a stage is
// missing.
std::string_view evaluation_error_code_name(EvaluationErrorCode value) {
  static constexpr std::string_view names[] = {"PARSE_ERROR", "TARGETING_KEY_MISSING", "INVALID_CONTEXT", "GENERAL",
                                               "FLAG_NOT_FOUND"};
  return name_in(names, static_cast<std::size_t>(value));
}

std::string_view dependency_block_code_name(DependencyBlockCode value) {
  static constexpr std::string_view names[] = {"DEPENDENCY_DISABLED",           "DEPENDENCY_STAGE_DISABLED",
                                               "DEPENDENCY_TARGETING_MISMATCH", "DEPENDENCY_FLAG_NOT_FOUND",
                                               "DEPENDENCY_CHAIN_BLOCKED",      "DEPENDENCY_CYCLE_DETECTED",
                                               "DEPENDENCY_EVALUATION_FAILED"};
  return name_in(names, static_cast<std::size_t>(value));
}

// The loops read stages_ and variants_, the member copies, so stored pointers refer to vectors
// this object owns, not to the arguments.
PreparedRules::PreparedRules(std::vector<FlagStage> stages, std::vector<FlagVariant> variants)
    : stages_(std::move(stages)), variants_(std::move(variants)) {
  prepared_stages_.reserve(stages_.size());
  for (const auto& stage : stages_) {
    PreparedStage prepared_stage;
    prepared_stage.stage = &stage;
    prepared_stage.criterias.reserve(stage.criterias.size());
    for (const auto& criteria : stage.criterias) {
      PreparedCriteria prepared;
      prepared.variant_selection_mode = criteria.variant_selection_mode;
      prepared.rule_groups.reserve(criteria.rule_groups.size());
      for (const auto& group : criteria.rule_groups) {
        PreparedGroup prepared_group;
        prepared_group.logic_operator = group.logic_operator;
        prepared_group.conditions.reserve(group.conditions.size());
        for (const auto& condition : group.conditions)
          prepared_group.conditions.push_back(prepare_condition(condition));
        prepared.rule_groups.push_back(std::move(prepared_group));
      }
      // An absent selected control gives a choice with no control and no value.
      prepared.selected_variant =
          choose_variant(variants_, criteria.selected_variant_control ? &*criteria.selected_variant_control : nullptr);

      // Allocations are ordered by variant control, so split outcomes do not depend on stored
      // order. The stable sort keeps equal controls in input order. For (b, 30) and (a, 70),
      // split_weights is [70, 30] and split_variants is [a, b], index for index.
      std::vector<const SplitAllocation*> ordered;
      ordered.reserve(criteria.variant_allocations.size());
      for (const auto& allocation : criteria.variant_allocations) ordered.push_back(&allocation);
      std::stable_sort(ordered.begin(), ordered.end(), [](const SplitAllocation* left, const SplitAllocation* right) {
        return left->variant_control < right->variant_control;
      });
      for (const SplitAllocation* allocation : ordered) {
        prepared.split_weights.push_back(allocation->weight);
        prepared.split_variants.push_back(choose_variant(variants_, &allocation->variant_control));
      }
      // A stage needs a bucket as soon as any of its criteria does.
      prepared_stage.needs_bucket = prepared_stage.needs_bucket || prepared.needs_bucket();
      prepared_stage.criterias.push_back(std::move(prepared));
    }
    prepared_stages_.push_back(std::move(prepared_stage));
  }
}

// A linear scan where the first stage with the environment id wins. No match gives null.
const PreparedStage* PreparedRules::find_stage(std::string_view environment_id) const {
  for (const auto& prepared : prepared_stages_) {
    if (prepared.stage->environment_id == environment_id) return &prepared;
  }
  return nullptr;
}

FlagDefinition::FlagDefinition() = default;
FlagDefinition::FlagDefinition(const FlagDefinition&) = default;
FlagDefinition::FlagDefinition(FlagDefinition&&) noexcept = default;
FlagDefinition& FlagDefinition::operator=(const FlagDefinition&) = default;
FlagDefinition& FlagDefinition::operator=(FlagDefinition&&) noexcept = default;

FlagDefinition::~FlagDefinition() {
  // Each definition owns its dependencies; letting the last owner of a long chain release it
  // link by link would recurse once per link. Detach the links of definitions we are the last
  // owner of and release them from a flat list instead.
  std::vector<FlagDefinitionHandle> pending = std::move(dependencies);
  while (!pending.empty()) {
    FlagDefinitionHandle next = std::move(pending.back());
    pending.pop_back();
    // use_count() of one means this handle is the last owner, so the links can be moved out before
    // the definition is freed. For a chain a to b to c, destroying a frees b with an empty list
    // and then c, without nesting. Definitions with other owners only drop a count.
    if (next != nullptr && next.use_count() == 1 && !next->dependencies.empty()) {
      auto& links = const_cast<FlagDefinition&>(*next).dependencies;
      for (auto& link : links) pending.push_back(std::move(link));
      links.clear();
    }
  }
}

// Without rules, a shared static empty vector is returned, so callers always get a reference.
const std::vector<FlagStage>& FlagDefinition::stages() const {
  static const std::vector<FlagStage> none;
  return rules != nullptr ? rules->stages() : none;
}

const std::vector<FlagVariant>& FlagDefinition::variants() const {
  static const std::vector<FlagVariant> none;
  return rules != nullptr ? rules->variants() : none;
}

FlagDefinitionHandle prepare_flag_definition(FlagDefinitionData data) {
  auto definition = std::make_shared<FlagDefinition>();
  definition->id = std::move(data.id);
  definition->key = std::move(data.key);
  definition->feature_type = std::move(data.feature_type);
  definition->active = data.active;
  definition->enabled = data.enabled;
  definition->dependencies = std::move(data.dependencies);
  // Rules are created even when there are no stages, so definitions made here never have null
  // rules.
  definition->rules = std::make_shared<const PreparedRules>(std::move(data.stages), std::move(data.variants));
  return definition;
}

}  // namespace quennet::evaluator
