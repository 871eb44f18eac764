#include "grpc_client/flush.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

#include "evaluator/json_writer.hpp"
#include "grpc/call_status.hpp"
#include "grpc/feature_evaluation_client.hpp"
#include "grpc_client/backend_calls.hpp"
#include "grpc_client/retry_policy.hpp"
#include "logging/logging.hpp"
#include "proto/wire.hpp"
#include "state/assignments.hpp"

namespace quennet::grpc_client {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using std::chrono::steady_clock;

namespace {

constexpr std::string_view log_target = "quennet::grpc_client::flush";

std::int64_t whole_ms(steady_clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// A period of many years must not wrap the clock round into the past.
runtime::SteadyTime after(runtime::SteadyTime now, steady_clock::duration period) {
  return runtime::SteadyTime::max() - now < period ? runtime::SteadyTime::max() : now + period;
}

std::shared_ptr<const runtime::TimeSource> time_of(const FlushOptions& options, const state::AppState& state) {
  return options.time ? options.time : state.settings.time;
}

std::string attribute_text(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::bool_:
      return value.get_bool() ? "true" : "false";
    case boost::json::kind::string:
      return std::string(value.get_string());
    default:
      // Numbers in their usual decimal form; null, arrays and objects as compact JSON text.
      return evaluator::to_json_text(value);
  }
}

// ---------------------------------------------------------------------------------------------
// Sticky assignments

// One batch: the rows of the same user, flag and environment folded into the last of them. The
// rows sit in a deque so that the keys, which borrow their three parts, stay valid while it grows.
struct AssignmentBatch {
  std::deque<state::StampedAssignmentRow> rows;
  // How many queued rows each kept row stands for.
  std::deque<std::uint64_t> carried;
  // Rows of a current generation taken, and rows taken at all (stale ones included).
  std::uint64_t taken = 0;
  std::uint64_t popped = 0;
  // The weight of the rows kept (state::estimated_row_bytes).
  std::uint64_t bytes = 0;
};

// Rows taken from the queue leave its byte budget, and while they are pushed each is held up to
// three times (the row, its message, the encoded message). A batch, and the batches in flight
// together, stop taking at these weights, so that huge rows cannot make a push hold many times
// the queue's budget; with rows of usual size the batch size bounds a batch long before.
constexpr std::uint64_t batch_byte_limit = 4ULL * 1024 * 1024;
constexpr std::uint64_t round_byte_limit = 16ULL * 1024 * 1024;

// A later row of the same key replaces only the parts that are not in the key (its stamp with
// them), so the borrowed texts stay those of the first row.
AssignmentBatch take_assignment_batch(state::AssignmentQueue& queue, std::size_t limit,
                                      std::uint64_t* discarded_stale = nullptr) {
  AssignmentBatch batch;
  std::unordered_map<state::AssignmentKeyView, std::size_t, state::AssignmentKeyHash, state::AssignmentKeyEqual> index;
  while (batch.taken < limit && batch.bytes < batch_byte_limit) {
    auto item = state::pop_assignment_row(queue);
    if (!item) break;
    ++batch.popped;
    if (item->stamp != queue.queue_generations.current(item->row.feature_id)) {
      if (discarded_stale) ++*discarded_stale;
      continue;
    }
    ++batch.taken;
    const state::AssignmentKeyView key{item->row.feature_id, item->row.environment_id, item->row.user_id};
    if (auto found = index.find(key); found != index.end()) {
      state::StampedAssignmentRow& kept = batch.rows[found->second];
      kept.stamp = item->stamp;
      kept.row.variant = std::move(item->row.variant);
      kept.row.assigned = item->row.assigned;
      ++batch.carried[found->second];
      continue;
    }
    batch.bytes += state::estimated_row_bytes(item->row);
    batch.rows.push_back(std::move(*item));
    batch.carried.push_back(1);
    const state::AssignmentRow& row = batch.rows.back().row;
    index.emplace(state::AssignmentKeyView{row.feature_id, row.environment_id, row.user_id}, batch.rows.size() - 1);
  }
  return batch;
}

class AssignmentFlusher {
 public:
  AssignmentFlusher(std::shared_ptr<state::AppState> state, FlushOptions options)
      : state_(std::move(state)),
        queue_(*state_->stores.assignment_queue),
        time_(time_of(options, *state_)),
        shutdown_budget_(options.shutdown_budget),
        log_(logging::get(log_target)),
        batch_limit_(
            static_cast<std::size_t>(std::max<std::uint64_t>(state_->settings.assignment_flush_batch_size, 1))),
        pause_(state_->settings.assignment_flush_interval) {}

