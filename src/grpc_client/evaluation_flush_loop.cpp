#include "grpc_client/evaluation_flush.hpp"

// The evaluation flush loop: when to flush, what a stop leaves it, what it reports.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "grpc_client/detail/evaluation_buffer.hpp"
#include "grpc_client/flush.hpp"
#include "grpc_client/detail/flush_shared.hpp"
#include "logging/logging.hpp"
#include "runtime/pending_signal.hpp"
#include "runtime/spawn.hpp"
#include "state/wall_time.hpp"

namespace quennet::grpc_client {

namespace asio = boost::asio;
using std::chrono::steady_clock;
using detail::events_per_request;
using detail::weight_of;

namespace {

// The loop's next timed flush, shared with the task that watches it.
struct FlushDeadline {
  explicit FlushDeadline(runtime::SteadyTime at) : at_(at.time_since_epoch().count()) {}

  runtime::SteadyTime at() const noexcept {
    return runtime::SteadyTime(runtime::SteadyTime::duration(at_.load(std::memory_order_acquire)));
  }
  // The loop's, after a timed flush.
  void move_to(runtime::SteadyTime at) {
    at_.store(at.time_since_epoch().count(), std::memory_order_release);
    moved.notify();
  }

  std::atomic<runtime::SteadyTime::rep> at_;
  runtime::PendingSignal moved;
};

// Notifies the consumer once the deadline has come, then waits for the next one. One sleep per period
// rather than one per early flush: between timed flushes the loop waits for the notifier alone, and
// a notification is only a reason to look, so one for a deadline the loop has already met costs one look.
asio::awaitable<void> watch_flush_deadline(std::shared_ptr<const runtime::TimeSource> time,
                                           std::shared_ptr<FlushDeadline> deadline, runtime::PendingSignal& notifier) {
  for (;;) {
    co_await time->sleep_until(deadline->at());
    notifier.notify();
    co_await deadline->moved.wait();
  }
}

// Aborts the watcher and waits until it has ended, so that no sleep of the loop outlives its
// periods. Awaited with throw_if_cancelled off by a loop that may itself have been cancelled.
asio::awaitable<void> stop_watcher(runtime::AbortHandle watcher) {
  watcher.abort();
  if (watcher.is_finished()) co_return;
  try {
    co_await watcher.wait_ready();
  } catch (const boost::system::system_error&) {
    // Cancelled once more while waiting: the watcher still ends by itself.
  }
}

class EvaluationFlusher {
 public:
  EvaluationFlusher(std::shared_ptr<state::AppState> state, state::EvaluationEventReceiver receiver,
                    FlushOptions options)
      : state_(std::move(state)),
        receiver_(std::move(receiver)),
        queue_(receiver_.queue()),
        time_(detail::time_of(options, *state_)),
        stop_budget_(queue_.closed_signal(), time_,
                     std::chrono::duration_cast<steady_clock::duration>(options.shutdown_budget)),
        log_(logging::get(detail::flush_log_target)),
        capacity_(queue_.capacity()),
        run_size_(events_per_request(*state_)),
        period_(state_->settings.evaluation_flush_interval > std::chrono::nanoseconds::zero()
                    ? std::chrono::duration_cast<steady_clock::duration>(state_->settings.evaluation_flush_interval)
                    : std::chrono::duration_cast<steady_clock::duration>(std::chrono::milliseconds(1))) {
    buffer_.reserve(run_size_);
  }

  asio::awaitable<void> run() {
    // The first period and the first report's span both run from here: the watcher may sleep (and
    // the clock move on) before the loop below reads the clock.
    const runtime::SteadyTime started = time_->steady_now();
    auto deadline = std::make_shared<FlushDeadline>(detail::after(started, period_));
    runtime::AbortHandle watcher =
        runtime::spawn_abortable(co_await asio::this_coro::executor,
                                 watch_flush_deadline(time_, deadline, queue_.notifier()), "evaluation flush deadline");
    std::exception_ptr failure;
    try {
      co_await flush_until_closed(*deadline, started);
    } catch (...) {
      failure = std::current_exception();
    }
    {
      const bool throwing = co_await asio::this_coro::throw_if_cancelled();
      co_await asio::this_coro::throw_if_cancelled(false);
      co_await stop_watcher(std::move(watcher));
      co_await asio::this_coro::throw_if_cancelled(throwing);
    }
    if (failure) std::rethrow_exception(failure);
    co_await final_push();
  }

