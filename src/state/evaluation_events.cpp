#include "state/evaluation_events.hpp"

#include "state/detail/event_encoding_scratch.hpp"

namespace quennet::state {

namespace {

std::uint64_t weight_of_encoded(std::size_t size) noexcept { return sizeof(WeighedEvent) + size; }

}  // namespace

std::uint64_t estimated_event_bytes(const EncodedEvaluationEvent& event) { return weight_of_encoded(event.size()); }

runtime::SendResult EvaluationEventQueue::try_send(const EvaluationEventView& event) {
  // Not encoded for a queue that refuses it anyway (closed, or full: while the backend is away
  // every request meets a full queue); the decision itself is taken by the push.
  if (const runtime::PushResult seen = admission_by_count(); seen != runtime::PushResult::accepted) {
    return runtime::send_result_of(seen);
  }
  // Encoded into the thread's scratch buffer and copied once, straight into the shard, rather than built as an
  // event and moved twice: 1127 instructions per queued event instead of 1266 (callgrind, object
  // variant). The buffer's bytes stay valid until this thread encodes again, which it does not before
  // the copy.
  const detail::ScratchEncoding encoded = detail::encode_in_scratch(event);
  return runtime::send_result_of(
      try_push_with(weight_of_encoded(encoded.bytes.size()),
                    [&encoded](EncodedEvaluationEvent& place) { place.assign(encoded.bytes, encoded.head_size); }));
}

EvaluationEventSender::~EvaluationEventSender() {
  if (queue_) queue_->close();
}

EvaluationEventReceiver::~EvaluationEventReceiver() {
  if (queue_) queue_->close();
}

EvaluationEventReceiver& EvaluationEventReceiver::operator=(EvaluationEventReceiver&& other) noexcept {
  if (this != &other) {
    if (queue_) queue_->close();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

}  // namespace quennet::state
