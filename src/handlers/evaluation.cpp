#include "handlers/detail/evaluation.hpp"

#include <algorithm>
#include <span>
#include <array>
#include <functional>
#include <deque>
#include <unordered_set>
#include <utility>
#include <vector>

#include "evaluator/json_writer.hpp"
#include "logging/logging.hpp"
#include "runtime/thread_memo.hpp"
#include "state/app_state.hpp"
#include "state/evaluation_events.hpp"

namespace quennet::handlers {

namespace {

using evaluator::FlagDefinition;
using evaluator::FlagDefinitionHandle;

std::shared_ptr<const state::DependencyIds> recorded_dependency_ids(const state::MappedFeatureCache& store,
                                                                    std::string_view feature_id) {
  auto ids = store.dependency_ids_by_id.read(
      feature_id, [](const std::shared_ptr<const state::DependencyIds>& stored) { return stored; });
  return ids ? std::move(*ids) : nullptr;
}

// The definition with `children` as its dependencies; the definition itself when that changes
// nothing (stored definitions carry no dependencies).
FlagDefinitionHandle with_dependencies(const FlagDefinitionHandle& definition,
                                       std::vector<FlagDefinitionHandle> children) {
  if (children.empty() && definition->dependencies.empty()) return definition;
  auto copy = std::make_shared<FlagDefinition>(*definition);
  copy->dependencies = std::move(children);
  return copy;
}

FlagDefinitionHandle cut_cycle(const FlagDefinition& definition) {
  auto copy = std::make_shared<FlagDefinition>(definition);
  copy->dependencies.clear();
  copy->enabled = false;
  return copy;
}

}  // namespace

FlagDefinitionHandle placeholder_flag_definition(std::string_view id) {
  auto placeholder = std::make_shared<FlagDefinition>();
  placeholder->id = std::string(id);
  placeholder->key = std::string(id);
  placeholder->feature_type = "Simple";
  placeholder->active = false;
  placeholder->enabled = false;
  return placeholder;
}

FlagDefinitionHandle resolve_feature_dependencies(std::string_view id, const DependencyGraph& graph) {
  static const state::DependencyIds no_dependencies;
  // One frame per definition being resolved, as a recursive walk would hold them.
  struct Frame {
    std::string_view id;
    const FlagDefinitionHandle* definition;
    const state::DependencyIds* dependency_ids;
    std::size_t next = 0;
    std::vector<FlagDefinitionHandle> children;
  };
  std::unordered_map<std::string_view, FlagDefinitionHandle> memo;
  std::unordered_set<std::string_view> in_progress;
  std::vector<Frame> stack;

  auto dependencies_of = [&graph](std::string_view of) -> const state::DependencyIds* {
    auto found = graph.dependency_ids.find(of);
    return found != graph.dependency_ids.end() && found->second ? found->second.get() : &no_dependencies;
  };
  auto enter = [&](std::string_view entered, const FlagDefinitionHandle& definition) -> FlagDefinitionHandle {
    if (auto remembered = memo.find(entered); remembered != memo.end()) return remembered->second;
    if (!in_progress.insert(entered).second) return cut_cycle(*definition);
    stack.push_back(Frame{entered, &definition, dependencies_of(entered), 0, {}});
    return nullptr;
  };

  auto root = graph.definitions.find(id);
  if (root == graph.definitions.end() || !root->second) return placeholder_flag_definition(id);
  if (auto ready = enter(root->first, root->second)) return ready;

  for (;;) {
    Frame& frame = stack.back();
    if (frame.next < frame.dependency_ids->size()) {
      const std::string& dependency = (*frame.dependency_ids)[frame.next++];
      auto held = graph.definitions.find(std::string_view(dependency));
      if (held == graph.definitions.end() || !held->second) {
        frame.children.push_back(placeholder_flag_definition(dependency));
        continue;
      }
      // `frame` may move when a frame is pushed: append through the index afterwards.
      const std::size_t parent = stack.size() - 1;
      if (auto ready = enter(held->first, held->second)) stack[parent].children.push_back(std::move(ready));
      continue;
    }
    in_progress.erase(frame.id);
    FlagDefinitionHandle resolved = with_dependencies(*frame.definition, std::move(frame.children));
    memo[frame.id] = resolved;
    stack.pop_back();
    if (stack.empty()) return resolved;
    stack.back().children.push_back(std::move(resolved));
  }
}

namespace {

// One thread's resolutions of the definitions it was handed, stamped with the store's version.
// HTTP workers each run on a thread of their own, so a request finds its flag's tree without a lock
// or a count shared with other workers, and a tree is resolved once per change of the store rather
// than once per request. A resolution answers for the very definition it was made of, found by its
// address: the slot holds that definition, so that no other one can appear at the address
// meanwhile. The slot is picked by the flag's id, so that definitions of one id fetched again and
// again without being stored replace each other rather than fill the memory.
struct Resolution {
  FlagDefinitionHandle root;
  FlagDefinitionHandle resolved;
};
// Bounded, as the store itself is; released once the store was emptied.
using ResolutionMemory =
    runtime::ThreadMemo<const FlagDefinition*, Resolution, state::MappedFeatureCache::Version, 4096>;

ResolutionMemory& resolution_memory() {
  thread_local ResolutionMemory memory;
  return memory;
}

FlagDefinitionHandle resolve_from_store(const state::MappedFeatureCache& store, const FlagDefinitionHandle& root) {
  auto root_ids = recorded_dependency_ids(store, root->id);
  if (!root_ids || root_ids->empty()) return with_dependencies(root, {});

  DependencyGraph graph;
  const std::string_view root_id = root->id;
  graph.definitions.emplace(root_id, root);
  graph.dependency_ids.emplace(root_id, root_ids);
  // Breadth first, each id once: the ids of the held definitions and their recorded dependencies.
  std::deque<std::string_view> pending{root_id};
  bool first = true;
  while (!pending.empty()) {
    const std::string_view next = pending.front();
    pending.pop_front();
    std::shared_ptr<const state::DependencyIds> ids;
    if (first) {
      ids = root_ids;
      first = false;
    } else {
      ids = recorded_dependency_ids(store, next);
      if (ids) graph.dependency_ids.emplace(next, ids);
    }
    if (!ids) continue;
    for (const std::string& dependency : *ids) {
      if (graph.definitions.contains(std::string_view(dependency))) continue;
      auto held = store.get_model_by_id(dependency);
      if (!held) continue;
      graph.definitions.emplace(std::string_view(dependency), std::move(held));
      pending.push_back(dependency);
    }
  }
  return resolve_feature_dependencies(root_id, graph);
}

}  // namespace

void follow_store_emptying_in_resolutions(std::uint64_t emptied_epoch) {
  resolution_memory().follow_epoch(emptied_epoch);
}

FlagDefinitionHandle load_flag_with_dependencies(const state::AppState& state, FlagDefinitionHandle root) {
  if (!root) return root;
  const state::MappedFeatureCache& store = *state.stores.feature_cache;
  ResolutionMemory& memory = resolution_memory();
  memory.follow_epoch(store.emptied_epoch());
  // Read before the store, so that a change completing meanwhile leaves the memory behind.
  const state::MappedFeatureCache::Version version = store.version();
  auto& slot = memory.slot(std::hash<std::string_view>{}(root->id));
  if (slot.hits(root.get(), version)) {
    // A flag without dependencies is its stored definition: hand back the caller's handle rather
    // than take another count on one that every worker shares.
    if (slot.value().resolved == root) return root;
    return slot.value().resolved;
  }
  FlagDefinitionHandle resolved = resolve_from_store(store, root);
  const FlagDefinition* address = root.get();
  slot.remember(address, version, Resolution{std::move(root), resolved});
  return resolved;
}

boost::json::object::iterator find_member(boost::json::object& object, std::string_view name) {
  constexpr std::size_t looked_at_in_turn = 16;
  if (object.size() > looked_at_in_turn) return object.find(name);
  const auto end = object.end();
  for (auto member = object.begin(); member != end; ++member) {
    const std::string_view key(member->key().data(), member->key().size());
    // Names of one length mostly differ in their first byte: compared before the whole names are.
    if (key.size() == name.size() && (name.empty() || key.front() == name.front()) && key == name) return member;
  }
  return end;
}

void write_sorted_object(std::string& out, const boost::json::object& object) {
  // The members of a usual context are sorted on the stack, a larger object's in memory of its own.
  constexpr std::size_t members_on_stack = 16;
  const boost::json::key_value_pair* on_stack[members_on_stack];
  std::vector<const boost::json::key_value_pair*> on_heap;
  const boost::json::key_value_pair** members = on_stack;
  if (object.size() > members_on_stack) {
    on_heap.resize(object.size());
    members = on_heap.data();
  }
  std::size_t count = 0;
  for (const auto& member : object) members[count++] = &member;
  std::sort(members, members + count, [](const auto* left, const auto* right) { return left->key() < right->key(); });
  out += '{';
  bool first = true;
  for (const auto* member : std::span(members, count)) {
    if (!first) out += ',';
    first = false;
    evaluator::write_json_string(out, member->key());
    out += ':';
    evaluator::write_json_value(out, member->value());
  }
  out += '}';
}

// Written once per process for every reason: the same few texts go out with every answer.
std::string_view reason_member(evaluator::EvaluationReason reason) {
  constexpr std::size_t reasons = static_cast<std::size_t>(evaluator::EvaluationReason::UNKNOWN) + 1;
  static const std::array<std::string, reasons + 1> members = [] {
    std::array<std::string, reasons + 1> written;
    for (std::size_t index = 0; index < written.size(); ++index) {
      written[index] = ",\"reason\":";
      evaluator::write_json_string(written[index],
                                   evaluator::evaluation_reason_name(static_cast<evaluator::EvaluationReason>(index)));
    }
    return written;
  }();
  // A value outside the enumeration reads as the name function reads it (the last entry).
  return members[std::min(static_cast<std::size_t>(reason), reasons)];
}

namespace {

// `value_text`, when not empty, is the value's text as write_json_value writes it.
void write_ofrep_answer(std::string& out, std::string_view key, const boost::json::value& value,
                        std::string_view value_text, evaluator::EvaluationReason reason,
                        const std::optional<std::string>& variant, const boost::json::object* metadata) {
  out += "{\"key\":";
  evaluator::write_json_string(out, key);
  out += ",\"value\":";
  if (value_text.empty()) {
    evaluator::write_json_value(out, value);
  } else {
    out += value_text;
  }
  out += reason_member(reason);
  if (variant) {
    out += ",\"variant\":";
    evaluator::write_json_string(out, *variant);
  }
  if (metadata) {
    out += ",\"metadata\":";
    write_sorted_object(out, *metadata);
  }
  out += '}';
}

}  // namespace

const evaluator::FlagStage* find_stage(const FlagDefinition& definition, std::string_view environment_id) {
  for (const auto& stage : definition.stages()) {
    if (stage.environment_id == environment_id) return &stage;
  }
  return nullptr;
}

bool is_boolean_flag(const FlagDefinition& definition) { return definition.feature_type == "Simple"; }

void coerce_boolean_flag(boost::json::value& value, std::optional<std::string>& variant) {
  const bool on = value.is_bool() && value.get_bool();
  value = on;
  variant.reset();
}

bool is_on(const std::optional<std::string>& variant, const boost::json::value& value) {
  return variant.has_value() || (value.is_bool() && value.get_bool());
}

void queue_evaluation_event(state::AppState& state, const state::QueuedEvaluationEvent& event) {
  queue_evaluation_event(state, state::view_of(event));
}

void queue_evaluation_event(state::AppState& state, const state::EvaluationEventView& event) {
  switch (state.backend.evaluation_events->try_send(event)) {
    case runtime::SendResult::accepted: break;
    case runtime::SendResult::full: state.counters.evaluation_events_dropped.add(1); break;
    case runtime::SendResult::closed: {
      static const auto log = logging::get("quennet::handlers");
      log->warn("Evaluation event channel closed; dropping event");
      break;
    }
  }
}

RecordedAnswer recall_or_evaluate(std::string_view flag_key, std::string_view environment_id,
                                  std::string_view targeting_key, const boost::json::object& attributes,
                                  state::AppState& state, const FlagDefinition& definition, EvaluationOrigin origin,
                                  StoredSimpleAnswer stored_simple, std::optional<state::WallTime> evaluated_at) {
  RecordedAnswer answer;
  const bool boolean_flag = is_boolean_flag(definition);
  bool prior_assignment = false;
  if (auto stored =
          state::get_assignment(*state.stores.assignment_cache, targeting_key, definition.id, environment_id)) {
    answer.reason = stored->reason;
    prior_assignment = true;
    if (boolean_flag && stored_simple == StoredSimpleAnswer::coerced) {
      // The coerced answer is a boolean without variant: nothing of the record needs copying.
      answer.value = stored->value.is_bool() && stored->value.get_bool();
    } else {
      answer.stored = std::move(stored);
    }
  } else {
    const evaluator::EvaluationInput input{flag_key, targeting_key, environment_id, &attributes};
    evaluator::EvaluationResult result = evaluator::evaluate_flag(input, definition);
    answer.value = std::move(result.value);
    answer.variant = std::move(result.variant);
    answer.reason = result.reason;
    answer.error_code = result.error_code;
    answer.metadata = std::move(result.details);
    if (boolean_flag) coerce_boolean_flag(answer.value, answer.variant);
  }
  const boost::json::value& value = answer.answer_value();
  const std::optional<std::string>& variant = answer.answer_variant();
  const bool on = is_on(variant, value);

  // The event is encoded from the request's own texts and values: nothing is copied for it.
  state::EvaluationEventView event;
  event.feature_key = definition.key;
  event.environment_id = environment_id;
  event.targeting_key = targeting_key;
  event.attributes = &attributes;
  event.user_context = targeting_key;
  if (variant) {
    event.variant = *variant;
    event.variant_value = &value;
    event.variant_value_text = answer.value_text();
  }
  event.evaluated_at = evaluated_at ? *evaluated_at : state.settings.time->wall_now();
  event.evaluation_result = on;
  event.prior_assignment = prior_assignment;
  event.origin = static_cast<std::uint8_t>(origin);
  queue_evaluation_event(state, event);

  // A hit is left as it is: its read already counted as a use, and storing it again would only
  // contend for the cache's lock (and could stamp it with a generation advanced meanwhile).
  if (on && !prior_assignment) {
    state::AssignmentRecord record{answer.variant, boost::json::value(answer.value, boost::json::storage_ptr()),
                                   answer.reason, evaluator::to_json_text(answer.value)};
    state::put_assignment_if_current(*state.stores.assignment_cache, *state.stores.feature_cache, targeting_key,
                                     definition, environment_id, std::move(record));
    state::push_assignment_row(*state.stores.assignment_queue,
                               state::AssignmentRow{std::string(targeting_key), definition.id,
                                                    std::string(environment_id), answer.variant, true});
  }
  return answer;
}

namespace {

RecordedAnswer disabled_answer() {
  RecordedAnswer answer;
  answer.value = false;
  answer.reason = evaluator::EvaluationReason::DISABLED;
  return answer;
}

// OFREP's answer: a disabled flag, or one without an enabled stage for the environment, answers
// false with DISABLED.
RecordedAnswer record_answer(std::string_view flag_key, std::string_view environment_id, std::string_view targeting_key,
                             const boost::json::object& attributes, state::AppState& state,
                             const FlagDefinition& definition, EvaluationOrigin origin,
                             std::optional<state::WallTime> evaluated_at) {
  if (!definition.enabled) {
    state::track_feature_key(state, definition.id);
    return disabled_answer();
  }
  const evaluator::FlagStage* stage = find_stage(definition, environment_id);
  if (stage == nullptr || !stage->enabled) return disabled_answer();
  return recall_or_evaluate(flag_key, environment_id, targeting_key, attributes, state, definition, origin,
                            StoredSimpleAnswer::coerced, evaluated_at);
}

}  // namespace

void write_recorded_evaluation(std::string& out, std::string_view flag_key, std::string_view environment_id,
                               std::string_view targeting_key, const boost::json::object& attributes,
                               state::AppState& state, const FlagDefinition& definition, EvaluationOrigin origin,
                               std::optional<state::WallTime> evaluated_at) {
  const RecordedAnswer recorded =
      record_answer(flag_key, environment_id, targeting_key, attributes, state, definition, origin, evaluated_at);
  write_ofrep_answer(out, flag_key, recorded.answer_value(), recorded.value_text(), recorded.reason,
                     recorded.answer_variant(), recorded.metadata ? &*recorded.metadata : nullptr);
}

}  // namespace quennet::handlers