 private:
  asio::awaitable<void> flush_until_closed(FlushDeadline& deadline, runtime::SteadyTime started) {
    runtime::SteadyTime next_flush_at = deadline.at();
    runtime::SteadyTime last_report_at = started;
    bool push_failed = false;
    EvaluationFlushOutcome stats;

    for (;;) {
      if (time_->steady_now() < next_flush_at && !queue_.is_closed()) {
        std::size_t threshold = SIZE_MAX;
        const std::size_t room = capacity_ - buffer_.size();
        if (room > 0) {
          // Early flushes wait for a full request; after a failure only the buffer's room matters.
          threshold = push_failed ? room : run_size_ - std::min(run_size_ - 1, buffer_.size());
        }
        // The deadline's watcher notifies through the same notifier.
        if (!queue_.ask_wake_at(threshold)) co_await queue_.notifier().wait();
        queue_.cancel_wake();
      }

      // Closed: what is left goes out in the final push, within the stop's budget.
      if (queue_.is_closed()) co_return;

      // When the deadline and events are both ready, the deadline wins.
      if (time_->steady_now() >= next_flush_at) {
        drain();
        std::optional<EvaluationFlushOutcome> outcome = co_await flush(true);
        // Cut off by the stop: the final push says what is left.
        if (!outcome) co_return;
        add(stats, *outcome);
        push_failed = outcome->failed;
        report_full_queue_drops();
        const runtime::SteadyTime now = time_->steady_now();
        if (stats.pushed > 0) {
          log_->info(
              "Successfully pushed {} evaluation events in {} batch(es) ({} processed) in the last {} ms: {} ms "
              "pushing ({} ms building requests), {} buffered",
              stats.pushed, stats.batches, stats.processed, state::whole_milliseconds_or_zero(now - last_report_at),
              state::whole_milliseconds_or_zero(stats.push_time), state::whole_milliseconds_or_zero(stats.build_time),
              buffer_.size());
        }
        stats = EvaluationFlushOutcome{};
        last_report_at = now;
        next_flush_at = detail::after(now, period_);
        deadline.move_to(next_flush_at);
        continue;
      }

      const std::size_t before = buffer_.size();
      drain();
      if (buffer_.size() == before && buffer_.size() < capacity_) {
        // Counted but not yet stored by its producer, which may be preempted for a while: wait until
        // it stores (or the deadline, or the close) rather than look again and again. The request is
        // made before the second look, so an event stored between the two looks is taken by the
        // second or notifies.
        const bool closed = queue_.ask_wake_above(SIZE_MAX);
        drain();
        if (buffer_.size() == before) {
          if (!closed) co_await queue_.notifier().wait();
          queue_.cancel_wake();
          continue;
        }
        queue_.cancel_wake();
      }
      if (buffer_.size() == before) continue;
      if (push_failed || buffer_.size() < run_size_) continue;
      std::optional<EvaluationFlushOutcome> outcome = co_await flush(false);
      if (!outcome) co_return;
      add(stats, *outcome);
      push_failed = outcome->failed;
    }
  }

  static void add(EvaluationFlushOutcome& stats, const EvaluationFlushOutcome& outcome) {
    stats.pushed += outcome.pushed;
    stats.processed += outcome.processed;
    stats.batches += outcome.batches;
    stats.push_time += outcome.push_time;
    stats.build_time += outcome.build_time;
  }

  // Events refused by the full queue since the last report: the drop counter's growth, without the
  // events too large for any request, which have had their own line each.
  void report_full_queue_drops() {
    const std::uint64_t total = state_->counters.evaluation_events_dropped.load();
    const std::uint64_t delta = total > last_dropped_total_ ? total - last_dropped_total_ : 0;
    last_dropped_total_ = total;
    if (delta > 0) {
      log_->warn("Dropped {} evaluation events due to full queue (capacity={}, {} dropped since start)", delta,
                 capacity_, total);
    }
  }

  // Moves queued events into the buffer up to its count. Their weight stays in the queue's byte
  // budget while the buffer holds them, so the budget bounds the queue and the buffer together.
  void drain() {
    if (buffer_.size() >= capacity_) return;
    const std::size_t before = buffer_.size();
    buffer_bytes_ += queue_.take_in_flight(buffer_, capacity_);
    buffer_events_ += buffer_.size() - before;
  }

