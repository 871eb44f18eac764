#pragma once

// Sticky assignments: the cache that keeps a user's earlier result per flag and environment, the
// queue of new assignments for the backend, and the per-flag generation counters that make earlier
// assignments and queued rows stale once a flag changes, is disabled or disappears.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/json/value.hpp>

#include "cache/concurrent_cache.hpp"
#include "evaluator/model.hpp"
#include "runtime/read_mostly_mutex.hpp"
#include "runtime/sharded_queue.hpp"
#include "state/feature_store.hpp"
#include "state/hashed_text.hpp"

namespace quennet::state {

// A concurrent map from flag id to an unsigned 64-bit counter, in shards with a read-mostly lock
// each. An id without an entry reads 0; entries are never removed or reset. Every evaluation reads
// a counter and every evaluation of a disabled flag advances one: only the first count of an id
// takes the write lock, later ones add to the id's atomic counter under the read lock.
class GenerationMap {
 public:
  GenerationMap();
  GenerationMap(const GenerationMap&) = delete;
  GenerationMap& operator=(const GenerationMap&) = delete;

  std::uint64_t current(std::string_view feature_id) const;
  // As above, for an id hashed beforehand (hashed_text), which is then not hashed again.
  std::uint64_t current(const HashedText& feature_id) const;

  // What a thread keeps to read one id's counter again without the lock: the counter itself once
  // it exists (entries never move nor go), else the number of entries made when the id had none,
  // which stays the same while no entry is made. Filled by the first reading; it serves only the
  // map that filled it.
  struct Reader {
    std::uint64_t map = 0;
    const std::atomic<std::uint64_t>* counter = nullptr;
    std::uint64_t entries = 0;
  };
  // As above, through `reader`, which must be used with this id only.
  std::uint64_t current(const HashedText& feature_id, Reader& reader) const;
  // Creates the counter at 0 when absent, then adds 1; two concurrent increments add 2.
  void increment(std::string_view feature_id);

 private:
  static constexpr std::size_t shard_count = 16;
  struct alignas(64) Shard {
    mutable runtime::ReadMostlyMutex mutex;
    std::unordered_map<std::string, std::atomic<std::uint64_t>, HashedTextHash, HashedTextEqual> counters;
  };
  const Shard& shard_for(const HashedText& feature_id) const;

  // Unique in the process (never 0), so that a reader filled by a map that is gone serves no other.
  const std::uint64_t id_;
  // Entries made so far.
  alignas(64) std::atomic<std::uint64_t> entries_{0};
  std::array<Shard, shard_count> shards_;
};

void increment_key_counter(GenerationMap& map, std::string_view feature_id);

// What an evaluation stored for a user: handed back unchanged while its stamp is current.
struct AssignmentRecord {
  AssignmentRecord() = default;
  AssignmentRecord(std::optional<std::string> variant, boost::json::value value, evaluator::EvaluationReason reason,
                   std::string value_text = {})
      : variant(std::move(variant)), value(std::move(value)), reason(reason), value_text(std::move(value_text)) {}

  std::optional<std::string> variant;
  boost::json::value value;
  evaluator::EvaluationReason reason = evaluator::EvaluationReason::UNKNOWN;
  // The value's compact text (evaluator::write_json_value), when whoever made the record wrote it:
  // the record answers every later request of its user, and its value is then written without
  // walking it again. Empty otherwise. Weighs against the store's byte budget.
  std::string value_text;
};

// The cache key: flag id, environment id and user key, kept apart so that a "|" inside one of them
// can never make two keys equal. (Logs may still show them joined as "{}|{}|{}".)
struct AssignmentKey {
  std::string feature_id;
  std::string environment_id;
  std::string user_key;
};

// The same three parts borrowed, for look-ups that build no strings.
struct AssignmentKeyView {
  std::string_view feature_id;
  std::string_view environment_id;
  std::string_view user_key;
};

// A look-up key with its hash (AssignmentKeyHash of `key`) worked out beforehand, so that the
// cache's shard choice and its map do not each hash the three texts again.
struct HashedAssignmentKeyView {
  AssignmentKeyView key;
  std::size_t hash = 0;
};

struct AssignmentKeyHash {
  using is_transparent = void;
  std::size_t operator()(const AssignmentKeyView& key) const noexcept;
  std::size_t operator()(const AssignmentKey& key) const noexcept {
    return (*this)(AssignmentKeyView{key.feature_id, key.environment_id, key.user_key});
  }
  std::size_t operator()(const HashedAssignmentKeyView& key) const noexcept { return key.hash; }
  // The hash of a key whose flag id has the hash `feature_id_hash` (cache::TextHash).
  static std::size_t of(std::size_t feature_id_hash, std::string_view environment_id,
                        std::string_view user_key) noexcept;
};

struct AssignmentKeyEqual {
  using is_transparent = void;
  static AssignmentKeyView view(const AssignmentKey& key) noexcept {
    return {key.feature_id, key.environment_id, key.user_key};
  }
  static AssignmentKeyView view(const AssignmentKeyView& key) noexcept { return key; }
  static AssignmentKeyView view(const HashedAssignmentKeyView& key) noexcept { return key.key; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    const AssignmentKeyView left = view(a);
    const AssignmentKeyView right = view(b);
    return left.feature_id == right.feature_id && left.environment_id == right.environment_id &&
           left.user_key == right.user_key;
  }
};

struct StampedAssignment {
  std::uint64_t stamp = 0;
  std::shared_ptr<const AssignmentRecord> record;
};

// What a stored assignment weighs against the store's byte budget.
std::uint64_t estimated_assignment_bytes(const AssignmentKey& key, const StampedAssignment& value);

class AssignmentCache {
 public:
  // No time to live; `time_to_idle` none: entries never expire by idleness. Bounded by count and by
  // the entries' estimated bytes (keys, variant and value): past either bound the oldest unused
  // entries make room, as when the count is reached; an entry heavier than the whole byte budget is
  // not kept.
  AssignmentCache(std::uint64_t max_capacity, std::optional<std::chrono::nanoseconds> time_to_idle,
                  std::shared_ptr<const runtime::TimeSource> time = nullptr,
                  std::uint64_t max_bytes = 64ULL * 1024 * 1024);

