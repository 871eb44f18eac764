#pragma once

// The evaluation-event queue: the evaluation endpoints offer events without waiting, the
// evaluation flush loop is its only consumer. Events are queued already in the backend's encoding
// (all but the client's credentials), written by the thread that records them straight into its
// shard of the queue, so that neither side copies an evaluation's texts and JSON values into messages
// of their own. The queue is a runtime::ShardedQueue: producers share no lock, events leave in the
// order they were queued (across threads too), and the bounds are at most `capacity` events and at
// most `max_bytes` estimated bytes; an event that would pass either is refused as full.

// The events themselves, their encoding and what they weigh are in evaluation_event_encoding.hpp.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "runtime/send_result.hpp"
#include "runtime/sharded_queue.hpp"
#include "state/evaluation_event_encoding.hpp"

namespace quennet::state {

// The byte budget of each queue and store that holds request-sized texts, when none is configured.
inline constexpr std::uint64_t default_queue_max_bytes = 64ULL * 1024 * 1024;
// An event with its weight and its place in the queue's order (item, bytes, stamp), as the queue
// and the flush loop's buffer hold it.
using WeighedEvent = runtime::ShardedQueue<EncodedEvaluationEvent>::Entry;
// What an event weighs against the byte budget: the queue's share of it and its encoded bytes. The
// same event always weighs the same.
std::uint64_t estimated_event_bytes(const EncodedEvaluationEvent& event);

// The consumer's side (take, take_in_flight, release, ask_wake_at, close...) is the sharded queue's.
class EvaluationEventQueue : public runtime::ShardedQueue<EncodedEvaluationEvent> {
 public:
  // A capacity of 0 counts as 1; so does a byte budget of 0.
  EvaluationEventQueue(std::size_t capacity, std::uint64_t max_bytes = default_queue_max_bytes)
      : ShardedQueue(capacity, max_bytes) {}

  // Any thread, never waits. On full or closed the event is left with the caller.
  runtime::SendResult try_send(const EvaluationEventView& event);
  runtime::SendResult try_send(const QueuedEvaluationEvent& event) { return try_send(view_of(event)); }
};

// The sending end kept in the state. Dropping it closes the queue: the receiver then drains what is
// left and sees the end.
class EvaluationEventSender {
 public:
  explicit EvaluationEventSender(std::shared_ptr<EvaluationEventQueue> queue) : queue_(std::move(queue)) {}
  ~EvaluationEventSender();
  EvaluationEventSender(const EvaluationEventSender&) = delete;
  EvaluationEventSender& operator=(const EvaluationEventSender&) = delete;

  // Never waits; nothing of the view is kept.
  runtime::SendResult try_send(const EvaluationEventView& event) { return queue_->try_send(event); }
  runtime::SendResult try_send(const QueuedEvaluationEvent& event) { return queue_->try_send(event); }
  std::size_t capacity() const noexcept { return queue_->capacity(); }
  std::uint64_t max_bytes() const noexcept { return queue_->max_bytes(); }
  std::size_t free_slots() const {
    const std::size_t size = queue_->size();
    return size < queue_->capacity() ? queue_->capacity() - size : 0;
  }
  // Refuses further events; the flush loop then delivers what is queued and ends.
  void close() { queue_->close(); }
  EvaluationEventQueue& queue() const noexcept { return *queue_; }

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

  EvaluationEventQueue& queue() const noexcept { return *queue_; }
  bool is_closed() const { return queue_->is_closed(); }
  std::size_t size() const { return queue_->size(); }
  std::size_t capacity() const noexcept { return queue_->capacity(); }

 private:
  std::shared_ptr<EvaluationEventQueue> queue_;
};

}  // namespace quennet::state
