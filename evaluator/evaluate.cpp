/*
 * Evaluates one flag for one context. A definition without dependencies goes straight to its own
 * stage and criteria. Otherwise the dependency graph is walked depth-first with an explicit
 * EvaluationStack of Frames, and each dependency's result is kept in a Memo by id. The walk stops
 * at the first dependency whose value is not JSON true. Blocked and cyclic cases become ordinary
 * results from build_dependency_details: value false, reason DISABLED, and a "dependencyBlock"
 * detail whose code block_code derives from the dependency's own result.
 */
#include "evaluator/evaluate.hpp"

#include "evaluator/prepared_rules.hpp"
#include "evaluator/rules.hpp"

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include <unordered_map>
#include <unordered_set>

namespace quennet::evaluator {
namespace {

// Variant and details stay empty here. The error code stays absent unless one is given.
EvaluationResult make_result(std::string_view flag_key, boost::json::value value, EvaluationReason reason,
                             std::optional<EvaluationErrorCode> error_code = std::nullopt) {
  EvaluationResult result;
  result.flag_key = std::string(flag_key);
  result.value = std::move(value);
  result.reason = reason;
  result.error_code = error_code;
  return result;
}

// Only a boolean true lets a dependent pass. A dependency that yields a variant value such as "on"
// or 1 counts as blocking.
bool is_json_true(const boost::json::value& value) { return value.is_bool() && value.get_bool(); }

// The stage of the context's environment and its criteria, for a definition that is enabled
// and whose dependencies (if any) let it through.
EvaluationResult evaluate_own_rules(const EvaluationInput& input, std::string_view split_key,
                                    const FlagDefinition& definition) {
  // A definition without prepared rules reads as having no stage for any environment.
  const PreparedStage* stage =
      definition.rules != nullptr ? definition.rules->find_stage(input.environment_id) : nullptr;
  // No stage for the environment is reported like a missing flag, which block_code turns into
  // DEPENDENCY_FLAG_NOT_FOUND for a dependent.
  if (stage == nullptr) {
    return make_result(input.flag_key, false, EvaluationReason::UNKNOWN, EvaluationErrorCode::FLAG_NOT_FOUND);
  }
  // A disabled stage short-circuits before any criteria run. For a dependent, block_code maps its
  // DISABLED reason to DEPENDENCY_STAGE_DISABLED.
  if (!stage->stage->enabled) return make_result(input.flag_key, false, EvaluationReason::DISABLED);
  const RulesOutcome outcome = evaluate_rules(input, split_key, *stage);
  if (!outcome.matched) return make_result(input.flag_key, false, outcome.reason);
  // A match with no variant value yields plain true. Otherwise the variant's value is returned as
  // is, so whether dependents pass depends on is_json_true.
  EvaluationResult result =
      make_result(input.flag_key, outcome.variant_value != nullptr ? *outcome.variant_value : boost::json::value(true),
                  outcome.reason);
  if (outcome.variant) result.variant = std::string(*outcome.variant);
  return result;
}

// A disabled definition answers STATIC before its stage is looked up. The flag's own key is the
// split key.
EvaluationResult evaluate_alone(const EvaluationInput& input, const FlagDefinition& definition) {
  if (!definition.enabled) return make_result(input.flag_key, false, EvaluationReason::STATIC);
  return evaluate_own_rules(input, input.flag_key, definition);
}

// Details are checked first because every blocked result also has reason DISABLED. Without this
// test, a dependency blocked in turn would read as DEPENDENCY_STAGE_DISABLED instead of
// DEPENDENCY_CHAIN_BLOCKED.
DependencyBlockCode block_code(const EvaluationResult& dependency_result) {
  if (dependency_result.details && dependency_result.details->contains("dependencyBlock")) {
    return DependencyBlockCode::DEPENDENCY_CHAIN_BLOCKED;
  }
  switch (dependency_result.reason) {
    case EvaluationReason::STATIC: return DependencyBlockCode::DEPENDENCY_DISABLED;
    case EvaluationReason::DISABLED: return DependencyBlockCode::DEPENDENCY_STAGE_DISABLED;
    case EvaluationReason::UNKNOWN:
      return dependency_result.error_code == EvaluationErrorCode::FLAG_NOT_FOUND
                 ? DependencyBlockCode::DEPENDENCY_FLAG_NOT_FOUND
                 : DependencyBlockCode::DEPENDENCY_TARGETING_MISMATCH;
    // These reasons arrive here only with a value that is not true, for example a non-boolean
    // variant value, and so fall through to DEPENDENCY_EVALUATION_FAILED.
    case EvaluationReason::TARGETING_MATCH:
    case EvaluationReason::SPLIT: break;
  }
  return DependencyBlockCode::DEPENDENCY_EVALUATION_FAILED;
}

// The result carries the evaluated flag's key, not the dependency's. The message reads, for
// example, "Dependency 'beta' blocked evaluation: reason=DISABLED".
EvaluationResult blocked_by(std::string_view flag_key, const FlagDefinition& dependency,
                            const EvaluationResult& dependency_result) {
  std::string message = "Dependency '";
  message.append(dependency.key).append("' blocked evaluation: reason=");
  message.append(evaluation_reason_name(dependency_result.reason));
  if (dependency_result.error_code) {
    message.append(", error=").append(evaluation_error_code_name(*dependency_result.error_code));
  }
  return build_dependency_details(flag_key, dependency, dependency_result.reason, dependency_result.error_code,
                                  block_code(dependency_result), std::move(message), nullptr);
}

// One definition under evaluation. split_key is the input flag key for the root and the
// definition's own key for dependencies. next_dependency indexes the first dependency not yet
// found true.
struct Frame {
  const FlagDefinition* definition;
  std::string_view split_key;
  std::size_t next_dependency;
};

// With frames a, b, c and dependency b, the path is b, c, b and the message is "Dependency cycle
// detected: b -> c -> b". No error code is attached.
EvaluationResult cycle_result(std::string_view flag_key, const std::vector<Frame>& stack,
                              const FlagDefinition& dependency) {
  std::vector<DependencyStackEntry> entries;
  entries.reserve(stack.size());
  for (const auto& frame : stack) entries.push_back({frame.definition->id, frame.definition->key});
  const std::vector<std::string_view> path = collect_cycle_path(entries, dependency);
  std::string message = "Dependency cycle detected: ";
  for (std::size_t index = 0; index < path.size(); ++index) {
    if (index > 0) message += " -> ";
    message.append(path[index]);
  }
  return build_dependency_details(flag_key, dependency, EvaluationReason::DISABLED, std::nullopt,
                                  DependencyBlockCode::DEPENDENCY_CYCLE_DETECTED, std::move(message), &path);
}

// Ids are looked up by scanning while there are few of them, which costs no allocation; past
// this many a hash index takes over so that long chains stay linear.
constexpr std::size_t scan_limit = 16;

// Results per definition `id` within one call.
class Memo {
 public:
  // Room for eight results before the first reallocation, which covers short chains.
  Memo() { entries_.reserve(scan_limit / 2); }

