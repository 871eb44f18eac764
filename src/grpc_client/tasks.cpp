#include "grpc_client/tasks.hpp"

#include <algorithm>

#include "logging/logging.hpp"
#include "runtime/time.hpp"
#include "state/assignments.hpp"

namespace quennet::grpc_client {

// The update stream is not built yet: the edge learns flags by single-flag fetches only.
boost::asio::awaitable<void> run_update_stream(std::shared_ptr<state::AppState>, std::string, config::GrpcConfig) {
  co_return;
}

// Pushing to the backend is not built yet. The loops still drain their queues on schedule so that
// memory stays bounded and the requests do not meet a closed queue; what they discard is counted
// as dropped, where health detail and metrics show it.
boost::asio::awaitable<void> run_assignment_flush_loop(std::shared_ptr<state::AppState> state) {
  logging::get("quennet::grpc_client::flush")
      ->warn("Pushing sticky assignments to the backend is not built: queued assignments are counted as dropped");
  auto period = std::max<std::chrono::nanoseconds>(state->assignment_flush_interval, std::chrono::seconds(1));
  for (;;) {
    co_await runtime::sleep_for(period);
    std::uint64_t discarded = state->assignment_queue->dropped.exchange(0);
    while (state::pop_assignment_row(*state->assignment_queue)) ++discarded;
    state->assignments_dropped += discarded;
  }
}

boost::asio::awaitable<void> run_evaluation_flush_loop(std::shared_ptr<state::AppState> state,
                                                       state::EvaluationEventReceiver receiver) {
  logging::get("quennet::grpc_client::flush")
      ->warn("Pushing evaluation events to the backend is not built: queued events are counted as dropped");
  for (;;) {
    auto batch = co_await receiver.receive_batch(std::max<std::uint64_t>(state->evaluation_flush_batch_size, 1));
    if (batch.empty()) co_return;
    state->evaluation_events_dropped += batch.size();
  }
}

}  // namespace quennet::grpc_client
