// The engine's model of a flag: plain targeting data, the immutable shared `FlagDefinition`
// built from it, and the enumerations with the names used wherever they are written out.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quennet::evaluator {

enum class ConditionOperator : std::uint8_t {
  EQUALS = 0,
  NOT_EQUALS = 1,
  GREATER_THAN = 2,
  LESS_THAN = 3,
  GREATER_THAN_OR_EQUAL = 4,
  LESS_THAN_OR_EQUAL = 5,
  CONTAINS = 6,
  STARTS_WITH = 7,
  ENDS_WITH = 8,
  REGEX = 9,
  IN = 10,
  NOT_IN = 11,
  SEMVER_GREATER_THAN = 12,
  SEMVER_LESS_THAN = 13,
};

enum class LogicOperator : std::uint8_t { AND = 0, OR = 1 };

enum class VariantSelectionMode : std::uint8_t { WEIGHTED_SPLIT = 0, SPECIFIC_VARIANT = 1 };

enum class EvaluationReason : std::uint8_t {
  STATIC = 0,
  TARGETING_MATCH = 1,
  SPLIT = 2,
  DISABLED = 3,
  UNKNOWN = 4,
};

enum class EvaluationErrorCode : std::uint8_t {
  PARSE_ERROR = 0,
  TARGETING_KEY_MISSING = 1,
  INVALID_CONTEXT = 2,
  GENERAL = 3,
  FLAG_NOT_FOUND = 4,
};

enum class DependencyBlockCode : std::uint8_t {
  DEPENDENCY_DISABLED = 0,
  DEPENDENCY_STAGE_DISABLED = 1,
  DEPENDENCY_TARGETING_MISMATCH = 2,
  DEPENDENCY_FLAG_NOT_FOUND = 3,
  DEPENDENCY_CHAIN_BLOCKED = 4,
  DEPENDENCY_CYCLE_DETECTED = 5,
  DEPENDENCY_EVALUATION_FAILED = 6,
};

// Upper-case names ("EQUALS", "TARGETING_MATCH", ...). A value outside the enumeration
// (only possible through a cast) gives an empty view.
std::string_view condition_operator_name(ConditionOperator value);
std::string_view logic_operator_name(LogicOperator value);
std::string_view variant_selection_mode_name(VariantSelectionMode value);
std::string_view evaluation_reason_name(EvaluationReason value);
std::string_view evaluation_error_code_name(EvaluationErrorCode value);
std::string_view dependency_block_code_name(DependencyBlockCode value);

// ---- Plain targeting data: filled field by field by the converter from protocol messages. ----

struct FlagVariant {
  std::string control;       // the variant's name
  boost::json::value value;  // what an evaluation that selects this variant returns
};

struct SplitAllocation {
  std::string variant_control;  // a variant's `control`
  std::int32_t weight = 0;      // percent of the population
};

class TextList;

// A condition's expected value, or array of expected values. An array of strings, numbers and
// booleans only is held as the texts that conditions compare (evaluator/text_list.hpp), which
// the prepared condition shares: allow-lists of thousands of ids are kept once, compactly, and
// not also as parsed JSON. Any other value is kept as it is.
class ConditionValue {
 public:
  ConditionValue() = default;
  ConditionValue(boost::json::value value);  // NOLINT: stands for the value it is made of

  // The texts of an array held as a list; null for a value kept as it is.
  const std::shared_ptr<const TextList>& list() const noexcept { return list_; }
  // The value kept as it is; null when held as a list.
  const boost::json::value& kept() const noexcept { return kept_; }

  // Appends what write_json_value appends for the value it was made of.
  void write_json(std::string& out) const;
  // A value equal to the one it was made of.
  boost::json::value to_json() const;

 private:
  boost::json::value kept_;
  std::shared_ptr<const TextList> list_;
};

struct TargetingCondition {
  std::string context_key;  // name of the context attribute
  ConditionOperator operator_ = ConditionOperator::IN;
  ConditionValue value;
};

struct ConditionGroup {
  LogicOperator logic_operator = LogicOperator::AND;
  std::vector<TargetingCondition> conditions;
};

struct StageCriteria {
  std::int32_t priority = 0;  // carried for readers; list order decides, not this
  std::vector<ConditionGroup> rule_groups;
  std::vector<SplitAllocation> variant_allocations;
  VariantSelectionMode variant_selection_mode = VariantSelectionMode::WEIGHTED_SPLIT;
  std::optional<std::string> selected_variant_control;
};

struct FlagStage {
  std::string environment_id;
  bool enabled = false;
  std::vector<StageCriteria> criterias;
};

class FlagDefinition;
using FlagDefinitionHandle = std::shared_ptr<const FlagDefinition>;

// Everything a flag is made of, as plain data. `prepare_flag_definition` turns it into the
// immutable `FlagDefinition` that the engine evaluates.
struct FlagDefinitionData {
  std::string id;
  std::string key;
  std::string feature_type;
  bool active = false;
  bool enabled = false;
  // Usually left empty here: dependencies are attached per evaluation (see FlagDefinition).
  std::vector<FlagDefinitionHandle> dependencies;
  std::vector<FlagStage> stages;
  std::vector<FlagVariant> variants;
};

// Stages and variants together with what evaluation needs ready-made: expected texts, parsed
// numbers and versions, compiled patterns, allocations in name order. Defined in
// evaluator/prepared_rules.hpp; shared, never changed once built.
class PreparedRules;

// One flag as the engine sees it. Share it as `FlagDefinitionHandle` and never change it once
// it is shared: evaluations on other threads read it without locks.
//
// Copying a definition is cheap: the prepared stages and variants are shared, not copied. That
// is how dependencies are attached for one evaluation without touching the stored definition:
//   auto resolved = std::make_shared<FlagDefinition>(*stored);
//   resolved->dependencies = {dependency_a, dependency_b};
// A dependency reached along several paths (a diamond) is one shared handle, evaluated once.
// Create definitions with std::make_shared<FlagDefinition> (not a `const` type argument).
class FlagDefinition {
 public:
  std::string id;            // identity within one evaluation (memo, cycles, `dependencyId`)
  std::string key;           // flag key; split key when evaluated as a dependency
  std::string feature_type;  // not read by the engine; "Simple" marks a boolean flag
  bool active = false;       // not read by the engine
  bool enabled = false;      // a definition that is not enabled evaluates to false, STATIC
  // Complete definitions of the flags this one depends on, in evaluation order. Null entries
  // are skipped.
  std::vector<FlagDefinitionHandle> dependencies;
  // Stages and variants; null means none.
  std::shared_ptr<const PreparedRules> rules;

  FlagDefinition();
  FlagDefinition(const FlagDefinition&);
  FlagDefinition(FlagDefinition&&) noexcept;
  FlagDefinition& operator=(const FlagDefinition&);
  FlagDefinition& operator=(FlagDefinition&&) noexcept;
  // Releases long dependency chains without recursing once per link.
  ~FlagDefinition();

  const std::vector<FlagStage>& stages() const;
  const std::vector<FlagVariant>& variants() const;
};

// Builds the immutable form: compiles patterns (through the process-wide pattern cache),
// parses expected numbers and versions and orders split allocations. Never fails: what
// cannot be prepared makes its condition false at evaluation.
FlagDefinitionHandle prepare_flag_definition(FlagDefinitionData data);

}  // namespace quennet::evaluator
