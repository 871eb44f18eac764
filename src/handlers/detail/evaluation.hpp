#pragma once

// What the evaluation endpoints share between the feature store and the engine: the engine calls,
// the sticky assignments and the evaluation events.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "evaluator/evaluate.hpp"
#include "evaluator/model.hpp"
#include "state/assignments.hpp"
#include "state/wall_time.hpp"

namespace quennet::state {
struct AppState;
struct QueuedEvaluationEvent;
struct EvaluationEventView;
}  // namespace quennet::state

namespace quennet::handlers {

// Where an evaluation event comes from; the flush loop sends source 1 for `single` and 2 otherwise.
enum class EvaluationOrigin : std::uint8_t {
  single = 0,  // the OFREP single-flag endpoint and /evaluate
  bulk = 1,    // the OFREP bulk endpoint
};

// The member `name` of `object`, as object::find finds it. The members of a small object (a
// request's body and context) are looked at in turn: that costs less than the general look-up.
boost::json::object::iterator find_member(boost::json::object& object, std::string_view name);

// Appends the object compactly with its members in ascending byte order of their names (nested
// values too).
void write_sorted_object(std::string& out, const boost::json::object& object);

// A "Simple" flag's value is true only for the JSON boolean true, and it has no variant.
bool is_boolean_flag(const evaluator::FlagDefinition& definition);
void coerce_boolean_flag(boost::json::value& value, std::optional<std::string>& variant);

// "On": a variant was served, or else the value is the JSON boolean true.
bool is_on(const std::optional<std::string>& variant, const boost::json::value& value);

// Offers the event without waiting: a full queue drops it and counts it, a closed one drops it with
// a WARN line.
void queue_evaluation_event(state::AppState& state, const state::QueuedEvaluationEvent& event);
void queue_evaluation_event(state::AppState& state, const state::EvaluationEventView& event);

// An evaluation's answer. A stored assignment that answers as it is stored is referred to rather
// than copied: its value may be a whole JSON document, read on every request of its user.
struct RecordedAnswer {
  std::shared_ptr<const state::AssignmentRecord> stored;  // when set, the answer's value and variant
  boost::json::value value;                               // otherwise these
  std::optional<std::string> variant;
  evaluator::EvaluationReason reason = evaluator::EvaluationReason::UNKNOWN;
  std::optional<evaluator::EvaluationErrorCode> error_code;
  std::optional<boost::json::object> metadata;

  const boost::json::value& answer_value() const { return stored ? stored->value : value; }
  const std::optional<std::string>& answer_variant() const { return stored ? stored->variant : variant; }
  // The value's text as write_json_value writes it, when the stored record holds it; else empty.
  std::string_view value_text() const { return stored ? std::string_view(stored->value_text) : std::string_view(); }
};

// How a "Simple" flag's stored sticky assignment answers: coerced to a boolean without variant as
// the engine's answer is (OFREP), or as it was stored (/evaluate).
enum class StoredSimpleAnswer : std::uint8_t { coerced, as_stored };

// The answer for an enabled flag with a stage for the environment: the user's stored sticky
// assignment, else the engine's (a "Simple" flag's coerced to a boolean without variant). The
// evaluation event is queued; an "on" answer of the engine is kept as the user's sticky assignment
// and queued for the backend (a stored assignment that answered is left as it is). The event's time
// is `evaluated_at`, or the clock's when not given: an answer of many flags reads the clock once.
RecordedAnswer recall_or_evaluate(std::string_view flag_key, std::string_view environment_id,
                                  std::string_view targeting_key, const boost::json::object& attributes,
                                  state::AppState& state, const evaluator::FlagDefinition& definition,
                                  EvaluationOrigin origin, StoredSimpleAnswer stored_simple,
                                  std::optional<state::WallTime> evaluated_at = std::nullopt);

// Evaluates one flag for OFREP and appends the answer to `out` as
// {"key":..,"value":..,"reason":..,"variant":..,"metadata":..}, absent members left out. A disabled
// flag advances its sticky-assignment generation and answers DISABLED; a flag without an enabled stage
// for the environment answers DISABLED; otherwise the stored sticky assignment (written from the
// store's own record, without copying its value) or the engine answers, as recall_or_evaluate
// records it.
void write_recorded_evaluation(std::string& out, std::string_view flag_key, std::string_view environment_id,
                               std::string_view targeting_key, const boost::json::object& attributes,
                               state::AppState& state, const evaluator::FlagDefinition& definition,
                               EvaluationOrigin origin, std::optional<state::WallTime> evaluated_at = std::nullopt);

// The member `,"reason":"<name>"` of an answer, the name as write_json_string writes it.
std::string_view reason_member(evaluator::EvaluationReason reason);

// The first stage of the definition for the environment, or null.
const evaluator::FlagStage* find_stage(const evaluator::FlagDefinition& definition, std::string_view environment_id);

}  // namespace quennet::handlers
