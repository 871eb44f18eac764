#pragma once

// One flush of the evaluation loop and the backend's form of its events, apart from the loop (see
// flush.hpp) for the tests and benchmarks that drive a flush or an encoding alone.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "grpc_client/backend_calls.hpp"
#include "proto/messages.hpp"
#include "runtime/time_source.hpp"
#include "state/app_state.hpp"
#include "state/evaluation_events.hpp"

namespace quennet::grpc_client {

// What one flush of the evaluation loop did.
struct EvaluationFlushOutcome {
  std::chrono::steady_clock::duration push_time{};
  std::chrono::steady_clock::duration build_time{};
  std::uint64_t pushed = 0;     // events of the requests that succeeded
  std::uint64_t processed = 0;  // the backend's processed counts, summed
  std::uint64_t batches = 0;    // requests that succeeded
  std::uint64_t dropped = 0;    // events trimmed while requeueing, and those larger than any request
  std::uint64_t oversized = 0;  // of those, the events larger than any request (each said in its own line)
  bool failed = false;
};

// What a flush has settled so far, kept up to date while it runs, for a caller that may cut it off:
// the first `delivered` events (after the oversized ones left) of the buffer have reached the
// backend, and `oversized` events have been dropped for their size.
struct EvaluationFlushProgress {
  std::uint64_t delivered = 0;
  std::uint64_t oversized = 0;
};

// One flush of the evaluation loop: sends `buffer` (oldest first) in requests of
// min(evaluation_flush_batch_size, capacity) events, each under the retry policy; with push_all
// every event, otherwise whole requests only (the rest stays). After a failed request no further
// request is sent and the buffer becomes [the failed request's events, the untried ones, the rest],
// trimmed from the oldest end to the queue's capacity and byte budget. `progress`, when given, is
// kept up to date as requests succeed. Once `stop` (optional) is set, a failed request is not tried
// again, a pause between attempts ends, and no "Will retry" line is written: there is no next cycle.
boost::asio::awaitable<EvaluationFlushOutcome> flush_evaluation_events(std::vector<state::WeighedEvent>& buffer,
                                                                       std::shared_ptr<state::AppState> state,
                                                                       bool push_all, const runtime::TimeSource& time,
                                                                       EvaluationFlushProgress* progress = nullptr,
                                                                       RetryStop* stop = nullptr);

// The backend's form of one queued evaluation: "bucketingKey" first (also when empty), then the
// attributes as texts (JSON text for null, arrays and objects), source 1 for a single-flag and 2 for
// a bulk evaluation, times before 1970 as 0.
corvel::FeatureEvaluationEvent to_backend_event(const state::QueuedEvaluationEvent& event, const std::string& client_id,
                                                const std::string& client_secret);

// The body of a PushEvaluationEventsRequest that holds the events, in order, in the form
// to_backend_event gives them, written straight from the queued events. `credentials` as
// state::encoded_event_credentials gives them.
std::string encode_evaluation_events_request(std::span<const state::WeighedEvent> events, std::string_view credentials);

}  // namespace quennet::grpc_client
