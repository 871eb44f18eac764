/*
 * Shared steps of answering a flag: finding and writing JSON members, the cached reason members,
 * stage lookup, boolean coercion and event queuing. recall_or_evaluate is the core: it reuses the
 * stored sticky assignment for the targeting key if there is one, else evaluates the flag. It then
 * queues one evaluation event and, for a new "on" answer, stores the assignment and queues an
 * assignment row. record_answer and write_recorded_evaluation put the OFREP answer on top of it,
 * answering false with DISABLED before any lookup when the flag or its stage is off.
 */
#include "handlers/detail/evaluation.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <utility>
#include <vector>

#include "evaluator/json_writer.hpp"
#include "logging/logging.hpp"
#include "state/app_state.hpp"
#include "state/evaluation_events.hpp"

namespace quennet::handlers {

using evaluator::FlagDefinition;

boost::json::object::iterator find_member(boost::json::object& object, std::string_view name) {
  constexpr std::size_t looked_at_in_turn = 16;
  // Above 16 members the object's own find is used; at 16 or fewer the keys are compared in turn.
  if (object.size() > looked_at_in_turn) return object.find(name);
  const auto end = object.end();
  for (auto member = object.begin(); member != end; ++member) {
    const std::string_view key(member->key().data(), member->key().size());
    // Names of one length mostly differ in their first byte: compared before the whole names are.
    if (key.size() == name.size() && (name.empty() || key.front() == name.front()) && key == name) return member;
  }
  return end;
}

// Writes the members ordered bytewise by key, so the text does not depend on insertion order:
// {"b":1,"a":2} is written {"a":2,"b":1}.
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
  // count ends equal to object.size(), which the chosen array was sized to hold.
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
  // Built once on first use (static initialisation); entry i is `,"reason":` followed by the
  // quoted name of reason i, and the extra last entry holds the name given to the first value past
  // UNKNOWN.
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
  // Unlike the evaluate endpoint's body, variant and metadata are left out when absent rather than
  // written as null.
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

// Only a feature_type of exactly "Simple" makes a flag boolean.
bool is_boolean_flag(const FlagDefinition& definition) { return definition.feature_type == "Simple"; }

void coerce_boolean_flag(boost::json::value& value, std::optional<std::string>& variant) {
  // Anything but a true boolean becomes false: a string "on" or the number 1 both give false, and
  // the variant is always dropped.
  const bool on = value.is_bool() && value.get_bool();
  value = on;
  variant.reset();
}

bool is_on(const std::optional<std::string>& variant, const boost::json::value& value) {
  // Any variant counts as on, even with a value of false.
  return variant.has_value() || (value.is_bool() && value.get_bool());
}

void queue_evaluation_event(state::AppState& state, const state::QueuedEvaluationEvent& event) {
  queue_evaluation_event(state, state::view_of(event));
}

// try_send does not wait: a full channel drops the event and counts it, and a closed one logs a
// warning for each dropped event.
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
  // A hit reuses the stored reason only; error code and metadata stay empty, and the answer reads
  // value and variant through the kept record unless the coerced boolean is taken.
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
    // A miss evaluates against the request's attributes; error code and metadata come only from
    // this path.
    const evaluator::EvaluationInput input{flag_key, targeting_key, environment_id, &attributes};
    evaluator::EvaluationResult result = evaluator::evaluate_flag(input, definition);
    answer.value = std::move(result.value);
    answer.variant = std::move(result.variant);
    answer.reason = result.reason;
    answer.error_code = result.error_code;
    answer.metadata = std::move(result.details);
    if (boolean_flag) coerce_boolean_flag(answer.value, answer.variant);
  }
  // These accessors read the stored record on a hit and the evaluated members otherwise, so the
  // event and the on test see what the caller is answered.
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
  // A caller's own clock reading is reused so the event and its headers agree; without one the
  // clock is read here.
  event.evaluated_at = evaluated_at ? *evaluated_at : state.settings.time->wall_now();
  event.evaluation_result = on;
  event.prior_assignment = prior_assignment;
  event.origin = static_cast<std::uint8_t>(origin);
  queue_evaluation_event(state, event);

  // A hit is left as it is: its read already counted as a use, and storing it again would only
  // contend for the cache's lock (and could stamp it with a generation advanced meanwhile).
  if (on && !prior_assignment) {
    // Reached only for a fresh evaluation, so answer.value and answer.variant hold the evaluated
    // answer. The value is copied into the default storage, apart from the request's memory, and
    // its text is kept too. Off answers are never stored, so they are evaluated again each time.
    state::AssignmentRecord record{answer.variant, boost::json::value(answer.value, boost::json::storage_ptr()),
                                   answer.reason, evaluator::to_json_text(answer.value)};
    state::put_assignment_if_current(*state.stores.assignment_cache, *state.stores.feature_cache, targeting_key,
                                     definition, environment_id, std::move(record));
    // The row is pushed whether or not put_assignment_if_current took the record.
    state::push_assignment_row(*state.stores.assignment_queue,
                               state::AssignmentRow{std::string(targeting_key), definition.id,
                                                    std::string(environment_id), answer.variant, true});
  }
  return answer;
}

namespace {

// False, DISABLED, no variant, no error code and no metadata.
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
    // Only a disabled flag is tracked; a missing or disabled stage below returns without it.
    state::track_feature_key(state, definition.id);
    return disabled_answer();
  }
  const evaluator::FlagStage* stage = find_stage(definition, environment_id);
  // A missing stage and a disabled one give the same DISABLED answer, where the evaluate endpoint
  // answers ENVIRONMENT_NOT_FOUND for a missing one.
  if (stage == nullptr || !stage->enabled) return disabled_answer();
  // OFREP asks for coerced stored answers: a stored boolean flag answer comes back as a bare
  // boolean without its variant.
  return recall_or_evaluate(flag_key, environment_id, targeting_key, attributes, state, definition, origin,
                            StoredSimpleAnswer::coerced, evaluated_at);
}

}  // namespace

// Appends one answer object to `out`; separators between several answers are left to the caller.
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