  asio::awaitable<void> run() {
    CycleEnd last_end = CycleEnd::delivered;
    for (;;) {
      if (queue_.is_closed()) break;
      if (pause_ > steady_clock::duration::zero()) {
        // Only closing rings the doorbell while the loop pauses.
        co_await (time_->sleep_for(std::chrono::duration_cast<steady_clock::duration>(pause_)) ||
                  queue_.doorbell().wait());
      } else if (last_end != CycleEnd::delivered) {
        // Without a pause a cycle that found nothing would start again at once: wait for the
        // endpoints' next row instead of spinning. After a failed push the rows pushed back must not
        // count as new, or an unreachable backend would be called in a tight loop.
        if (!queue_.ask_wake_above(rows_not_new_)) co_await queue_.doorbell().wait();
      }
      if (queue_.is_closed()) break;
      take_refusals();
      last_end = co_await cycle();
    }
    co_await final_push();
  }

 private:
  enum class CycleEnd { nothing_found, delivered, pushed_back };

  void take_refusals() {
    const std::uint64_t refused = queue_.dropped.exchange(0, std::memory_order_acq_rel);
    if (refused == 0) return;
    state_->counters.assignments_dropped.fetch_add(refused, std::memory_order_relaxed);
    log_->warn("Dropped {} user assignments due to full queue (capacity={})", refused, queue_.capacity);
  }

  asio::awaitable<rpc::CallResult<corvel::Ack>> push(const std::deque<state::StampedAssignmentRow>& rows,
                                                     std::size_t first, std::size_t count) {
    std::vector<corvel::UserFlagAssignment> messages;
    messages.reserve(count);
    for (std::size_t i = first; i < first + count; ++i) {
      const state::AssignmentRow& row = rows[i].row;
      corvel::UserFlagAssignment message;
      message.user_id = row.user_id;
      message.feature_id = row.feature_id;
      message.environment_id = row.environment_id;
      message.assigned = row.assigned;
      message.client_id = state_->settings.client_id;
      message.client_secret = state_->settings.client_secret;
      if (row.variant) message.variant = *row.variant;
      messages.push_back(std::move(message));
    }
    state::BackendClientHandle handle = co_await state_->backend.backend_client->copy();
    rpc::FeatureEvaluationClient client(*handle);
    rpc::Metadata no_metadata;
    co_return co_await rpc::push_user_assignments(std::move(client), std::move(messages), std::move(no_metadata));
  }

  void push_back(std::deque<state::StampedAssignmentRow>& rows, std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      if (state::push_back_assignment_row(queue_, std::move(rows[i]))) ++rows_not_new_;
    }
  }

  void warn_retry() {
    log_->warn("Will retry on next flush cycle ({}s)",
               std::chrono::duration_cast<std::chrono::seconds>(pause_).count());
  }

