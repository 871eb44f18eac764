#pragma once

// What the tests read of the evaluation-event queue beyond what the edge itself uses, built on the
// queue's public interface.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "state/evaluation_events.hpp"

namespace quennet::testing {

// Up to max_items (at least 1) queued events, oldest first, taken as the flush loop takes them
// (their weight leaves the byte budget); empty when nothing is queued. Never waits.
inline std::vector<state::EncodedEvaluationEvent> take_queued_events(state::EvaluationEventQueue& queue,
                                                                     std::size_t max_items) {
  std::vector<state::WeighedEvent> taken;
  queue.take(taken, max_items == 0 ? 1 : max_items, queue.max_bytes());
  std::vector<state::EncodedEvaluationEvent> events;
  events.reserve(taken.size());
  for (auto& entry : taken) events.push_back(std::move(entry.item));
  return events;
}

// What the event weighs against the queue's byte budget once queued.
inline std::uint64_t queued_event_bytes(const state::QueuedEvaluationEvent& event) {
  return state::estimated_event_bytes(state::EncodedEvaluationEvent(state::view_of(event)));
}

}  // namespace quennet::testing
