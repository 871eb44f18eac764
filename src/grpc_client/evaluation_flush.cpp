#include "grpc_client/evaluation_flush.hpp"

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

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>
#include <boost/system/system_error.hpp>

#include "evaluator/json_writer.hpp"
#include "rpc/call_status.hpp"
#include "rpc/feature_evaluation_client.hpp"
#include "grpc_client/backend_calls.hpp"
#include "grpc_client/flush.hpp"
#include "grpc_client/flush_shared.hpp"
#include "grpc_client/retry_policy.hpp"
#include "logging/logging.hpp"
#include "proto/wire.hpp"
#include "runtime/pending_signal.hpp"
#include "runtime/select.hpp"
#include "runtime/spawn.hpp"
#include "state/wall_time.hpp"

namespace quennet::grpc_client {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

std::string attribute_text(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::bool_: return value.get_bool() ? "true" : "false";
    case boost::json::kind::string: return std::string(value.get_string());
    default:
      // Numbers in their usual decimal form; null, arrays and objects as compact JSON text.
      return evaluator::to_json_text(value);
  }
}

constexpr std::uint32_t events_field = 1;

// What one event adds to a request's body.
std::size_t request_bytes_of(const state::WeighedEvent& entry, std::string_view credentials) {
  const std::size_t body = entry.item.size() + credentials.size();
  return proto::key_len(events_field) + proto::varint_len(body) + body;
}

using FlushOutcome = EvaluationFlushOutcome;

std::size_t events_per_request(const state::AppState& state) {
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(std::max<std::uint64_t>(state.settings.evaluation_flush_batch_size, 1),
                              std::max<std::uint64_t>(state.settings.evaluation_queue_capacity, 1)));
}

std::uint64_t weight_of(const std::vector<state::WeighedEvent>& events) {
  std::uint64_t total = 0;
  for (const auto& entry : events) total += entry.bytes;
  return total;
}

}  // namespace

corvel::FeatureEvaluationEvent to_backend_event(const state::QueuedEvaluationEvent& event, const std::string& client_id,
                                                const std::string& client_secret) {
  corvel::FeatureEvaluationEvent out;
  out.feature_key = event.feature_key;
  out.environment_id = event.environment_id;
  out.client_id = client_id;
  out.client_secret = client_secret;
  out.evaluation_result = event.evaluation_result;
  out.evaluation_context.reserve(1 + event.context.attributes.size());
  out.evaluation_context.push_back(corvel::Context{"bucketingKey", event.context.targeting_key});
  for (const auto& member : event.context.attributes) {
    out.evaluation_context.push_back(corvel::Context{std::string(member.key()), attribute_text(member.value())});
  }
  out.user_context = event.user_context.value_or(std::string());
  out.evaluated_at_unix_ms = state::unix_now_ms(event.evaluated_at);
  out.prior_assignment = event.prior_assignment;
  out.variant = event.variant.value_or(std::string());
  if (event.variant_value) out.variant_value = evaluator::to_json_text(*event.variant_value);
  out.source = event.origin == 0 ? 1 : 2;
  return out;
}

std::string encode_evaluation_events_request(std::span<const state::WeighedEvent> events,
                                             std::string_view credentials) {
  std::size_t size = 0;
  for (const auto& entry : events) size += request_bytes_of(entry, credentials);
  std::string request;
  request.reserve(size);
  constexpr std::uint64_t event_key = proto::make_key(events_field, proto::WireType::LengthDelimited);
  for (const auto& entry : events) {
    // The field's key and length in one piece: a request holds hundreds of events.
    std::uint8_t header[2 * 10];
    std::uint8_t* end = proto::write_varint(header, event_key);
    end = proto::write_varint(end, entry.item.size() + credentials.size());
    request.append(reinterpret_cast<const char*>(header), static_cast<std::size_t>(end - header));
    request += entry.item.head();
    request += credentials;
    request += entry.item.tail();
  }
  return request;
}

namespace {

const auto& flush_log() {
  static const auto log = logging::get(detail::flush_log_target);
  return log;
}

// Drops the events among the first `count` of the buffer that alone would pass the largest request
// the backend accepts: they can never be delivered. Said and counted; returns how many went.
std::size_t drop_oversized(std::vector<state::WeighedEvent>& buffer, std::size_t count, std::string_view credentials,
                           EvaluationFlushOutcome& outcome, EvaluationFlushProgress* progress) {
  const std::size_t request_limit = rpc::max_message_bytes;
  const auto sent_end = buffer.begin() + static_cast<std::ptrdiff_t>(count);
  const auto kept_end = std::remove_if(buffer.begin(), sent_end, [&](const state::WeighedEvent& entry) {
    const std::size_t size = request_bytes_of(entry, credentials);
    if (size <= request_limit) return false;
    flush_log()->warn("Dropped an evaluation event of {} bytes: larger than a request to the backend may be ({} bytes)",
                      size, request_limit);
    return true;
  });
  const auto oversized = static_cast<std::size_t>(sent_end - kept_end);
  buffer.erase(kept_end, sent_end);
  outcome.dropped += oversized;
  outcome.oversized = oversized;
  if (progress) progress->oversized += oversized;
  return oversized;
}

// The end of the request that starts at `first`: at most `run_size` events, and cut before it would
// pass the largest request the backend accepts (one event always goes).
std::size_t request_end(const std::vector<state::WeighedEvent>& buffer, std::size_t first, std::size_t to_send,
                        std::size_t run_size, std::string_view credentials) {
  std::size_t request_bytes = 0;
  std::size_t last = first;
  while (last < to_send && last - first < run_size) {
    const std::size_t size = request_bytes_of(buffer[last], credentials);
    if (last > first && request_bytes + size > rpc::max_message_bytes) break;
    request_bytes += size;
    ++last;
  }
  return last;
}

// After the request that starts at `first` failed: what was delivered before it leaves the buffer,
// and the oldest events go until the rest fits the capacity and the byte budget. Returns how many
// went for the limits.
std::size_t keep_undelivered(std::vector<state::WeighedEvent>& buffer, std::size_t first, std::size_t capacity,
                             std::uint64_t max_bytes) {
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(first));
  std::uint64_t bytes = weight_of(buffer);
  std::size_t trim = 0;
  while (buffer.size() - trim > capacity || bytes > max_bytes) {
    bytes -= buffer[trim].bytes;
    ++trim;
  }
  if (trim > 0) {
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(trim));
    flush_log()->warn("Dropped {} evaluation events while requeueing (buffer limit={})", trim, capacity);
  }
  return trim;
}

}  // namespace