  // Up to batches_in_flight batches go out together: a client-streaming call costs a round trip per
  // row at the backend, and calls one after another would leave the connection idle meanwhile.
  // Their outcomes are handled one by one in the order the batches were taken.
  asio::awaitable<std::vector<std::optional<rpc::CallResult<corvel::Ack>>>> push_batches(
      const std::vector<AssignmentBatch>& round) {
    auto executor = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(executor, std::declval<asio::awaitable<std::optional<rpc::CallResult<corvel::Ack>>>>(),
                                       asio::deferred));
    std::vector<Op> operations;
    operations.reserve(round.size());
    for (const AssignmentBatch& batch : round) {
      operations.push_back(asio::co_spawn(executor, push_optional(batch.rows), asio::deferred));
    }
    auto [order, errors, results] = co_await asio::experimental::make_parallel_group(std::move(operations))
                                        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    for (auto& error : errors) {
      if (error) std::rethrow_exception(error);
    }
    co_return std::move(results);
  }

  asio::awaitable<std::optional<rpc::CallResult<corvel::Ack>>> push_optional(
      const std::deque<state::StampedAssignmentRow>& rows) {
    co_return co_await push(rows, 0, rows.size());
  }

  asio::awaitable<CycleEnd> cycle() {
    const runtime::SteadyTime started = time_->steady_now();
    std::uint64_t pushed = 0;
    std::uint64_t batches = 0;
    std::uint64_t drained = 0;
    for (;;) {
      // The rows the queue holds now are not new to this cycle, nor are those it pushes back.
      const std::uint64_t held = queue_.count.load(std::memory_order_acquire);
      std::uint64_t popped = 0;
      std::vector<AssignmentBatch> round;
      std::uint64_t round_bytes = 0;
      while (round.size() < batches_in_flight && round_bytes < round_byte_limit) {
        AssignmentBatch batch = take_assignment_batch(queue_, batch_limit_);
        popped += batch.popped;
        if (batch.rows.empty()) break;
        drained += batch.taken;
        round_bytes += batch.bytes;
        round.push_back(std::move(batch));
        // A short batch emptied the queue: waiting for more would only delay this one.
        if (round.back().taken < batch_limit_ && round.back().bytes < batch_byte_limit) break;
      }
      rows_not_new_ = held > popped ? held - popped : 0;
      if (round.empty()) break;
      auto results = co_await push_batches(round);

      bool ended = false;
      for (std::size_t index = 0; index < round.size(); ++index) {
        AssignmentBatch& batch = round[index];
        rpc::CallResult<corvel::Ack>& result = *results[index];
        if (result) {
          pushed += batch.rows.size();
          ++batches;
          continue;
        }
        if (result.status().code != rpc::StatusCode::permission_denied) {
          log_->error("Failed to push user assignments: {}", status_display_text(result.status()));
          push_back(batch.rows, 0, batch.rows.size());
          warn_retry();
          ended = true;
          continue;
        }
        log_->warn("Backend rejected an assignment batch ({}); pushing rows individually", result.status().message);
        std::uint64_t accepted = 0;
        bool any_pushed_back = false;
        for (std::size_t i = 0; i < batch.rows.size(); ++i) {
          auto single = co_await push(batch.rows, i, 1);
          if (single) {
            ++accepted;
          } else if (single.status().code == rpc::StatusCode::permission_denied) {
            const state::AssignmentRow& row = batch.rows[i].row;
            log_->warn("Dropping user assignment (user '{}', feature '{}', environment '{}') rejected by backend: {}",
                       row.user_id, row.feature_id, row.environment_id, single.status().message);
          } else {
            log_->error("Failed to push user assignment: {}", status_display_text(single.status()));
            push_back(batch.rows, i, i + 1);
            any_pushed_back = true;
          }
        }
        pushed += accepted;
        ++batches;
        if (any_pushed_back) {
          warn_retry();
          ended = true;
        }
      }
      if (ended) co_return CycleEnd::pushed_back;
    }
    if (pushed > 0) {
      log_->info("Successfully pushed {} user assignments in {} batch(es) ({} drained) in {} ms", pushed, batches,
                 drained, whole_ms(time_->steady_now() - started));
    }
    co_return drained == 0 ? CycleEnd::nothing_found : CycleEnd::delivered;
  }

