#pragma once

// The evaluation-event queue: the evaluation endpoints offer events without waiting, the
// evaluation flush loop is its only consumer. Events are queued already in the backend's encoding
// (all but the client's credentials), written by the thread that records them, so that neither
// side copies an evaluation's texts and JSON values into messages of their own.
//
// Each producer thread queues into a shard of its own, under that shard's short lock, so HTTP
// workers never share a lock when they record an evaluation. Each event is stamped with the
// monotonic clock as it is stored, and the consumer merges the shards by the stamps: events leave
// in the order they were queued, across threads too (an event queued after another, on whatever
// thread, never leaves before it; events with equal stamps leave in either order). The bounds are
// totals over all shards: at most `capacity` events and at most `max_bytes` estimated bytes; an
// event that would pass either is refused as full. The consumer is not woken per event: it drains
// the shards on its own schedule and may ask to be woken once when the queue reaches a given fill.

// The events themselves, their encoding and what they weigh are in evaluation_event_encoding.hpp.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/bounded_queue.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/pending_signal.hpp"
#include "state/evaluation_event_encoding.hpp"

namespace quennet::state {

// The byte budget of each queue and store that holds request-sized texts, when none is configured.
inline constexpr std::uint64_t default_queue_max_bytes = 64ULL * 1024 * 1024;
// What an event weighs against the byte budget: the queue's share of it and its encoded bytes. The
// same event always weighs the same.
std::uint64_t estimated_event_bytes(const EncodedEvaluationEvent& event);
// An event with its weight, as the queue and the flush loop's buffer hold it.
struct WeighedEvent {
  EncodedEvaluationEvent event;
  std::uint64_t bytes = 0;
  // When it was queued (steady clock, nanoseconds): its place in the queue's order.
  std::uint64_t stamp = 0;
};

class EvaluationEventQueue {
 public:
  // A capacity of 0 counts as 1; so does a byte budget of 0.
  EvaluationEventQueue(std::size_t capacity, std::uint64_t max_bytes = default_queue_max_bytes);
  EvaluationEventQueue(const EvaluationEventQueue&) = delete;
  EvaluationEventQueue& operator=(const EvaluationEventQueue&) = delete;

  // Any thread, never waits. On full or closed the event is left with the caller.
  runtime::SendResult try_send(EncodedEvaluationEvent&& event);
  runtime::SendResult try_send(const EvaluationEventView& event);
  runtime::SendResult try_send(const QueuedEvaluationEvent& event) { return try_send(view_of(event)); }

  // Consumer side. Moves queued events to the end of `out` in the order they were queued, while
  // `out` stays within max_items and the taken weight within max_bytes; returns the weight taken.
  // `left_for_bytes` (optional) tells whether an event was left because it did not fit max_bytes
  // (taking stops there, so that no later event goes before it). Taken events leave the byte budget.
  std::uint64_t take(std::vector<WeighedEvent>& out, std::size_t max_items, std::uint64_t max_bytes,
                     bool* left_for_bytes = nullptr);
  // As take, for a consumer that keeps the events for a while (until delivered): their weight stays
  // in the byte budget, as in flight at the consumer, until release() gives it back. So the budget
  // bounds what the queue and its consumer hold together, not each of them. The events stay counted
  // as in flight (in_flight_events) until released too.
  std::uint64_t take_in_flight(std::vector<WeighedEvent>& out, std::size_t max_items);
  // Gives back weight and events taken with take_in_flight (at most what is in flight): the consumer
  // has delivered them or said that they are lost.
  void release(std::uint64_t bytes, std::size_t events) noexcept;

  // Asks for one notification of notifier() when the queue holds `threshold` events (at least 1) or is
  // closed. True when that is already so (no notification will come for it then).
  bool ask_wake_at(std::size_t threshold);
  // Withdraws the request.
  void cancel_wake() noexcept { wake_armed_.store(false, std::memory_order_relaxed); }
  runtime::PendingSignal& notifier() noexcept { return notifier_; }

