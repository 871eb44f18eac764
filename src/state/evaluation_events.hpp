#pragma once

// The evaluation-event queue: the evaluation endpoints offer events without waiting, the
// evaluation flush loop is its only consumer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "runtime/bounded_queue.hpp"
#include "state/wall_clock.hpp"

namespace quennet::state {

// The evaluation context as recorded with an event.
struct RecordedEvaluationContext {
  std::string targeting_key;
  std::string environment_id;
  // The attributes that took part in the evaluation, without the environment_id attribute.
  boost::json::object attributes;
};

// One evaluation waiting for the evaluation flush loop, which turns it into a
// corvel::FeatureEvaluationEvent with the edge's credentials.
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

using EvaluationEventQueue = runtime::BoundedQueue<QueuedEvaluationEvent>;

// The sending end kept in the state. Dropping it closes the queue: the receiver then drains what is
// left and sees the end.
class EvaluationEventSender {
 public:
  explicit EvaluationEventSender(std::shared_ptr<EvaluationEventQueue> queue) : queue_(std::move(queue)) {}
  ~EvaluationEventSender();
  EvaluationEventSender(const EvaluationEventSender&) = delete;
  EvaluationEventSender& operator=(const EvaluationEventSender&) = delete;

  // Never waits. On full or closed the event is left with the caller.
  runtime::SendResult try_send(QueuedEvaluationEvent&& event) { return queue_->try_send(std::move(event)); }
  std::size_t capacity() const noexcept { return queue_->capacity(); }
  std::size_t free_slots() const { return queue_->capacity() - queue_->size(); }

 private:
  std::shared_ptr<EvaluationEventQueue> queue_;
};

// The only receiving end. Dropping it closes the queue, so that later offers report closed.
class EvaluationEventReceiver {
 public:
  EvaluationEventReceiver() = default;
  explicit EvaluationEventReceiver(std::shared_ptr<EvaluationEventQueue> queue) : queue_(std::move(queue)) {}
  ~EvaluationEventReceiver();
  EvaluationEventReceiver(EvaluationEventReceiver&&) noexcept = default;
  EvaluationEventReceiver& operator=(EvaluationEventReceiver&& other) noexcept;
  EvaluationEventReceiver(const EvaluationEventReceiver&) = delete;
  EvaluationEventReceiver& operator=(const EvaluationEventReceiver&) = delete;

  // False for a default-constructed receiver.
  explicit operator bool() const noexcept { return queue_ != nullptr; }

  // Waits for at least one event and takes up to max_items (at least 1); empty once the queue is
  // closed and drained.
  boost::asio::awaitable<std::vector<QueuedEvaluationEvent>> receive_batch(std::size_t max_items) {
    return queue_->receive_batch(max_items);
  }
  // As receive_batch, but an empty result also when nothing came before the deadline.
  boost::asio::awaitable<std::vector<QueuedEvaluationEvent>> receive_batch_until(
      std::size_t max_items, std::chrono::steady_clock::time_point deadline) {
    return queue_->receive_batch_until(max_items, deadline);
  }
  std::vector<QueuedEvaluationEvent> try_receive_batch(std::size_t max_items) {
    return queue_->try_receive_batch(max_items);
  }
  bool is_closed() const { return queue_->is_closed(); }
  std::size_t size() const { return queue_->size(); }
  std::size_t capacity() const noexcept { return queue_->capacity(); }

 private:
  std::shared_ptr<EvaluationEventQueue> queue_;
};

}  // namespace quennet::state
