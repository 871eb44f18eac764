#pragma once

// The two flush loops that carry what the evaluation endpoints record to the backend: new sticky
// assignments with PushUserAssignments (client streaming, no retry) and evaluation events with
// PushEvaluationEvents (under the retry policy). Both use the shared backend client, put the
// configured client's credentials into every message, and turn what they cannot deliver into the
// drop counters and log lines (target "quennet::grpc_client::flush").
//
// Shutdown: close_flush_queues() refuses further items; from then on a push is not retried, and each
// loop has FlushOptions::shutdown_budget for a push already running and one final push of what it
// holds; it logs at WARN, with their number, the events or rows it could not deliver and returns.
// Await both loops after the HTTP server has stopped and before the process exits; a loop that has
// not ended by then is aborted and report_unfinished_flush_work() says what it held. A loop aborted
// ends as cancelled (operation_aborted), whatever it was waiting for, and reports nothing itself.

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "runtime/time_source.hpp"
#include "state/app_state.hpp"
#include "state/evaluation_events.hpp"

namespace quennet::grpc_client {

struct FlushOptions {
  // Periods, deadlines and the shutdown budget run on this source. Null: the state's.
  std::shared_ptr<const runtime::TimeSource> time;
  // How long the final push at shutdown may take, retries and calls included.
  std::chrono::nanoseconds shutdown_budget = std::chrono::seconds(3);
  // How many PushUserAssignments batches go out together (at least 1). Rows of one user, flag and
  // environment never travel in two of them at once.
  std::size_t assignment_batches_in_flight = 8;
};

// Returns once the assignment queue is closed and its final push is over.
boost::asio::awaitable<void> run_assignment_flush_loop(std::shared_ptr<state::AppState> state,
                                                       FlushOptions options = {});
// Returns once the evaluation-event queue is closed and its final push is over.
boost::asio::awaitable<void> run_evaluation_flush_loop(std::shared_ptr<state::AppState> state,
                                                       state::EvaluationEventReceiver receiver,
                                                       FlushOptions options = {});

// Closes both queues (the evaluation endpoints' later offers are refused): the loops then deliver
// what they hold and end. Any thread, idempotent.
void close_flush_queues(state::AppState& state);

// After the loops were given up at shutdown: logs at WARN what each loop that had not reported its
// end still held (queued, or taken and not settled), with its number. A loop that ended by itself
// has said so already and is not counted again.
void report_unfinished_flush_work(state::AppState& state);

}  // namespace quennet::grpc_client