  // Valid until the next store.
  const EvaluationResult* find(std::string_view id) const {
    // position_of answers entries_.size() for an unknown id, and that serves as the not-found
    // mark.
    const std::size_t position = position_of(id);
    return position < entries_.size() ? &entries_[position].second : nullptr;
  }

  // Replaces an earlier result for the same id. The reference is valid until the next store.
  const EvaluationResult& store(std::string_view id, EvaluationResult result) {
    // Overwriting in place keeps the id's position, so an index entry stays correct.
    if (const std::size_t position = position_of(id); position < entries_.size()) {
      entries_[position].second = std::move(result);
      return entries_[position].second;
    }
    entries_.emplace_back(id, std::move(result));
    // Once the index exists, each new entry joins it. The seventeenth entry builds the index over
    // all seventeen, and from then on position_of consults only the index.
    if (!index_.empty()) {
      index_.emplace(id, entries_.size() - 1);
    } else if (entries_.size() > scan_limit) {
      for (std::size_t position = 0; position < entries_.size(); ++position)
        index_.emplace(entries_[position].first, position);
    }
    // emplace_back may reallocate entries_, which is why earlier pointers and references lapse on
    // the next store.
    return entries_.back().second;
  }

 private:
  std::size_t position_of(std::string_view id) const {
    if (!index_.empty()) {
      const auto found = index_.find(id);
      return found != index_.end() ? found->second : entries_.size();
    }
    for (std::size_t position = 0; position < entries_.size(); ++position) {
      if (entries_[position].first == id) return position;
    }
    return entries_.size();
  }

