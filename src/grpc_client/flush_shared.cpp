#include "grpc_client/flush_shared.hpp"

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <utility>

namespace quennet::grpc_client {

namespace asio = boost::asio;

namespace detail {

namespace {

// The final push as a branch of runtime::select against the shutdown bound. It is the one branch
// whose wait does something (waiting for it runs the push) rather than watch without taking: the
// push is what the bound is there to stop, so losing the race cancels exactly what should end, and
// select awaits it before it answers. What the push took and had not settled by then, its loop
// counts as undelivered.
class FinalPush {
 public:
  explicit FinalPush(asio::awaitable<void> push) : push_(std::move(push)) {}

  bool ready() const noexcept { return ended_; }

  asio::awaitable<void> wait_ready() {
    // select starts the waits again only when no branch is ready after one of them ended, and
    // both end ready here: the push runs once.
    if (!push_) throw std::logic_error("the final push was started twice");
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

asio::awaitable<void> wait_for_ring(runtime::PendingSignal& doorbell, runtime::Deadline deadline) {
  // Named: g++ 12 builds `if (co_await ... == 0) ...;` as the last statement of a coroutine into a trap.
  const std::size_t woken_by = co_await runtime::select(doorbell, deadline);
  if (woken_by == 0) doorbell.try_take();
}

asio::awaitable<bool> run_final_push(asio::awaitable<void> push, runtime::Deadline deadline) {
  FinalPush final_push(std::move(push));
  // The deadline first: a push that ends only as the bound passes did not end in time.
  const std::size_t ended = co_await runtime::select(deadline, final_push);
  co_return ended == 1;
}

}  // namespace detail

void close_flush_queues(state::AppState& state) {
  if (state.backend.evaluation_events) state.backend.evaluation_events->close();
  if (state.stores.assignment_queue) state.stores.assignment_queue->close();
}

}  // namespace quennet::grpc_client