  // At shutdown: every batch once, no pushing back; what is not settled by the end of the budget is
  // reported. Rows refused by the backend or stale are settled, not undelivered. Rows accepted before
  // the close whose producers have not stored them yet are waited for: each producer rings once it
  // has stored its row or backed out.
  asio::awaitable<void> final_batches(std::uint64_t& taken, std::uint64_t& settled, bool& failed) {
    for (;;) {
      std::vector<AssignmentBatch> round;
      std::uint64_t round_bytes = 0;
      while (round.size() < batches_in_flight && round_bytes < round_byte_limit) {
        std::uint64_t stale = 0;
        AssignmentBatch batch = take_assignment_batch(queue_, batch_limit_, &stale);
        taken += batch.popped;
        settled += stale;
        if (batch.rows.empty()) break;
        round_bytes += batch.bytes;
        round.push_back(std::move(batch));
      }
      if (round.empty()) {
        if (queue_.count.load(std::memory_order_seq_cst) == 0) co_return;
        co_await queue_.doorbell().wait();
        continue;
      }
      auto results = co_await push_batches(round);
      bool round_failed = false;
      for (std::size_t index = 0; index < round.size(); ++index) {
        AssignmentBatch& batch = round[index];
        rpc::CallResult<corvel::Ack>& result = *results[index];
        if (result) {
          settled += batch.taken;
          continue;
        }
        if (result.status().code != rpc::StatusCode::permission_denied) {
          log_->error("Failed to push user assignments: {}", status_display_text(result.status()));
          round_failed = true;
          continue;
        }
        log_->warn("Backend rejected an assignment batch ({}); pushing rows individually", result.status().message);
        for (std::size_t i = 0; i < batch.rows.size(); ++i) {
          auto single = co_await push(batch.rows, i, 1);
          if (single) {
            settled += batch.carried[i];
          } else if (single.status().code == rpc::StatusCode::permission_denied) {
            const state::AssignmentRow& row = batch.rows[i].row;
            log_->warn("Dropping user assignment (user '{}', feature '{}', environment '{}') rejected by backend: {}",
                       row.user_id, row.feature_id, row.environment_id, single.status().message);
            settled += batch.carried[i];
          } else {
            log_->error("Failed to push user assignment: {}", status_display_text(single.status()));
            failed = true;
          }
        }
      }
      // A backend that fails now will not do better within the budget.
      if (round_failed) {
        failed = true;
        co_return;
      }
    }
  }

  // The queue is closed: what it counts now, or took before and has not settled, is all that is
  // left to send.
  asio::awaitable<void> final_push() {
    take_refusals();
    if (queue_.count.load(std::memory_order_seq_cst) == 0) co_return;
    std::uint64_t taken = 0;
    std::uint64_t settled = 0;
    bool failed = false;
    const runtime::SteadyTime deadline = after(time_->steady_now(), shutdown_budget_);
    auto ended = co_await (final_batches(taken, settled, failed) || time_->sleep_until(deadline));
    if (ended.index() == 1) failed = true;
    const std::uint64_t left = queue_.count.load(std::memory_order_acquire);
    const std::uint64_t undelivered = (taken > settled ? taken - settled : 0) + left;
    if (failed && undelivered > 0) {
      log_->warn("Dropped {} user assignments at shutdown after a failed push", undelivered);
    }
  }

  std::shared_ptr<state::AppState> state_;
  state::AssignmentQueue& queue_;
  std::shared_ptr<const runtime::TimeSource> time_;
  steady_clock::duration shutdown_budget_;
  std::shared_ptr<spdlog::logger> log_;
  std::size_t batch_limit_;
  std::chrono::nanoseconds pause_;
  static constexpr std::size_t batches_in_flight = 8;
  // How many queued rows the last cycle left or put back; a wait without pause looks for more.
  std::uint64_t rows_not_new_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Evaluation events

using FlushOutcome = EvaluationFlushOutcome;

std::size_t events_per_request(const state::AppState& state) {
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(std::max<std::uint64_t>(state.settings.evaluation_flush_batch_size, 1),
                              std::max<std::uint64_t>(state.settings.evaluation_queue_capacity, 1)));
}

