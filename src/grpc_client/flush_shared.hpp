#pragma once

// Internal to the flush loops (assignment_flush.cpp, evaluation_flush.cpp): what both share.

#include <chrono>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "grpc_client/flush.hpp"
#include "runtime/pending_signal.hpp"
#include "runtime/select.hpp"
#include "runtime/time_source.hpp"
#include "state/app_state.hpp"

namespace quennet::grpc_client::detail {

inline constexpr std::string_view flush_log_target = "quennet::grpc_client::flush";

// now + period, held at the clock's latest time: a period of many years must not wrap the clock
// round into the past.
runtime::SteadyTime after(runtime::SteadyTime now, std::chrono::steady_clock::duration period);

// The options' time source, or else the state's.
std::shared_ptr<const runtime::TimeSource> time_of(const FlushOptions& options, const state::AppState& state);

// Waits until `doorbell` rings or `deadline` has passed, and takes the ring when it is what ended
// the wait. A ring that comes as the deadline passes stays for the next wait.
boost::asio::awaitable<void> wait_for_ring(runtime::PendingSignal& doorbell, runtime::Deadline deadline);

// Runs a loop's final push until it ends or `deadline` has passed: true when it ended first. Past
// the deadline the push is cancelled at its current wait and awaited before this returns, so it may
// use the loop's frame. A cancellation of the caller reaches the push the same way and ends this
// with operation_aborted alone (unless the push still ended normally); an exception of the push
// is rethrown.
boost::asio::awaitable<bool> run_final_push(boost::asio::awaitable<void> push, runtime::Deadline deadline);

}  // namespace quennet::grpc_client::detail