// Sends the buffered events in requests of K: all of them with push_all, otherwise only whole
// requests. On a failed request the buffer becomes [its events, the untried ones, the rest], trimmed
// from the oldest end to the capacity and the byte budget.
//
// A request is also cut before it would pass the largest message the backend accepts: a request
// over it is refused for good, and retried for ever it would hold every later event back. An event
// that alone would pass it can never be delivered: it is dropped, said and counted.
asio::awaitable<EvaluationFlushOutcome> flush_evaluation_events(std::vector<state::WeighedEvent>& buffer,
                                                                std::shared_ptr<state::AppState> state, bool push_all,
                                                                const runtime::TimeSource& time,
                                                                EvaluationFlushProgress* progress, RetryStop* stop) {
  const std::size_t capacity =
      static_cast<std::size_t>(std::max<std::uint64_t>(state->settings.evaluation_queue_capacity, 1));
  const std::uint64_t max_bytes =
      state->backend.evaluation_events ? state->backend.evaluation_events->max_bytes() : state::default_queue_max_bytes;
  const std::size_t run_size = events_per_request(*state);
  EvaluationFlushOutcome outcome;
  const std::size_t count = push_all ? buffer.size() : buffer.size() / run_size * run_size;
  if (count == 0) co_return outcome;
  const runtime::SteadyTime started = time.steady_now();
  const std::string credentials =
      state::encoded_event_credentials(state->settings.client_id, state->settings.client_secret);

  // The events are sent from where they lie in the buffer; what is delivered leaves it at the end,
  // so a failed request leaves [its events, the untried ones, the rest] in place.
  const std::size_t to_send = count - drop_oversized(buffer, count, credentials, outcome, progress);
  std::size_t last = 0;
  for (std::size_t first = 0; first < to_send; first = last) {
    last = request_end(buffer, first, to_send, run_size, credentials);
    const runtime::SteadyTime build_started = time.steady_now();
    std::string request = encode_evaluation_events_request(
        std::span<const state::WeighedEvent>(buffer.data() + first, last - first), credentials);
    outcome.build_time += time.steady_now() - build_started;

    BackendRetryPolicy policy(state->settings.retry.max_attempts, state->settings.retry.base_delay_ms);
    auto result = co_await push_encoded_evaluation_events_with_retry(state->backend.backend_client, std::move(request),
                                                                     policy, state->settings.time, stop);
    if (result) {
      outcome.pushed += last - first;
      outcome.processed += static_cast<std::uint64_t>(std::max<std::int32_t>(result.message().processed_count, 0));
      ++outcome.batches;
      if (progress) progress->delivered += last - first;
      continue;
    }
    flush_log()->error("Failed to push evaluation events after retries: {}", status_display_text(result.status()));
    if (!stop || !stop->ready()) {
      flush_log()->warn(
          "Will retry on next flush cycle ({}s)",
          std::chrono::duration_cast<std::chrono::seconds>(state->settings.evaluation_flush_interval).count());
    }
    outcome.dropped += keep_undelivered(buffer, first, capacity, max_bytes);
    outcome.failed = true;
    break;
  }
  if (!outcome.failed) buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(to_send));
  outcome.push_time = time.steady_now() - started;
  co_return outcome;
}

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
    FlushOutcome stats;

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
        std::optional<FlushOutcome> outcome = co_await flush(true);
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
        stats = FlushOutcome{};
        last_report_at = now;
        next_flush_at = detail::after(now, period_);
        deadline.move_to(next_flush_at);
        continue;
      }

      const std::size_t before = buffer_.size();
      drain();
      if (buffer_.size() == before) {
        // Counted but not yet stored by its producer: let it finish.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        continue;
      }
      if (push_failed || buffer_.size() < run_size_) continue;
      std::optional<FlushOutcome> outcome = co_await flush(false);
      if (!outcome) co_return;
      add(stats, *outcome);
      push_failed = outcome->failed;
    }
  }

  static void add(FlushOutcome& stats, const FlushOutcome& outcome) {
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
  asio::awaitable<std::optional<FlushOutcome>> flush(bool push_all, std::uint64_t* settled = nullptr) {
    EvaluationFlushProgress progress;
    std::optional<FlushOutcome> outcome;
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
        if (queue_.size() == 0) co_return;
        const std::size_t ended_by = co_await runtime::select(stop_budget_, queue_.notifier());
        if (ended_by == 0) co_return;
        queue_.notifier().try_take();
        continue;
      }
      std::optional<FlushOutcome> outcome = co_await flush(true, &settled);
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