  // Keys are views of definition ids, so those definitions must outlive the memo.
  std::vector<std::pair<std::string_view, EvaluationResult>> entries_;
  // While empty, lookups scan entries_.
  std::unordered_map<std::string_view, std::size_t> index_;
};

// The definitions under evaluation, outermost first, with their ids indexed once the chain is long.
class EvaluationStack {
 public:
  EvaluationStack() { frames_.reserve(scan_limit / 2); }

  // Same switch as Memo: the seventeenth frame fills visiting_ with every id on the stack.
  void push(const FlagDefinition& definition, std::string_view split_key) {
    frames_.push_back(Frame{&definition, split_key, 0});
    if (!visiting_.empty()) {
      visiting_.insert(definition.id);
    } else if (frames_.size() > scan_limit) {
      for (const auto& frame : frames_) visiting_.insert(frame.definition->id);
    }
  }

  void pop() {
    // A dependency already on the stack is never pushed, so stack ids are distinct and erasing one
    // id drops exactly this frame. visiting_ therefore empties only with the stack.
    if (!visiting_.empty()) visiting_.erase(frames_.back().definition->id);
    frames_.pop_back();
  }

  bool visiting(std::string_view id) const {
    if (!visiting_.empty()) return visiting_.contains(id);
    for (const auto& frame : frames_) {
      if (frame.definition->id == id) return true;
    }
    return false;
  }

  bool empty() const { return frames_.empty(); }
  // The reference lapses on the next push, which may reallocate frames_.
  Frame& top() { return frames_.back(); }
  const std::vector<Frame>& frames() const { return frames_; }

