#include "grpc_client/flush.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rpc/call_status.hpp"
#include "rpc/feature_evaluation_client.hpp"
#include "grpc_client/backend_calls.hpp"
#include "grpc_client/detail/flush_shared.hpp"
#include "logging/logging.hpp"
#include "runtime/select.hpp"
#include "state/assignments.hpp"
#include "state/wall_time.hpp"

namespace quennet::grpc_client {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

// One batch: the rows of the same user, flag and environment folded into the newest of them. The
// rows sit in a deque so that the keys, which borrow their three parts, stay valid while it grows.
struct AssignmentBatch {
  std::deque<state::StampedAssignmentRow> rows;
  // How many queued rows each kept row stands for.
  std::deque<std::uint64_t> carried;
  // The queued rows the batch stands for in all (the sum of carried).
  std::uint64_t held = 0;
  // The weight of the rows kept (state::estimated_row_bytes).
  std::uint64_t bytes = 0;
};

// The batches that go out together. A key is in one of them at most: batches in flight may reach
// the backend in any order, so two rows of one key in two of them could land older after newer.
struct AssignmentRound {
  std::vector<AssignmentBatch> batches;
  // Rows of a current generation taken (folded and superseded ones included), and rows taken at all
  // (stale ones included).
  std::uint64_t taken = 0;
  std::uint64_t popped = 0;
  std::uint64_t bytes = 0;
  // The queue had no stored row left.
  bool emptied = false;
};

// Rows taken from the queue leave its byte budget, and while they are pushed each is held up to
// three times (the row, its message, the encoded message). A batch, and the batches in flight
// together, stop taking at these weights, so that huge rows cannot make a push hold many times
// the queue's budget; with rows of usual size the batch size bounds a batch long before.
constexpr std::uint64_t batch_byte_limit = 4ULL * 1024 * 1024;
constexpr std::uint64_t round_byte_limit = 16ULL * 1024 * 1024;

// Rows put back after a failed push wait in the queue behind rows of their key queued meanwhile,
// which may reach the backend first, in an earlier round. Such a put-back row must then not follow
// them: for each key with rows put back, this keeps when the newest row of the key delivered since
// was first queued, and a put-back row queued before that is superseded. Only rows put back can be
// older than a row delivered: any other row still queued was queued after every row taken before it.
class PutBackRows {
 public:
  void add(state::AssignmentKey key) { ++keys_[std::move(key)].rows; }

  // A row taken from the queue: true when a newer row of its key has been delivered since it was put
  // back. Clears the row's put-back mark.
  bool superseded(state::StampedAssignmentRow& taken) {
    if (keys_.empty()) return false;
    auto found = keys_.find(view_of(taken.row));
    if (found == keys_.end()) return false;
    const bool older = taken.queued_at < found->second.newest_delivered;
    if (std::exchange(taken.put_back, false) && --found->second.rows == 0) keys_.erase(found);
    return older;
  }

  void delivered(const state::StampedAssignmentRow& row) {
    if (keys_.empty()) return;
    auto found = keys_.find(view_of(row.row));
    if (found != keys_.end()) found->second.newest_delivered = std::max(found->second.newest_delivered, row.queued_at);
  }

  // The queue holds no stored row: none put back is left (the team switch may have taken some).
  void forget() { keys_.clear(); }

 private:
  struct Waiting {
    // Put-back rows of the key still in the queue.
    std::uint64_t rows = 0;
    std::uint64_t newest_delivered = 0;
  };
  static state::AssignmentKeyView view_of(const state::AssignmentRow& row) {
    return {row.feature_id, row.environment_id, row.user_id};
  }