  // One flush of the buffer, within the stop's budget once the queue has closed. None when the
  // budget ran out first and the flush was cut off where it waited: what it had delivered has left
  // the buffer then. What it delivered or dropped leaves the byte budget, and its drops are counted.
  asio::awaitable<std::optional<EvaluationFlushOutcome>> flush(bool push_all, std::uint64_t* settled = nullptr) {
    EvaluationFlushProgress progress;
    std::optional<EvaluationFlushOutcome> outcome;
    auto push = [&]() -> asio::awaitable<void> {
      outcome = co_await flush_evaluation_events(buffer_, state_, push_all, *time_, &progress, &queue_.closed_signal());
    };
    // A flush that still ended as the budget ran out (its call cancelled) has put its buffer in
    // order itself; one cut off inside leaves the events it delivered in front.
    (void)co_await detail::run_within_stop_budget(push(), stop_budget_);
    if (!outcome) {
      buffer_.erase(buffer_.begin(),
                    buffer_.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(progress.delivered,
                                                                                          buffer_.size())));
    }
    const std::uint64_t dropped = outcome ? outcome->dropped : progress.oversized;
    state_->counters.evaluation_events_dropped.add(dropped);
    last_dropped_total_ += progress.oversized;
    if (settled) *settled += progress.delivered + dropped;
    const std::uint64_t kept = weight_of(buffer_);
    queue_.release(buffer_bytes_ > kept ? buffer_bytes_ - kept : 0,
                   buffer_events_ > buffer_.size() ? buffer_events_ - buffer_.size() : 0);
    buffer_bytes_ = kept;
    buffer_events_ = buffer_.size();
    co_return outcome;
  }

  // At shutdown: pushes what the buffer and the queue hold until both are empty, a push fails or the
  // stop's budget is over; `settled` grows with what is delivered or dropped with a line of its own.
  // Events accepted before the close but not yet stored by their producer are waited for: each
  // producer notifies once it has stored its event.
  asio::awaitable<void> final_batches(std::uint64_t& settled) {
    for (;;) {
      drain();
      if (buffer_.empty()) {
        const bool stored_later = co_await detail::wait_for_unstored_items(queue_, stop_budget_);
        if (!stored_later) co_return;
        continue;
      }
      std::optional<EvaluationFlushOutcome> outcome = co_await flush(true, &settled);
      if (!outcome || outcome->failed) co_return;
    }
  }

  // The queue is closed: nothing is counted in it any more, so what the buffer and the queue hold
  // is all that is left to send, within what is left of the stop's budget (a flush that was running
  // at the close has used some).
  asio::awaitable<void> final_push() {
    stop_budget_.start();
    report_full_queue_drops();
    const std::uint64_t held = buffer_.size() + queue_.size();
    std::uint64_t settled = 0;
    if (held > 0) co_await final_batches(settled);
    const std::uint64_t undelivered = held > settled ? held - settled : 0;
    // Named first: g++ 12 miscompiles a co_await inside an if's condition here (SIGILL).
    const bool aborted = co_await detail::loop_aborted();
    if (aborted) co_return;
    if (!queue_.claim_final_report()) co_return;
    if (undelivered > 0) {
      log_->warn("Dropped {} evaluation events at shutdown after a failed push", undelivered);
    }
  }

  std::shared_ptr<state::AppState> state_;
  state::EvaluationEventReceiver receiver_;
  state::EvaluationEventQueue& queue_;
  std::shared_ptr<const runtime::TimeSource> time_;
  detail::StopBudget stop_budget_;
  std::shared_ptr<spdlog::logger> log_;
  const std::size_t capacity_;
  const std::size_t run_size_;
  const steady_clock::duration period_;
  std::vector<state::WeighedEvent> buffer_;
  // What the buffer holds of the queue's byte budget and of its count of events in flight.
  std::uint64_t buffer_bytes_ = 0;
  std::size_t buffer_events_ = 0;
  // The drop counter as last reported, with the drops that had lines of their own since.
  std::uint64_t last_dropped_total_ = 0;
};

}  // namespace

asio::awaitable<void> run_evaluation_flush_loop(std::shared_ptr<state::AppState> state,
                                                state::EvaluationEventReceiver receiver, FlushOptions options) {
  EvaluationFlusher flusher(std::move(state), std::move(receiver), std::move(options));
  co_await flusher.run();
}

}  // namespace quennet::grpc_client