std::uint64_t weight_of(const std::vector<state::WeighedEvent>& events) {
  std::uint64_t total = 0;
  for (const auto& item : events) total += item.bytes;
  return total;
}

class EvaluationFlusher {
 public:
  EvaluationFlusher(std::shared_ptr<state::AppState> state, state::EvaluationEventReceiver receiver,
                    FlushOptions options)
      : state_(std::move(state)),
        receiver_(std::move(receiver)),
        queue_(receiver_.queue()),
        time_(time_of(options, *state_)),
        shutdown_budget_(options.shutdown_budget),
        log_(logging::get(log_target)),
        capacity_(queue_.capacity()),
        run_size_(events_per_request(*state_)),
        period_(state_->settings.evaluation_flush_interval > std::chrono::nanoseconds::zero()
                    ? std::chrono::duration_cast<steady_clock::duration>(state_->settings.evaluation_flush_interval)
                    : std::chrono::duration_cast<steady_clock::duration>(std::chrono::milliseconds(1))) {
    buffer_.reserve(run_size_);
  }

  asio::awaitable<void> run() {
    runtime::SteadyTime next_flush_at = after(time_->steady_now(), period_);
    runtime::SteadyTime last_report_at = time_->steady_now();
    std::uint64_t last_dropped_total = 0;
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
        if (!queue_.ask_wake_at(threshold)) {
          co_await (time_->sleep_until(next_flush_at) || queue_.doorbell().wait());
        }
        queue_.cancel_wake();
      }

      // When the deadline and events are both ready, the deadline wins.
      if (time_->steady_now() >= next_flush_at) {
        drain();
        FlushOutcome outcome = co_await flush(true);
        state_->counters.evaluation_events_dropped.fetch_add(outcome.dropped, std::memory_order_relaxed);
        add(stats, outcome);
        push_failed = outcome.failed;
        const std::uint64_t total = state_->counters.evaluation_events_dropped.load(std::memory_order_relaxed);
        const std::uint64_t delta = total > last_dropped_total ? total - last_dropped_total : 0;
        last_dropped_total = total;
        if (delta > 0) {
          log_->warn("Dropped {} evaluation events due to full queue (capacity={}, {} dropped since start)", delta,
                     capacity_, total);
        }
        const runtime::SteadyTime now = time_->steady_now();
        if (stats.pushed > 0) {
          log_->info(
              "Successfully pushed {} evaluation events in {} batch(es) ({} processed) in the last {} ms: {} ms "
              "pushing ({} ms building requests), {} buffered",
              stats.pushed, stats.batches, stats.processed, whole_ms(now - last_report_at), whole_ms(stats.push_time),
              whole_ms(stats.build_time), buffer_.size());
        }
        stats = FlushOutcome{};
        last_report_at = now;
        next_flush_at = after(now, period_);
        continue;
      }

      if (queue_.is_closed()) break;