  std::unordered_map<state::AssignmentKey, Waiting, state::AssignmentKeyHash, state::AssignmentKeyEqual> keys_;
};

// Takes up to `max_batches` batches of `limit` rows each. A row whose key is already in the round
// folds into the batch that holds it; of two rows of one key the one queued later is kept, whatever
// their places in the queue. A later row replaces only the parts that are not in the key (its stamps
// with them), so the borrowed texts stay those of the first row.
AssignmentRound take_assignment_round(state::AssignmentQueue& queue, std::size_t limit, std::size_t max_batches,
                                      PutBackRows& put_back) {
  AssignmentRound round;
  // Reserved: the index borrows texts from the batches' rows, which must not move.
  round.batches.reserve(max_batches);
  struct Place {
    std::size_t batch;
    std::size_t row;
  };
  std::unordered_map<state::AssignmentKeyView, Place, state::AssignmentKeyHash, state::AssignmentKeyEqual> index;
  while (!round.emptied && round.batches.size() < max_batches && round.bytes < round_byte_limit) {
    AssignmentBatch& batch = round.batches.emplace_back();
    std::uint64_t taken = 0;
    while (taken < limit && batch.bytes < batch_byte_limit) {
      auto item = state::pop_assignment_row(queue);
      if (!item) {
        round.emptied = true;
        break;
      }
      ++round.popped;
      const bool superseded = put_back.superseded(*item);
      if (item->stamp != queue.queue_generations.current(item->row.feature_id)) continue;
      ++taken;
      ++round.taken;
      if (superseded) continue;
      const state::AssignmentKeyView key{item->row.feature_id, item->row.environment_id, item->row.user_id};
      if (auto found = index.find(key); found != index.end()) {
        AssignmentBatch& holder = round.batches[found->second.batch];
        state::StampedAssignmentRow& kept = holder.rows[found->second.row];
        if (item->queued_at >= kept.queued_at) {
          kept.stamp = item->stamp;
          kept.queued_at = item->queued_at;
          kept.row.variant = std::move(item->row.variant);
          kept.row.assigned = item->row.assigned;
        }
        ++holder.carried[found->second.row];
        ++holder.held;
        continue;
      }
      batch.bytes += state::estimated_row_bytes(item->row);
      batch.rows.push_back(std::move(*item));
      batch.carried.push_back(1);
      ++batch.held;
      const state::AssignmentRow& row = batch.rows.back().row;
      index.emplace(state::AssignmentKeyView{row.feature_id, row.environment_id, row.user_id},
                    Place{round.batches.size() - 1, batch.rows.size() - 1});
    }
    round.bytes += batch.bytes;
    // Every row it took was stale, superseded or folded into an earlier batch.
    if (batch.rows.empty()) round.batches.pop_back();
  }
  if (round.emptied) put_back.forget();
  return round;
}

class AssignmentFlusher {
 public:
  AssignmentFlusher(std::shared_ptr<state::AppState> state, FlushOptions options)
      : state_(std::move(state)),
        queue_(*state_->stores.assignment_queue),
        time_(detail::time_of(options, *state_)),
        stop_budget_(queue_.closed_signal(), time_,
                     std::chrono::duration_cast<steady_clock::duration>(options.shutdown_budget)),
        log_(logging::get(detail::flush_log_target)),
        batch_limit_(
            static_cast<std::size_t>(std::max<std::uint64_t>(state_->settings.assignment_flush_batch_size, 1))),
        batches_in_flight_(std::max<std::size_t>(options.assignment_batches_in_flight, 1)),
        pause_(state_->settings.assignment_flush_interval) {}

  asio::awaitable<void> run() {
    CycleEnd last_end = CycleEnd::delivered;
    for (;;) {
      if (queue_.is_closed()) break;
      if (pause_ > steady_clock::duration::zero()) {
        // Only closing notifies the consumer while the loop pauses.
        runtime::Deadline pause_end(
            time_, detail::after(time_->steady_now(), std::chrono::duration_cast<steady_clock::duration>(pause_)));
        co_await detail::wait_for_notification(queue_.notifier(), std::move(pause_end));
      } else if (last_end != CycleEnd::delivered) {
        // Without a pause a cycle that found nothing would start again at once: wait for the
        // endpoints' next row instead of spinning. After a failed push the rows pushed back must not
        // count as new, or an unreachable backend would be called in a tight loop.
        if (!queue_.ask_wake_above(rows_not_new_)) co_await queue_.notifier().wait();
      }
      if (queue_.is_closed()) break;
      take_refusals();
      // A cycle running at the stop may go on within the stop's budget; past it, it is cut off
      // where it waits, and the rows it held are reported as undelivered.
      std::optional<CycleEnd> end;
      auto run_cycle = [&]() -> asio::awaitable<void> { end = co_await cycle(); };
      if (!co_await detail::run_within_stop_budget(run_cycle(), stop_budget_)) break;
      last_end = *end;
    }
    co_await final_push();
  }

 private:
  enum class CycleEnd { nothing_found, delivered, pushed_back };

  void take_refusals() {
    const std::uint64_t refused = queue_.dropped.exchange(0, std::memory_order_acq_rel);
    if (refused > 0) {
      state_->counters.assignments_dropped.fetch_add(refused, std::memory_order_relaxed);
      log_->warn("Dropped {} user assignments due to full queue (capacity={})", refused, queue_.capacity());
    }
    const std::uint64_t too_heavy = queue_.dropped_for_bytes.exchange(0, std::memory_order_acq_rel);
    if (too_heavy > 0) {
      state_->counters.assignments_dropped.fetch_add(too_heavy, std::memory_order_relaxed);
      log_->warn("Dropped {} user assignments over the queue's byte budget (max_bytes={})", too_heavy,
                 queue_.max_bytes());
    }
  }

  // Rows of a batch leave what the loop holds: delivered, refused by the backend or put back.
  void settle(std::uint64_t rows) { queue_.in_flight.fetch_sub(rows, std::memory_order_acq_rel); }

