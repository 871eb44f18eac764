// Evaluation of one flag for one context: dependencies first, then the stage of the context's
// environment and its criteria. Never fails: every outcome is an ordinary result.
#pragma once

#include "evaluator/model.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quennet::evaluator {

// The context of one evaluation. Views only: what they refer to must outlive the call.
struct EvaluationInput {
  std::string_view flag_key;                        // copied into every result; split key of the flag itself
  std::string_view targeting_key;                   // split key of the user; may be empty
  std::string_view environment_id;                  // selects the stage
  const boost::json::object* attributes = nullptr;  // looked up by exact name; null: none
};

struct EvaluationResult {
  std::string flag_key;
  boost::json::value value;
  std::optional<std::string> variant;
  EvaluationReason reason = EvaluationReason::UNKNOWN;
  std::optional<EvaluationErrorCode> error_code;
  // Only blocked results have details: exactly one member, "dependencyBlock".
  std::optional<boost::json::object> details;
};

// Evaluates the definition with its attached dependencies. The dependency graph is walked
// without recursion, each distinct `id` is evaluated at most once per call (so shared
// dependencies cost one evaluation), and a dependency that leads back to a definition under
// evaluation is reported as DEPENDENCY_CYCLE_DETECTED. Safe on shared definitions from any
// number of threads.
EvaluationResult evaluate_flag(const EvaluationInput& input, const FlagDefinition& definition);

// One definition under evaluation, outermost first.
struct DependencyStackEntry {
  std::string_view id;
  std::string_view key;
};

// The keys from the first stack entry with the dependency's `id` to the innermost entry, then
// the dependency's own key: the repeated key stands at both ends (a, b, a).
std::vector<std::string_view> collect_cycle_path(std::span<const DependencyStackEntry> stack,
                                                 const FlagDefinition& dependency);

// The result of a flag blocked by one of its dependencies: value false, reason DISABLED, and a
// "dependencyBlock" detail with dependencyId, dependencyKey, code, message, dependencyReason,
// dependencyErrorCode (when given) and cyclePath (when given).
EvaluationResult build_dependency_details(std::string_view flag_key, const FlagDefinition& dependency,
                                          EvaluationReason dependency_reason,
                                          std::optional<EvaluationErrorCode> dependency_error_code,
                                          DependencyBlockCode code, std::string message,
                                          const std::vector<std::string_view>* cycle_path);

}  // namespace quennet::evaluator