 private:
  std::vector<Frame> frames_;
  std::unordered_set<std::string_view> visiting_;  // in use once the stack outgrew the scan
};

// Depth-first over the dependency graph with a stack of our own: a chain of any length costs
// heap, never call stack.
EvaluationResult evaluate_with_dependencies(const EvaluationInput& input, const FlagDefinition& root) {
  EvaluationStack stack;
  Memo memo;
  // Ids seen on this stack are compared before each push, so the root counts as visiting too.
  stack.push(root, input.flag_key);
  std::optional<EvaluationResult> finished;  // result of the top frame, once it has one
  while (true) {
    // A pending result skips straight to popping the top frame.
    if (!finished) {
      Frame& frame = stack.top();
      const FlagDefinition& definition = *frame.definition;
      const auto& dependencies = definition.dependencies;
      // Null handles among the dependencies are passed over as if absent.
      while (frame.next_dependency < dependencies.size() && dependencies[frame.next_dependency] == nullptr) {
        ++frame.next_dependency;
      }
      // Checked before dependencies, so a disabled dependency finishes STATIC, and its dependent
      // reports DEPENDENCY_DISABLED.
      if (!definition.enabled) {
        finished = make_result(input.flag_key, false, EvaluationReason::STATIC);
      } else if (frame.next_dependency < dependencies.size()) {
        const FlagDefinition& dependency = *dependencies[frame.next_dependency];
        // The dependency is an ancestor of this frame. The current frame then finishes blocked,
        // and that block propagates outward through the pops below.
        if (stack.visiting(dependency.id)) {
          finished = cycle_result(input.flag_key, stack.frames(), dependency);
        } else if (const EvaluationResult* known = memo.find(dependency.id)) {
          if (is_json_true(known->value)) {
            ++frame.next_dependency;
            continue;
          }
          finished = blocked_by(input.flag_key, dependency, *known);
        } else {
          // Descends. The pushed frame's dependencies are examined on the next iteration, while
          // this frame keeps its index until the child's result returns.
          stack.push(dependency, dependency.key);
          continue;
        }
      } else {
        // Every dependency passed, so the definition's own stage decides, with the frame's split
        // key.
        finished = evaluate_own_rules(input, frame.split_key, definition);
      }
    }

    const FlagDefinition& leaving = *stack.top().definition;
    stack.pop();
    // The root's result is returned without memoizing.
    if (stack.empty()) return std::move(*finished);
    // Blocked results are memoized too. A later dependent then finds the dependencyBlock detail
    // and reports DEPENDENCY_CHAIN_BLOCKED.
    const EvaluationResult& stored = memo.store(leaving.id, std::move(*finished));
    finished.reset();
    // For a chain a to b to c with c false: b finishes blocked by c, the loop pops b, and a
    // finishes blocked by b with DEPENDENCY_CHAIN_BLOCKED.
    if (is_json_true(stored.value)) {
      ++stack.top().next_dependency;
    } else {
      finished = blocked_by(input.flag_key, leaving, stored);
    }
  }
}

}  // namespace

EvaluationResult evaluate_flag(const EvaluationInput& input, const FlagDefinition& definition) {
  // Without dependencies, the stack and memo are never built.
  if (definition.dependencies.empty()) return evaluate_alone(input, definition);
  return evaluate_with_dependencies(input, definition);
}

// If no entry carries the dependency's id, in_cycle never turns on and the path holds only the
// dependency's key.
std::vector<std::string_view> collect_cycle_path(std::span<const DependencyStackEntry> stack,
                                                 const FlagDefinition& dependency) {
  std::vector<std::string_view> path;
  bool in_cycle = false;
  for (const auto& entry : stack) {
    in_cycle = in_cycle || entry.id == dependency.id;
    if (in_cycle) path.push_back(entry.key);
  }
  path.push_back(dependency.key);
  return path;
}

// Whatever the dependency's reason, the blocked result has value false, reason DISABLED and no
// error code of its own. The dependency's reason and error code appear only inside the detail.
EvaluationResult build_dependency_details(std::string_view flag_key, const FlagDefinition& dependency,
                                          EvaluationReason dependency_reason,
                                          std::optional<EvaluationErrorCode> dependency_error_code,
                                          DependencyBlockCode code, std::string message,
                                          const std::vector<std::string_view>* cycle_path) {
  boost::json::object block;
  block["dependencyId"] = dependency.id;
  block["dependencyKey"] = dependency.key;
  block["code"] = dependency_block_code_name(code);
  block["message"] = std::move(message);
  block["dependencyReason"] = evaluation_reason_name(dependency_reason);
  if (dependency_error_code) block["dependencyErrorCode"] = evaluation_error_code_name(*dependency_error_code);
  // cyclePath appears only for cycles, because only cycle_result passes a path.
  if (cycle_path != nullptr) {
    boost::json::array path;
    path.reserve(cycle_path->size());
    for (std::string_view key : *cycle_path) path.emplace_back(key);
    block["cyclePath"] = std::move(path);
  }
  EvaluationResult result = make_result(flag_key, false, EvaluationReason::DISABLED);
  result.details.emplace();
  (*result.details)["dependencyBlock"] = std::move(block);
  return result;
}

}  // namespace quennet::evaluator
