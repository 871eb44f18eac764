#pragma once

// An evaluation in the backend's encoding, as the evaluation-event queue holds it: written once by
// the thread that records the evaluation, straight from the views the endpoints hold, so that
// nobody copies an evaluation's texts and JSON values into messages of their own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/container/small_vector.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "state/wall_time.hpp"

namespace quennet::state {

class EvaluationEventQueue;

// The evaluation context as recorded with an event.
struct RecordedEvaluationContext {
  std::string targeting_key;
  std::string environment_id;
  // The attributes that took part in the evaluation, without the environment_id attribute.
  boost::json::object attributes;
};

// One evaluation with texts and values of its own, for callers that build an event field by field;
// the queue keeps it only in its encoded form.
struct QueuedEvaluationEvent {
  std::string feature_key;
  std::string environment_id;
  RecordedEvaluationContext context;
  std::optional<std::string> user_context;
  std::optional<std::string> variant;
  WallTime evaluated_at{};
  std::optional<boost::json::value> variant_value;
  bool evaluation_result = false;
  bool prior_assignment = false;
  // 0 for a single-flag evaluation, 1 for the OFREP bulk endpoint.
  std::uint8_t origin = 0;
};

// An evaluation as the backend's encoding reads it: views that only need to live for the call.
struct EvaluationEventView {
  std::string_view feature_key;
  std::string_view environment_id;
  std::string_view targeting_key;
  // Without the environment_id attribute; null for none.
  const boost::json::object* attributes = nullptr;
  std::string_view user_context;
  std::string_view variant;
  // Null when no variant was served.
  const boost::json::value* variant_value = nullptr;
  // The variant value's compact text (evaluator::write_json_value) when the caller holds it already,
  // else empty: a stored assignment keeps the text of its value, which then is not written again.
  std::string_view variant_value_text;
  WallTime evaluated_at{};
  bool evaluation_result = false;
  bool prior_assignment = false;
  std::uint8_t origin = 0;
};

EvaluationEventView view_of(const QueuedEvaluationEvent& event) noexcept;

// One evaluation as the queue holds it: the body of the backend's evaluation event (corvel
// FeatureEvaluationEvent) in two parts, the client's credentials to go between them, so that it can
// be written before the credentials are known. The head holds the feature key and the environment;
// the tail the rest: "bucketingKey" first (also when empty), then the attributes as texts (JSON text
// for numbers, null, arrays and objects), source 1 for a single-flag and 2 for a bulk evaluation,
// times before 1970 as 0. An event of usual size lives inside the object, so that queueing it
// allocates nothing once the queue's storage has grown.
class EncodedEvaluationEvent {
 public:
  EncodedEvaluationEvent() = default;
  explicit EncodedEvaluationEvent(const EvaluationEventView& event);

  std::string_view head() const noexcept { return {bytes_.data(), head_size_}; }
  std::string_view tail() const noexcept { return {bytes_.data() + head_size_, bytes_.size() - head_size_}; }
  std::size_t size() const noexcept { return bytes_.size(); }

 private:
  friend class EvaluationEventQueue;
  void assign(std::string_view bytes, std::size_t head_size);

  boost::container::small_vector<char, 200> bytes_;
  std::size_t head_size_ = 0;
};

// What a JSON value weighs: its texts and a fixed share per node. Nesting costs heap, not stack.
std::uint64_t estimated_json_bytes(const boost::json::value& value);

// The client's credentials as they stand between an encoded event's head and tail.
std::string encoded_event_credentials(std::string_view client_id, std::string_view client_secret);

}  // namespace quennet::state