  cache::ConcurrentCache<AssignmentKey, StampedAssignment, AssignmentKeyHash, AssignmentKeyEqual> assignments;
  GenerationMap assignment_generations;
};

// The record stored for (flag id, environment id, user) when its stamp equals the flag's current
// generation; null otherwise (a stale entry stays until overwritten, evicted or idle too long).
std::shared_ptr<const AssignmentRecord> get_assignment(const AssignmentCache& cache, std::string_view user_key,
                                                       std::string_view feature_id, std::string_view environment_id);
// Stores or replaces the record, stamped with the flag's current generation.
void put_assignment(AssignmentCache& cache, std::string_view user_key, std::string_view feature_id,
                    std::string_view environment_id, AssignmentRecord record);
// As put_assignment, for a record that `evaluated` produced (possibly a copy of the stored definition
// with its dependencies attached), unless `store` holds another definition for the flag by now: an
// answer of a replaced definition must not be stamped with the generation that came with its
// replacement, or it would be served until it expires. A flag the store does not hold (fetched and
// not stored: another team's, or any before a team is bound) keeps its assignment like any other.
void put_assignment_if_current(AssignmentCache& cache, const MappedFeatureCache& store, std::string_view user_key,
                               const evaluator::FlagDefinition& evaluated, std::string_view environment_id,
                               AssignmentRecord record);

// One new sticky assignment waiting for the backend.
struct AssignmentRow {
  std::string user_id;
  std::string feature_id;
  std::string environment_id;
  std::optional<std::string> variant;
  bool assigned = true;
};

struct StampedAssignmentRow {
  // The flag's queue generation when the row was queued.
  std::uint64_t stamp = 0;
  AssignmentRow row;
  // When the row was first queued (the queue's own order stamp, steady clock), set as it is first
  // taken and kept when it is put back: of two rows of one key, the one queued later is the newer,
  // wherever a failed push has put the other since. 0 until the row is first taken.
  std::uint64_t queued_at = 0;
  // Put back by the flush loop after a failed push; the loop's own mark, cleared as it takes the row.
  bool put_back = false;
};

// What a row weighs against the queue's byte budget: its texts and a fixed share. The same row
// always weighs the same.
std::uint64_t estimated_row_bytes(const AssignmentRow& row);

// The queue of new rows for the backend, a runtime::ShardedQueue: producers share no lock, rows leave
// in the order they were queued (across threads too), bounded by `capacity` rows and `max_bytes`
// estimated bytes. A row that would pass the capacity (or finds the queue closed) is refused and
// counted in `dropped`, one that would pass the byte budget in `dropped_for_bytes`. The flush loop is
// its consumer; taken rows leave the byte budget at once.
class AssignmentQueue : public runtime::ShardedQueue<StampedAssignmentRow> {
 public:
  // A capacity of 0 counts as 1; so does a byte budget of 0.
  explicit AssignmentQueue(std::uint64_t capacity, std::uint64_t max_bytes = 64ULL * 1024 * 1024);

  // Rows refused because the queue was full or closed, since the flush loop last swapped it for 0.
  std::atomic<std::uint64_t> dropped{0};
  // Rows refused because they would have passed the byte budget, likewise.
  std::atomic<std::uint64_t> dropped_for_bytes{0};
  // Rows the flush loop has taken and not settled yet (delivered, refused by the backend or put
  // back): what it has in flight. The loop's own; read by anyone.
  std::atomic<std::uint64_t> in_flight{0};
  GenerationMap queue_generations;
};

// Queues the row stamped with its flag's current queue generation, or drops and counts it when the
// queue is full or closed. Never waits.
void push_assignment_row(AssignmentQueue& queue, AssignmentRow row);
// Puts back a row taken from the queue, with the stamp it was queued with, so that a flag that moved
// on meanwhile still makes it stale, and with the time it was first queued. It goes behind the rows
// queued before it is put back, as a new row would, but keeps its age: a row of its key queued
// meanwhile is still the newer. Dropped and counted like any other row when the queue is full. A
// queue closed meanwhile refuses it without counting it: the flush loop then keeps it, and reports it
// with what it holds at the stop. Anything but accepted: the row is gone.
runtime::PushResult push_back_assignment_row(AssignmentQueue& queue, StampedAssignmentRow row);
// The oldest row, or none when the queue is empty; its queued_at is set when it had none.
std::optional<StampedAssignmentRow> pop_assignment_row(AssignmentQueue& queue);

}  // namespace quennet::state