      const std::size_t before = buffer_.size();
      drain();
      if (buffer_.size() == before) {
        // Counted but not yet stored by its producer: let it finish.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        continue;
      }
      if (push_failed || buffer_.size() < run_size_) continue;
      FlushOutcome outcome = co_await flush(false);
      state_->counters.evaluation_events_dropped.fetch_add(outcome.dropped, std::memory_order_relaxed);
      add(stats, outcome);
      push_failed = outcome.failed;
    }
    co_await final_push();
  }

 private:
  static void add(FlushOutcome& stats, const FlushOutcome& outcome) {
    stats.pushed += outcome.pushed;
    stats.processed += outcome.processed;
    stats.batches += outcome.batches;
    stats.push_time += outcome.push_time;
    stats.build_time += outcome.build_time;
  }

  // Moves queued events into the buffer up to its count. Their weight stays in the queue's byte
  // budget while the buffer holds them, so the budget bounds the queue and the buffer together.
  void drain() {
    if (buffer_.size() >= capacity_) return;
    buffer_bytes_ += queue_.take_held(buffer_, capacity_);
  }

  asio::awaitable<FlushOutcome> flush(bool push_all, std::uint64_t* delivered = nullptr) {
    FlushOutcome outcome = co_await flush_evaluation_events(buffer_, state_, push_all, *time_, delivered);
    // What was delivered or dropped leaves the budget.
    const std::uint64_t kept = weight_of(buffer_);
    queue_.release(buffer_bytes_ > kept ? buffer_bytes_ - kept : 0);
    buffer_bytes_ = kept;
    co_return outcome;
  }

  // At shutdown: pushes what the buffer and the queue hold until both are empty or a push fails.
  // Events accepted before the close but not yet stored by their producer are waited for: each
  // producer rings once it has stored its event.
  asio::awaitable<void> final_batches(std::uint64_t& settled, bool& failed) {
    for (;;) {
      drain();
      if (buffer_.empty()) {
        if (queue_.size() == 0) co_return;
        co_await queue_.doorbell().wait();
        continue;
      }
      FlushOutcome outcome = co_await flush(true, &settled);
      settled += outcome.dropped;
      if (outcome.failed) {
        failed = true;
        co_return;
      }
    }
  }

  // The queue is closed: nothing is counted in it any more, so `held` is all that is left to send.
  asio::awaitable<void> final_push() {
    const std::uint64_t held = buffer_.size() + queue_.size();
    if (held == 0) co_return;
    std::uint64_t settled = 0;
    bool failed = false;
    const runtime::SteadyTime deadline = after(time_->steady_now(), shutdown_budget_);
    auto ended = co_await (final_batches(settled, failed) || time_->sleep_until(deadline));
    if (ended.index() == 1) failed = true;
    const std::uint64_t undelivered = held > settled ? held - settled : 0;
    if (failed && undelivered > 0) {
      log_->warn("Dropped {} evaluation events at shutdown after a failed push", undelivered);
    }
  }

  std::shared_ptr<state::AppState> state_;
  state::EvaluationEventReceiver receiver_;
  state::EvaluationEventQueue& queue_;
  std::shared_ptr<const runtime::TimeSource> time_;
  steady_clock::duration shutdown_budget_;
  std::shared_ptr<spdlog::logger> log_;
  const std::size_t capacity_;
  const std::size_t run_size_;
  const steady_clock::duration period_;
  std::vector<state::WeighedEvent> buffer_;
  std::uint64_t buffer_bytes_ = 0;
};

}  // namespace

corvel::FeatureEvaluationEvent to_backend_event(const state::QueuedEvaluationEvent& event,
                                                const std::string& client_id, const std::string& client_secret) {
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
  const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(event.evaluated_at.time_since_epoch());
  out.evaluated_at_unix_ms = std::max<std::int64_t>(since_epoch.count(), 0);
  out.prior_assignment = event.prior_assignment;
  out.variant = event.variant.value_or(std::string());
  if (event.variant_value) out.variant_value = evaluator::to_json_text(*event.variant_value);
  out.source = event.origin == 0 ? 1 : 2;
  return out;
}

namespace {

constexpr std::uint32_t events_field = 1;

// What one event adds to a request's body.
std::size_t request_bytes_of(const state::WeighedEvent& item, std::string_view credentials) {
  const std::size_t body = item.event.size() + credentials.size();
  return proto::key_len(events_field) + proto::varint_len(body) + body;
}

}  // namespace

