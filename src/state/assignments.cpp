#include "state/assignments.hpp"

#include <mutex>
#include <shared_mutex>
#include <variant>

#include "common/hash_mixing.hpp"
#include "runtime/per_thread_handle.hpp"
#include "runtime/thread_memo.hpp"
#include "state/evaluation_events.hpp"

namespace quennet::state {

const GenerationMap::Shard& GenerationMap::shard_for(const HashedText& feature_id) const {
  return shards_[cache::detail::mix_hash(feature_id.hash) % shard_count];
}

GenerationMap::GenerationMap()
    : id_([] {
        static std::atomic<std::uint64_t> last{0};
        return last.fetch_add(1, std::memory_order_relaxed) + 1;
      }()) {}

std::uint64_t GenerationMap::current(std::string_view feature_id) const { return current(hashed_text(feature_id)); }

// Every sticky read comes here; the thread's reader spares it the shard's read lock (two
// sequentially consistent operations on the thread's reader slot) and the map's look-up. It relies
// on entries never moving nor going once made (the atomic's address stays valid for the map's
// life) and on entries_ rising after every entry is made (an id without an entry still has none
// while entries_ reads as before).
std::uint64_t GenerationMap::current(const HashedText& feature_id, Reader& reader) const {
  if (reader.map == id_) {
    if (reader.counter) return reader.counter->load(std::memory_order_acquire);
    // No entry was made since the id had none: it still reads 0. Acquire, as reading the counter.
    if (reader.entries == entries_.load(std::memory_order_acquire)) return 0;
  }
  // Counted before looking: an entry made after the look changes the count.
  const std::uint64_t entries = entries_.load(std::memory_order_acquire);
  const Shard& shard = shard_for(feature_id);
  std::shared_lock lock(shard.mutex);
  auto found = shard.counters.find(feature_id);
  reader = Reader{id_, found == shard.counters.end() ? nullptr : &found->second, entries};
  return found == shard.counters.end() ? 0 : found->second.load(std::memory_order_acquire);
}

std::uint64_t GenerationMap::current(const HashedText& feature_id) const {
  const Shard& shard = shard_for(feature_id);
  std::shared_lock lock(shard.mutex);
  auto found = shard.counters.find(feature_id);
  // Acquire: a definition replaced before its generation advanced is seen by whoever sees the advance.
  return found == shard.counters.end() ? 0 : found->second.load(std::memory_order_acquire);
}

void GenerationMap::increment(std::string_view feature_id_text) {
  const HashedText feature_id = hashed_text(feature_id_text);
  Shard& shard = const_cast<Shard&>(shard_for(feature_id));
  {
    std::shared_lock lock(shard.mutex);
    if (auto found = shard.counters.find(feature_id); found != shard.counters.end()) {
      found->second.fetch_add(1, std::memory_order_acq_rel);
      return;
    }
  }
  std::unique_lock lock(shard.mutex);
  // Counters start at 0 (value-initialised); map nodes never move, so the atomics stay in place.
  auto [found, made] = shard.counters.try_emplace(std::string(feature_id_text));
  found->second.fetch_add(1, std::memory_order_acq_rel);
  // After the advance: a reader that still sees the old count read the id before it.
  if (made) entries_.fetch_add(1, std::memory_order_acq_rel);
}

void increment_key_counter(GenerationMap& map, std::string_view feature_id) { map.increment(feature_id); }

std::size_t AssignmentKeyHash::operator()(const AssignmentKeyView& key) const noexcept {
  return of(cache::TextHash{}(key.feature_id), key.environment_id, key.user_key);
}

namespace {

// Each part is hashed on its own and the three are mixed in order, so no separator is needed.
std::size_t mix_in(std::size_t hash, std::string_view part) noexcept {
  return cache::detail::mix_hash(hash ^ 0x9e3779b97f4a7c15ULL) ^ cache::TextHash{}(part);
}

}  // namespace

std::size_t AssignmentKeyHash::of(std::size_t feature_id_hash, std::string_view environment_id,
                                  std::string_view user_key) noexcept {
  return mix_in(mix_in(feature_id_hash, environment_id), user_key);
}

std::uint64_t estimated_assignment_bytes(const AssignmentKey& key, const StampedAssignment& value) {
  std::uint64_t total = sizeof(AssignmentKey) + sizeof(StampedAssignment) + sizeof(AssignmentRecord) +
                        key.feature_id.size() + key.environment_id.size() + key.user_key.size();
  if (value.record) {
    if (value.record->variant) total += value.record->variant->size();
    total += estimated_json_bytes(value.record->value);
    total += value.record->value_text.size();
  }
  return total;
}

AssignmentCache::AssignmentCache(std::uint64_t max_capacity, std::optional<std::chrono::nanoseconds> time_to_idle,
                                 std::shared_ptr<const runtime::TimeSource> time, std::uint64_t max_bytes)
    : assignments(cache::CacheSettings{max_capacity, std::nullopt, time_to_idle, std::move(time), 0,
                                       std::max<std::uint64_t>(max_bytes, 1)},
                  &estimated_assignment_bytes) {}

namespace {

// The hashes of a flag id and of the flag id with an environment, the first part of an assignment
// key's hash; and the reader of the flag's generation.
struct FlagEnvironmentHashes {
  std::size_t feature_id = 0;
  std::size_t with_environment = 0;
  GenerationMap::Reader generation;
};

// Each request reads the assignment of one user for a flag and environment that many users share:
// this thread remembers the hashes of those two texts (by their content), so that only the user's
// key is hashed per request. The slot is picked by where the flag id lies, which is the same for
// every request that evaluates one held definition.
FlagEnvironmentHashes& flag_environment_hashes(std::string_view feature_id, std::string_view environment_id) {
  thread_local runtime::ThreadMemo<runtime::TextPairKey, FlagEnvironmentHashes> remembered;
  auto& slot = remembered.slot(common::slot_of_address(feature_id.data()));
  const runtime::TextPairView texts{feature_id, environment_id};
  if (slot.hits(texts, std::monostate{})) return slot.value();
  const std::size_t feature_hash = cache::TextHash{}(feature_id);
  return slot.remember(texts, std::monostate{},
                       FlagEnvironmentHashes{feature_hash, mix_in(feature_hash, environment_id), {}});
}

}  // namespace

std::shared_ptr<const AssignmentRecord> get_assignment(const AssignmentCache& cache, std::string_view user_key,
                                                       std::string_view feature_id, std::string_view environment_id) {
  // The flag id's hash serves the key's hash and the generation's look-up alike: each text is
  // hashed once, the flag's and the environment's once per thread.
  FlagEnvironmentHashes& hashes = flag_environment_hashes(feature_id, environment_id);
  const HashedText feature{feature_id, hashes.feature_id};
  const HashedAssignmentKeyView key{{feature_id, environment_id, user_key}, mix_in(hashes.with_environment, user_key)};
  // A user's record is read by whichever worker serves the user: the thread's own handle spares the
  // shared count.
  auto stamped = cache.assignments.read(key, [](const StampedAssignment& stored) {
    return std::make_pair(stored.stamp, runtime::per_thread_handle(stored.record));
  });
  if (!stamped) return nullptr;
  if (stamped->first != cache.assignment_generations.current(feature, hashes.generation)) return nullptr;
  return std::move(stamped->second);
}

void put_assignment(AssignmentCache& cache, std::string_view user_key, std::string_view feature_id,
                    std::string_view environment_id, AssignmentRecord record) {
  const std::uint64_t stamp = cache.assignment_generations.current(feature_id);
  cache.assignments.insert(AssignmentKey{std::string(feature_id), std::string(environment_id), std::string(user_key)},
                           StampedAssignment{stamp, std::make_shared<const AssignmentRecord>(std::move(record))});
}

void put_assignment_if_current(AssignmentCache& cache, const MappedFeatureCache& store, std::string_view user_key,
                               const evaluator::FlagDefinition& evaluated, std::string_view environment_id,
                               AssignmentRecord record) {
  // The update stream replaces a definition before it advances the generation: a stamp read before
  // the check below is older than any replacement that the check misses. Copies of a definition
  // share its prepared rules, a replacement brings its own. A flag the store does not hold was
  // fetched for this request (another team's, or any before a team was bound) and keeps its
  // assignment. One that has just left the store may keep one too: it is served only if the flag
  // comes back, and the update stream brings it back under a new generation.
  const std::uint64_t stamp = cache.assignment_generations.current(evaluated.id);
  evaluator::FlagDefinitionHandle stored = store.get_model_by_id(evaluated.id);
  if (stored && stored->rules != evaluated.rules) return;
  cache.assignments.insert(AssignmentKey{evaluated.id, std::string(environment_id), std::string(user_key)},
                           StampedAssignment{stamp, std::make_shared<const AssignmentRecord>(std::move(record))});
}

std::uint64_t estimated_row_bytes(const AssignmentRow& row) {
  return sizeof(StampedAssignmentRow) + row.user_id.size() + row.feature_id.size() + row.environment_id.size() +
         (row.variant ? row.variant->size() : 0);
}

AssignmentQueue::AssignmentQueue(std::uint64_t capacity, std::uint64_t max_bytes)
    : ShardedQueue(static_cast<std::size_t>(capacity), max_bytes) {}

namespace {

// Queues the row, or counts why it was refused; true when it was queued.
bool push_counted(AssignmentQueue& queue, StampedAssignmentRow&& row) {
  const std::uint64_t bytes = estimated_row_bytes(row.row);
  switch (queue.try_push(std::move(row), bytes)) {
    case runtime::PushResult::accepted: return true;
    case runtime::PushResult::full:
    case runtime::PushResult::closed: queue.dropped.fetch_add(1, std::memory_order_relaxed); break;
    case runtime::PushResult::over_bytes: queue.dropped_for_bytes.fetch_add(1, std::memory_order_relaxed); break;
  }
  return false;
}

}  // namespace

void push_assignment_row(AssignmentQueue& queue, AssignmentRow row) {
  const std::uint64_t stamp = queue.queue_generations.current(row.feature_id);
  (void)push_counted(queue, StampedAssignmentRow{stamp, std::move(row)});
}

runtime::PushResult push_back_assignment_row(AssignmentQueue& queue, StampedAssignmentRow row) {
  const std::uint64_t bytes = estimated_row_bytes(row.row);
  const runtime::PushResult result = queue.try_push(std::move(row), bytes);
  switch (result) {
    case runtime::PushResult::accepted:
    case runtime::PushResult::closed: break;
    case runtime::PushResult::full: queue.dropped.fetch_add(1, std::memory_order_relaxed); break;
    case runtime::PushResult::over_bytes: queue.dropped_for_bytes.fetch_add(1, std::memory_order_relaxed); break;
  }
  return result;
}

std::optional<StampedAssignmentRow> pop_assignment_row(AssignmentQueue& queue) {
  auto taken = queue.try_take_entry();
  if (!taken) return std::nullopt;
  if (taken->item.queued_at == 0) taken->item.queued_at = taken->stamp;
  return std::optional<StampedAssignmentRow>(std::move(taken->item));
}

}  // namespace quennet::state