  AssignmentRound take_round() {
    AssignmentRound round = take_assignment_round(queue_, batch_limit_, batches_in_flight_, put_back_);
    for (const AssignmentBatch& batch : round.batches) queue_.in_flight.fetch_add(batch.held, std::memory_order_acq_rel);
    return round;
  }

  void delivered(const AssignmentBatch& batch) {
    for (const state::StampedAssignmentRow& row : batch.rows) put_back_.delivered(row);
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
    rpc::FeatureEvaluationClient client(*state_->backend.backend_client->handle());
    rpc::Metadata no_metadata;
    co_return co_await rpc::push_user_assignments(std::move(client), std::move(messages), std::move(no_metadata));
  }

  // Puts rows of a batch back for the next cycle, and they leave what the loop holds. Once the queue
  // is closed there is no next cycle: a failure then is final, and the rows stay held, to be
  // reported with what the final push cannot deliver. The close may come between two rows (a batch
  // settles while the stop comes): a row the closed queue refuses stays held the same way.
  void push_back(AssignmentBatch& batch, std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      if (queue_.is_closed()) return;
      state::StampedAssignmentRow& row = batch.rows[i];
      state::AssignmentKey key{row.row.feature_id, row.row.environment_id, row.row.user_id};
      row.put_back = true;
      const runtime::PushResult result = state::push_back_assignment_row(queue_, std::move(row));
      if (result == runtime::PushResult::closed) return;
      if (result == runtime::PushResult::accepted) {
        ++rows_not_new_;
        put_back_.add(std::move(key));
      }
      settle(batch.carried[i]);
    }
  }

  void warn_retry() {
    // Once the process stops there is no next cycle: what is left goes out in the final push.
    if (queue_.is_closed()) return;
    log_->warn("Will retry on next flush cycle ({}s)",
               std::chrono::duration_cast<std::chrono::seconds>(pause_).count());
  }

  // How a batch, or a round of them, ended.
  struct Delivery {
    // Rows the backend accepted.
    std::uint64_t pushed = 0;
    // Batches delivered, as a whole or row by row.
    std::uint64_t batches = 0;
    // A push failed for another reason than a refusal: its rows were put back (or, once the queue
    // is closed, stay held).
    bool failed = false;

    Delivery& operator+=(const Delivery& other) {
      pushed += other.pushed;
      batches += other.batches;
      failed = failed || other.failed;
      return *this;
    }
  };

