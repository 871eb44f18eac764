#include "state/evaluation_events.hpp"

namespace quennet::state {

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