  // Refuses further events, notifies the consumer and sets closed_signal(); queued events stay takeable,
  // and so do events accepted before it whose producer has not stored them yet (each notifies once it
  // has). Idempotent.
  void close();
  // Set by close(), for the consumer's waits that must end at the stop.
  runtime::OneShot<bool>& closed_signal() noexcept { return closed_signal_; }
  // At shutdown, whoever says what was lost claims it first, so that it is said once: the consumer
  // when it ends, or the process in its place when the consumer did not end in time. True once.
  bool claim_final_report() noexcept { return !final_report_claimed_.exchange(true, std::memory_order_acq_rel); }
  bool is_closed() const noexcept { return (count_.load(std::memory_order_acquire) & closed_bit) != 0; }

  // Events counted in the queue (an event being queued counts from just before it is stored). Once
  // the queue is closed this only falls: when it reaches 0, every accepted event has been taken.
  std::size_t size() const noexcept { return count_.load(std::memory_order_acquire) & ~closed_bit; }
  // The weight of the events in the queue, and of those taken with take_in_flight and not released.
  std::uint64_t bytes() const noexcept { return bytes_.load(std::memory_order_acquire) - in_flight_bytes(); }
  std::uint64_t in_flight_bytes() const noexcept { return in_flight_bytes_.load(std::memory_order_acquire); }
  // Events taken with take_in_flight and not released: what the consumer has in flight.
  std::size_t in_flight_events() const noexcept { return in_flight_events_.load(std::memory_order_acquire); }
  std::size_t capacity() const noexcept { return capacity_; }
  std::uint64_t max_bytes() const noexcept { return max_bytes_; }

 private:
  static constexpr std::size_t shard_count = 32;
  // Set in count_ by close(): closing and counting an event are one decision, so an event is either
  // counted before the close (and will be taken) or refused as closed, never accepted and lost.
  static constexpr std::size_t closed_bit = std::size_t{1} << (sizeof(std::size_t) * 8 - 1);
  struct alignas(64) Shard {
    std::mutex mutex;
    // In stamp order: stamped under the lock, from a clock that never goes back.
    std::vector<WeighedEvent> items;
  };
  // Consumer only: the events moved out of one shard and not taken yet, from `head` on.
  struct Staged {
    std::vector<WeighedEvent> items;
    std::size_t head = 0;
  };

  Shard& own_shard() noexcept;
  // Counts an event of `weight` in; otherwise why not. `count` is the count before it.
  std::optional<runtime::SendResult> admit(std::uint64_t weight, std::size_t& count);
  // Undoes admit() for an event that could not be stored: its weight, then its count.
  void withdraw(std::uint64_t weight);
  // Undoes the count of an event that will not be stored.
  void uncount();
  // After the event counted in at `count` is stored: the notification, when due.
  runtime::SendResult after_store(std::size_t count);
  std::uint64_t take_from_shards(std::vector<WeighedEvent>& out, std::size_t max_items, std::uint64_t max_bytes,
                                 bool* left_for_bytes, bool hold);
  // Moves what every shard holds behind what was staged from it before.
  void stage_shards();
  enum class MergeEnd { done, later_than_cutoff };
  // Moves staged events to `out` by their stamps, up to the limits and never one stamped after
  // `cutoff` (it may have been queued after a shard was looked at, behind an event still there).
  MergeEnd merge_staged(std::vector<WeighedEvent>& out, std::size_t max_items, std::uint64_t max_bytes,
                        std::uint64_t cutoff, std::size_t& taken, std::uint64_t& taken_bytes, bool* left_for_bytes);

  const std::size_t capacity_;
  const std::uint64_t max_bytes_;
  // The number of events counted, with closed_bit once closed.
  alignas(64) std::atomic<std::size_t> count_{0};
  // The weight against the budget: queued events and those the consumer holds.
  std::atomic<std::uint64_t> bytes_{0};
  // Consumer only (read by anyone): the weight and the events taken with take_in_flight and not
  // released.
  std::atomic<std::uint64_t> in_flight_bytes_{0};
  std::atomic<std::size_t> in_flight_events_{0};
  std::atomic<bool> final_report_claimed_{false};
  runtime::OneShot<bool> closed_signal_;
  // Written by the consumer only; read by producers.
  alignas(64) std::atomic<std::size_t> wake_at_{SIZE_MAX};
  std::atomic<bool> wake_armed_{false};
  runtime::PendingSignal notifier_;
  std::array<Shard, shard_count> shards_;
  std::array<Staged, shard_count> staged_;
  // Consumer only: storage handed to a shard in exchange for what it held.
  std::vector<WeighedEvent> spare_;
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