  // The batches of a round go out together: a client-streaming call costs a round trip per row at
  // the backend, and calls one after another would leave the connection idle meanwhile. No key is in
  // two of them, so their order of arrival does not matter. Each batch is settled as soon as its own
  // calls end: what it delivered leaves what the loop holds, and what failed goes back to the queue,
  // also while other batches of the round are still under way; a stop that cuts the round then holds
  // only what had not ended. The next round is taken once all have ended, so that a row put back
  // never travels beside a newer row of its key.
  asio::awaitable<Delivery> deliver_round(std::vector<AssignmentBatch>& round) {
    // The batches settle into the loop's own state (the put-back rows, the counts) without a lock:
    // a round runs within the stop's budget, whose push runs on a strand, and so do they.
    auto executor = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(executor, std::declval<asio::awaitable<Delivery>>(), asio::deferred));
    std::vector<Op> operations;
    operations.reserve(round.size());
    for (AssignmentBatch& batch : round) {
      operations.push_back(asio::co_spawn(executor, deliver(batch), asio::deferred));
    }
    auto [order, errors, ends] = co_await asio::experimental::make_parallel_group(std::move(operations))
                                     .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    for (auto& error : errors) {
      if (error) std::rethrow_exception(error);
    }
    Delivery total;
    for (const Delivery& end : ends) total += end;
    co_return total;
  }

  asio::awaitable<Delivery> deliver(AssignmentBatch& batch) {
    auto result = co_await push(batch.rows, 0, batch.rows.size());
    if (result) {
      delivered(batch);
      settle(batch.held);
      co_return Delivery{batch.rows.size(), 1, false};
    }
    if (result.status().code != rpc::StatusCode::permission_denied) {
      log_->error("Failed to push user assignments: {}", status_display_text(result.status()));
      push_back(batch, 0, batch.rows.size());
      warn_retry();
      co_return Delivery{0, 0, true};
    }
    log_->warn("Backend rejected an assignment batch ({}); pushing rows individually", result.status().message);
    co_return co_await deliver_row_by_row(batch);
  }

  // A batch refused as a whole: each row alone, so that only the rows the backend refuses are
  // dropped. Each row is settled as its call ends.
  asio::awaitable<Delivery> deliver_row_by_row(AssignmentBatch& batch) {
    Delivery delivery{0, 1, false};
    for (std::size_t i = 0; i < batch.rows.size(); ++i) {
      auto single = co_await push(batch.rows, i, 1);
      if (single) {
        ++delivery.pushed;
        put_back_.delivered(batch.rows[i]);
      } else if (single.status().code == rpc::StatusCode::permission_denied) {
        const state::AssignmentRow& row = batch.rows[i].row;
        log_->warn("Dropping user assignment (user '{}', feature '{}', environment '{}') rejected by backend: {}",
                   row.user_id, row.feature_id, row.environment_id, single.status().message);
      } else {
        log_->error("Failed to push user assignment: {}", status_display_text(single.status()));
        push_back(batch, i, i + 1);
        delivery.failed = true;
        continue;
      }
      settle(batch.carried[i]);
    }
    if (delivery.failed) warn_retry();
    co_return delivery;
  }

  asio::awaitable<CycleEnd> cycle() {
    const runtime::SteadyTime started = time_->steady_now();
    std::uint64_t pushed = 0;
    std::uint64_t batches = 0;
    std::uint64_t drained = 0;
    for (;;) {
      // The rows the queue holds now are not new to this cycle, nor are those it pushes back.
      const std::uint64_t held = queue_.size();
      AssignmentRound taken = take_round();
      rows_not_new_ = held > taken.popped ? held - taken.popped : 0;
      drained += taken.taken;
      if (taken.batches.empty()) break;
      const Delivery delivery = co_await deliver_round(taken.batches);
      pushed += delivery.pushed;
      batches += delivery.batches;
      if (delivery.failed) co_return CycleEnd::pushed_back;
    }
    if (pushed > 0) {
      log_->info("Successfully pushed {} user assignments in {} batch(es) ({} drained) in {} ms", pushed, batches,
                 drained, state::whole_milliseconds_or_zero(time_->steady_now() - started));
    }
    co_return drained == 0 ? CycleEnd::nothing_found : CycleEnd::delivered;
  }

  // At shutdown: every batch once, until the queue is empty, a push fails or the stop's budget is
  // over. The queue is closed, so nothing is pushed back: rows refused by the backend or stale are
  // settled, not undelivered; rows whose push failed, and those of a round cut off by the budget,
  // stay held and are reported. Rows accepted before the close whose producers have not stored them
  // yet are waited for: each producer notifies once it has stored its row or backed out.
  asio::awaitable<void> final_batches() {
    for (;;) {
      AssignmentRound taken = take_round();
      if (taken.batches.empty()) {
        const bool stored_later = co_await detail::wait_for_unstored_items(queue_, stop_budget_);
        if (!stored_later) co_return;
        continue;
      }
      bool failed = false;
      auto final_round = [&]() -> asio::awaitable<void> {
        const Delivery delivery = co_await deliver_round(taken.batches);
        failed = delivery.failed;
      };
      // Named first: g++ 12 miscompiles `if (!co_await ...)`.
      const bool ended = co_await detail::run_within_stop_budget(final_round(), stop_budget_);
      if (!ended) co_return;
      // A backend that fails now will not do better within the budget.
      if (failed) co_return;
    }
  }

  // The queue is closed: what it counts now, and what the loop holds (also rows of a cycle cut off
  // by the stop's budget), is all that is left to send, within what is left of the budget.
  asio::awaitable<void> final_push() {
    stop_budget_.start();
    take_refusals();
    if (queue_.size() > 0) co_await final_batches();
    const std::uint64_t undelivered =
        queue_.size() + queue_.in_flight.load(std::memory_order_acquire);
    // Named first: g++ 12 miscompiles a co_await inside an if's condition here (SIGILL).
    const bool aborted = co_await detail::loop_aborted();
    if (aborted) co_return;
    if (!queue_.claim_final_report()) co_return;
    if (undelivered > 0) {
      log_->warn("Dropped {} user assignments at shutdown after a failed push", undelivered);
    }
  }

  std::shared_ptr<state::AppState> state_;
  state::AssignmentQueue& queue_;
  std::shared_ptr<const runtime::TimeSource> time_;
  detail::StopBudget stop_budget_;
  std::shared_ptr<spdlog::logger> log_;
  std::size_t batch_limit_;
  std::size_t batches_in_flight_;
  std::chrono::nanoseconds pause_;
  PutBackRows put_back_;
  // How many queued rows the last cycle left or put back; a wait without pause looks for more.
  std::uint64_t rows_not_new_ = 0;
};

}  // namespace

asio::awaitable<void> run_assignment_flush_loop(std::shared_ptr<state::AppState> state, FlushOptions options) {
  AssignmentFlusher flusher(std::move(state), std::move(options));
  co_await flusher.run();
}

}  // namespace quennet::grpc_client
