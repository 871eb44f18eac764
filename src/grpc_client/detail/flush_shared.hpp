#pragma once

// Internal to the flush loops (assignment_flush.cpp, evaluation_flush.cpp, evaluation_flush_loop.cpp):
// what they share.

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "grpc_client/flush.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/pending_signal.hpp"
#include "runtime/select.hpp"
#include "runtime/sharded_queue.hpp"
#include "runtime/time_source.hpp"
#include "state/app_state.hpp"

namespace quennet::grpc_client::detail {

inline constexpr std::string_view flush_log_target = "quennet::grpc_client::flush";

// now + period, held at the clock's latest time: a period of many years must not wrap the clock
// round into the past.
runtime::SteadyTime after(runtime::SteadyTime now, std::chrono::steady_clock::duration period);

// The options' time source, or else the state's.
std::shared_ptr<const runtime::TimeSource> time_of(const FlushOptions& options, const state::AppState& state);

// Waits until `notifier` is notified or `deadline` has passed, and takes the notification when it is
// what ended the wait. A notification that comes as the deadline passes stays for the next wait.
boost::asio::awaitable<void> wait_for_notification(runtime::PendingSignal& notifier, runtime::Deadline deadline);

// The time a loop has at shutdown: `budget` from the moment it learns of the stop (its queue's
// close), for a push already running and its final push together. A branch of runtime::select,
// ready once that time is over; until the close it only waits.
class StopBudget {
 public:
  StopBudget(runtime::OneShot<bool>& closed, std::shared_ptr<const runtime::TimeSource> time,
             std::chrono::steady_clock::duration budget)
      : closed_(closed), time_(std::move(time)), budget_(budget) {}

  // Starts the budget now unless it has started. The loop calls it once it sees the close itself.
  void start() {
    if (!ends_at_) ends_at_ = after(time_->steady_now(), budget_);
  }
  bool ready() const { return ends_at_ && time_->steady_now() >= *ends_at_; }
  boost::asio::awaitable<void> wait_ready();

 private:
  runtime::OneShot<bool>& closed_;
  std::shared_ptr<const runtime::TimeSource> time_;
  std::chrono::steady_clock::duration budget_;
  std::optional<runtime::SteadyTime> ends_at_;
};

// At shutdown, once the loop found nothing stored to take: waits for the items counted before the
// close whose producers have not stored them yet (each producer notifies once it has stored its
// item or given its place back). False when there is nothing left to wait for: the queue counts no
// item, or the stop's budget is over.
boost::asio::awaitable<bool> wait_for_unstored_items(runtime::QueueAdmission& queue, StopBudget& budget);

// Runs a push until it ends or the stop's budget is over: true when it ended first. The push runs
// on a strand of the caller's executor (as runtime::select runs its waits): tasks it spawns on its
// own executor run one at a time, with each other and with its cancellation. Past the
// budget the push is cancelled at its current wait and awaited before this returns, so it may use
// the loop's frame; what it had not settled by then, its loop counts as undelivered. A cancellation
// of the caller reaches the push the same way and ends this with operation_aborted alone (unless
// the push still ended normally); an exception of the push is rethrown.
boost::asio::awaitable<bool> run_within_stop_budget(boost::asio::awaitable<void> push, StopBudget& budget);

// Whether the loop's own task has been aborted. A push whose call the abort cancelled may still end
// normally, with a Cancelled status: a loop that goes on to its final report after that must leave
// the report to the process, which counts what the loop held as not finished in time.
boost::asio::awaitable<bool> loop_aborted();

}  // namespace quennet::grpc_client::detail
