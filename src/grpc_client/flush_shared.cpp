#include "grpc_client/detail/flush_shared.hpp"

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include "logging/logging.hpp"
#include "state/assignments.hpp"
#include "state/evaluation_events.hpp"

namespace quennet::grpc_client {

namespace asio = boost::asio;

namespace detail {

namespace {

// A push as a branch of runtime::select against the stop's budget. It is the one branch whose wait
// does something (waiting for it runs the push) rather than watch without taking: the push is what
// the budget is there to stop, so losing the race cancels exactly what should end, and select
// awaits it before it answers. What the push took and had not settled by then, its loop counts as
// undelivered.
class BoundedPush {
 public:
  explicit BoundedPush(asio::awaitable<void> push) : push_(std::move(push)) {}

  bool ready() const noexcept { return ended_; }

  asio::awaitable<void> wait_ready() {
    // select starts the waits again only when no branch is ready after one of them ended, and
    // both end ready here: the push runs once.
    if (!push_) throw std::logic_error("the bounded push was started twice");
    asio::awaitable<void> push = std::move(*push_);
    push_.reset();
    co_await std::move(push);
    ended_ = true;
  }

 private:
  std::optional<asio::awaitable<void>> push_;
  bool ended_ = false;
};

}  // namespace

runtime::SteadyTime after(runtime::SteadyTime now, std::chrono::steady_clock::duration period) {
  return runtime::SteadyTime::max() - now < period ? runtime::SteadyTime::max() : now + period;
}

std::shared_ptr<const runtime::TimeSource> time_of(const FlushOptions& options, const state::AppState& state) {
  return options.time ? options.time : state.settings.time;
}

asio::awaitable<void> wait_for_notification(runtime::PendingSignal& notifier, runtime::Deadline deadline) {
  // Named: g++ 12 builds `if (co_await ... == 0) ...;` as the last statement of a coroutine into a trap.
  const std::size_t woken_by = co_await runtime::select(notifier, deadline);
  if (woken_by == 0) notifier.try_take();
}

asio::awaitable<void> StopBudget::wait_ready() {
  co_await closed_.wait_ready();
  start();
  co_await time_->sleep_until(*ends_at_);
}

asio::awaitable<bool> wait_for_unstored_items(runtime::QueueAdmission& queue, StopBudget& budget) {
  if (queue.size() == 0) co_return false;
  const std::size_t ended_by = co_await runtime::select(budget, queue.notifier());
  if (ended_by == 0) co_return false;
  queue.notifier().try_take();
  co_return true;
}

asio::awaitable<bool> run_within_stop_budget(asio::awaitable<void> push, StopBudget& budget) {
  BoundedPush bounded(std::move(push));
  // The budget first: a push that ends only as the budget runs out did not end in time.
  const std::size_t ended = co_await runtime::select(budget, bounded);
  co_return ended == 1;
}

asio::awaitable<bool> loop_aborted() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace detail

void close_flush_queues(state::AppState& state) {
  if (state.backend.evaluation_events) state.backend.evaluation_events->close();
  if (state.stores.assignment_queue) state.stores.assignment_queue->close();
}

void report_unfinished_flush_work(state::AppState& state) {
  static const auto log = logging::get(detail::flush_log_target);
  if (state.backend.evaluation_events && state.backend.evaluation_events->queue().claim_final_report()) {
    const state::EvaluationEventQueue& events = state.backend.evaluation_events->queue();
    const std::uint64_t held = events.size() + events.in_flight_items();
    if (held > 0) {
      log->warn("Dropped {} evaluation events at shutdown: the flush loop did not finish in time", held);
    }
  }
  if (auto& rows = state.stores.assignment_queue; rows && rows->claim_final_report()) {
    const std::uint64_t held =
        rows->size() + rows->in_flight.load(std::memory_order_acquire);
    if (held > 0) log->warn("Dropped {} user assignments at shutdown: the flush loop did not finish in time", held);
  }
}

}  // namespace quennet::grpc_client