std::string encode_evaluation_events_request(std::span<const state::WeighedEvent> events,
                                             std::string_view credentials) {
  std::size_t size = 0;
  for (const auto& item : events) size += request_bytes_of(item, credentials);
  std::string request;
  request.reserve(size);
  for (const auto& item : events) {
    proto::append_key(request, events_field, proto::WireType::LengthDelimited);
    proto::append_varint(request, item.event.size() + credentials.size());
    request += item.event.head();
    request += credentials;
    request += item.event.tail();
  }
  return request;
}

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
                                                                std::uint64_t* delivered) {
  static const auto log = logging::get(log_target);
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

  std::vector<state::WeighedEvent> taken;
  taken.reserve(count);
  taken.insert(taken.end(), std::make_move_iterator(buffer.begin()),
               std::make_move_iterator(buffer.begin() + static_cast<std::ptrdiff_t>(count)));
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count));
  const std::size_t request_limit = rpc::max_message_bytes;
  const std::size_t oversized = std::erase_if(taken, [&](const state::WeighedEvent& item) {
    const std::size_t size = request_bytes_of(item, credentials);
    if (size <= request_limit) return false;
    log->warn("Dropped an evaluation event of {} bytes: larger than a request to the backend may be ({} bytes)",
              size, request_limit);
    return true;
  });
  outcome.dropped += oversized;

  std::size_t last = 0;
  for (std::size_t first = 0; first < taken.size(); first = last) {
    std::size_t request_bytes = 0;
    last = first;
    while (last < taken.size() && last - first < run_size) {
      const std::size_t size = request_bytes_of(taken[last], credentials);
      if (last > first && request_bytes + size > request_limit) break;
      request_bytes += size;
      ++last;
    }
    const runtime::SteadyTime build_started = time.steady_now();
    std::string request = encode_evaluation_events_request(
        std::span<const state::WeighedEvent>(taken.data() + first, last - first), credentials);
    outcome.build_time += time.steady_now() - build_started;

    BackendRetryPolicy policy(state->settings.retry.max_attempts, state->settings.retry.base_delay_ms);
    auto result = co_await push_encoded_evaluation_events_with_retry(state->backend.backend_client, std::move(request),
                                                                     policy, state->settings.time);
    if (result) {
      outcome.pushed += last - first;
      outcome.processed += static_cast<std::uint64_t>(std::max<std::int32_t>(result.message().processed_count, 0));
      ++outcome.batches;
      if (delivered) *delivered += last - first;
      continue;
    }
    log->error("Failed to push evaluation events after retries: {}", status_display_text(result.status()));
    log->warn("Will retry on next flush cycle ({}s)",
              std::chrono::duration_cast<std::chrono::seconds>(state->settings.evaluation_flush_interval).count());

    std::vector<state::WeighedEvent> list;
    list.reserve(taken.size() - first + buffer.size());
    list.insert(list.end(), std::make_move_iterator(taken.begin() + static_cast<std::ptrdiff_t>(first)),
                std::make_move_iterator(taken.end()));
    list.insert(list.end(), std::make_move_iterator(buffer.begin()), std::make_move_iterator(buffer.end()));
    std::uint64_t bytes = weight_of(list);
    std::size_t trim = 0;
    while (list.size() - trim > capacity || bytes > max_bytes) {
      bytes -= list[trim].bytes;
      ++trim;
    }
    if (trim > 0) {
      list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(trim));
      log->warn("Dropped {} evaluation events while requeueing (buffer limit={})", trim, capacity);
    }
    outcome.dropped += trim;
    buffer = std::move(list);
    outcome.failed = true;
    break;
  }
  outcome.push_time = time.steady_now() - started;
  co_return outcome;
}

asio::awaitable<void> run_assignment_flush_loop(std::shared_ptr<state::AppState> state, FlushOptions options) {
  AssignmentFlusher flusher(std::move(state), std::move(options));
  co_await flusher.run();
}

asio::awaitable<void> run_evaluation_flush_loop(std::shared_ptr<state::AppState> state,
                                                state::EvaluationEventReceiver receiver, FlushOptions options) {
  EvaluationFlusher flusher(std::move(state), std::move(receiver), std::move(options));
  co_await flusher.run();
}

void close_flush_queues(state::AppState& state) {
  if (state.backend.evaluation_events) state.backend.evaluation_events->close();
  if (state.stores.assignment_queue) state.stores.assignment_queue->close();
}

}  // namespace quennet::grpc_client
