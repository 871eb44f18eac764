#pragma once

// A concurrent cache bounded by capacity, with an optional time to live and time to idle.
//
// The keys are spread over shards; each shard has its own read-write lock, so reads on different
// shards never meet and reads on one shard share its lock. That lock counts each thread's reads on
// a cache line of the thread's own (runtime/read_mostly_mutex.hpp), so that readers on many cores
// do not pass one line around; a write waits for every reader to leave. Hence a callback that runs
// under a shard's read lock (read, for_each) must not use this cache at all, not even to read.
// The bound is exact for the whole cache: an insert takes a place from one atomic count. When the
// cache is full, the inserting shard evicts by the second-chance ("clock") rule: entries leave
// roughly in insertion order, except that an entry read since the rule last passed it gets one
// more round. Reads mark entries with an atomic flag under the shared lock, so they never need the
// exclusive one.
//
// Expired entries are never returned. They are dropped from memory when a write meets them (at the
// front of the insertion order, or while evicting) or by run_pending_tasks().
//
// Times are the steady time of an injectable runtime::TimeSource; lifetimes saturate (see
// cache/lifetime.hpp), so a lifetime of 1000 years simply never ends.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "cache/cache_shard.hpp"
#include "cache/lifetime.hpp"
#include "common/hash_mixing.hpp"
#include "runtime/read_mostly_mutex.hpp"
#include "runtime/time_source.hpp"

namespace quennet::cache {

struct CacheSettings {
  // None: no bound. 0: the cache holds nothing.
  std::optional<std::uint64_t> max_capacity;
  // An entry expires this long after its insertion or last replacement.
  std::optional<std::chrono::nanoseconds> time_to_live;
  // An entry expires this long after its last read, insertion or replacement.
  std::optional<std::chrono::nanoseconds> time_to_idle;
  // Null: the process's time source.
  std::shared_ptr<const runtime::TimeSource> time;
  // 0: chosen from the capacity. Rounded down to a power of two.
  std::size_t shard_count = 0;
  // None: no bound on the entries' summed weight. With a bound and a weigher (see ConcurrentCache),
  // the cache evicts as for the capacity until a new entry fits, and refuses an entry heavier than
  // the whole bound (dropping the entry it would have replaced).
  std::optional<std::uint64_t> max_weight = std::nullopt;
};

// Hash of text keys that also accepts std::string_view and C strings, so that look-ups need no
// std::string. Deliberately not noexcept: libstdc++ then keeps each key's hash in its node, so a
// look-up compares stored hashes before texts and a rehash never hashes a stored key again (with
// a noexcept hash it re-hashes the neighbouring keys on every look-up).
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

namespace detail {

// Spreads the bits of a hash so that the shard index does not repeat the map's own bucket choice.
inline std::size_t mix_hash(std::size_t hash) noexcept { return common::spread_hash_bits(hash); }

// The shards a cache of these settings is spread over: a power of two.
std::size_t choose_shard_count(const CacheSettings& settings);

}  // namespace detail

template <class Key, class Value, class Hash = std::hash<Key>, class KeyEqual = std::equal_to<>>
class ConcurrentCache {
 public:
  // An entry's weight, taken when it is inserted; used only with CacheSettings::max_weight.
  using Weigher = std::function<std::uint64_t(const Key&, const Value&)>;

  explicit ConcurrentCache(CacheSettings settings, Weigher weigher = nullptr)
      : lifetimes_(settings.time ? std::move(settings.time) : runtime::system_time_source(), settings.time_to_live,
                   settings.time_to_idle),
        bounded_(settings.max_capacity.has_value()),
        capacity_(settings.max_capacity.value_or(0)),
        weighted_(settings.max_weight.has_value() && weigher != nullptr),
        max_weight_(settings.max_weight.value_or(0)),
        weigher_(std::move(weigher)),
        shard_count_(detail::choose_shard_count(settings)),
        shards_(std::make_unique<Shard[]>(shard_count_)) {}

  ConcurrentCache(const ConcurrentCache&) = delete;
  ConcurrentCache& operator=(const ConcurrentCache&) = delete;
  ~ConcurrentCache() = default;

  // A copy of the live value under the key. Counts as a use (time to idle, eviction).
  template <class K>
  std::optional<Value> get(const K& key) const {
    return read(key, [](const Value& value) { return value; });
  }

  // Calls read(value) on the live value under the key, under the shard's shared lock, and returns
  // what it returns; none when there is no live value. Spares copying a large value to look at a
  // part of it. Counts as a use. `read` must be short and must not use this cache.
  template <class K, class F>
  auto read(const K& key, F&& read) const -> std::optional<std::invoke_result_t<F, const Value&>> {
    const std::int64_t now = now_if_timed();
    const Shard& shard = shard_for(key);
    std::shared_lock lock(shard.mutex);
    const Entry* live = use_live(shard, key, now);
    if (live == nullptr) return std::nullopt;
    return std::forward<F>(read)(live->value);
  }

  template <class K>
  bool contains(const K& key) const {
    const std::int64_t now = now_if_timed();
    const Shard& shard = shard_for(key);
    std::shared_lock lock(shard.mutex);
    auto found = shard.map.find(key);
    return found != shard.map.end() && !is_expired(found->second, now);
  }

  // Inserts or replaces; a replaced entry starts a new lifetime.
  void insert(Key key, Value value) {
    const std::int64_t now = now_if_timed();
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    insert_locked(shard, std::move(key), std::move(value), now);
  }

  // Removes the entry; returns its value when it was live.
  template <class K>
  std::optional<Value> remove(const K& key) {
    const std::int64_t now = now_if_timed();
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    auto found = shard.map.find(key);
    if (found == shard.map.end()) return std::nullopt;
    std::optional<Value> removed;
    if (!is_expired(found->second, now)) removed.emplace(std::move(found->second.value));
    erase_locked(shard, found);
    return removed;
  }

  // The live value under the key, or the value that `make()` returns, inserted under the key.
  // `make` runs under the shard's exclusive lock: it must be short and must not use this cache.
  template <class F>
  Value get_or_insert_with(Key key, F&& make) {
    const std::int64_t now = now_if_timed();
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    if (const Entry* live = use_live(shard, key, now)) return live->value;
    Value value = std::forward<F>(make)();
    insert_locked(shard, std::move(key), value, now);
    return value;
  }

  // Coalesced loading (cache/coalesced_loading.hpp builds on these two). A load is marked per key
  // in the key's shard, under the shard's lock, so that callers for one key meet without a lock
  // shared by the whole cache.
  struct LoadJoin {
    std::optional<Value> value;  // the live value: no load needed
    std::shared_ptr<void> mark;  // otherwise the mark of the load running for the key
    bool started = false;        // true when the mark was made by this call: the caller loads
  };

  // The live value under the key (a use of it); otherwise the mark of the load that runs for the
  // key, made with make_mark() and recorded when none runs. `make_mark` runs under the shard's
  // exclusive lock: it must be short and must not use this cache.
  template <class MakeMark>
  LoadJoin join_load(const Key& key, MakeMark&& make_mark) {
    const std::int64_t now = now_if_timed();
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    if (const Entry* live = use_live(shard, key, now)) return LoadJoin{live->value, nullptr, false};
    if (auto running = shard.loading.find(key); running != shard.loading.end()) {
      return LoadJoin{std::nullopt, running->second, false};
    }
    std::shared_ptr<void> mark = std::forward<MakeMark>(make_mark)();
    shard.loading.emplace(key, mark);
    return LoadJoin{std::nullopt, std::move(mark), true};
  }

  // Ends the load marked `mark`: inserts `value` when there is one and drops the mark, under one
  // lock, so that a caller always finds either the value or a running load. Does nothing to the
  // marks of other loads.
  void finish_load(const Key& key, const std::shared_ptr<void>& mark, std::optional<Value> value) {
    const std::int64_t now = now_if_timed();
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    if (value) insert_locked(shard, key, std::move(*value), now);
    if (auto running = shard.loading.find(key); running != shard.loading.end() && running->second == mark) {
      shard.loading.erase(running);
    }
  }

  // The mark of the load running for the key; null when none runs.
  std::shared_ptr<void> running_load(const Key& key) const {
    const Shard& shard = shard_for(key);
    std::shared_lock lock(shard.mutex);
    auto running = shard.loading.find(key);
    return running == shard.loading.end() ? nullptr : running->second;
  }

  // Loads that are running (marked and not yet finished).
  std::size_t running_load_count() const {
    std::size_t running = 0;
    for (std::size_t index = 0; index < shard_count_; ++index) {
      const Shard& shard = shards_[index];
      std::shared_lock lock(shard.mutex);
      running += shard.loading.size();
    }
    return running;
  }

  // Drops every entry. Running loads go on and insert what they load.
  void invalidate_all() {
    for (std::size_t index = 0; index < shard_count_; ++index) {
      Shard& shard = shards_[index];
      std::unique_lock lock(shard.mutex);
      count_.fetch_sub(shard.map.size(), std::memory_order_acq_rel);
      if (weighted_) {
        std::uint64_t weight = 0;
        for (const auto& [key, entry] : shard.map) weight += entry.weight;
        weight_.fetch_sub(weight, std::memory_order_acq_rel);
      }
      shard.map.clear();
      shard.oldest = nullptr;
      shard.newest = nullptr;
    }
  }

  // Calls visit(key, value) for every live entry, one shard at a time under that shard's shared
  // lock: `visit` must be short and must not use this cache. Entries written meanwhile on
  // other shards may or may not be seen; none is seen twice. Not a use of the entries.
  template <class F>
  void for_each(F&& visit) const {
    const std::int64_t now = now_if_timed();
    for (std::size_t index = 0; index < shard_count_; ++index) {
      const Shard& shard = shards_[index];
      std::shared_lock lock(shard.mutex);
      for (const auto& [key, entry] : shard.map) {
        if (!is_expired(entry, now)) visit(key, entry.value);
      }
    }
  }

  // Entries held, expired ones not yet dropped included.
  std::uint64_t entry_count() const noexcept { return count_.load(std::memory_order_acquire); }
  // Their summed weight (0 without a weight bound).
  std::uint64_t total_weight() const noexcept { return weight_.load(std::memory_order_acquire); }

  // Drops every expired entry from memory now.
  void run_pending_tasks() {
    if (!lifetimes_.timed()) return;
    const std::int64_t now = lifetimes_.now_nanoseconds();
    for (std::size_t index = 0; index < shard_count_; ++index) {
      Shard& shard = shards_[index];
      std::unique_lock lock(shard.mutex);
      for (auto position = shard.map.begin(); position != shard.map.end();) {
        auto next = std::next(position);
        if (is_expired(position->second, now)) erase_locked(shard, position);
        position = next;
      }
    }
  }

  std::size_t shard_count() const noexcept { return shard_count_; }

  // Makes room for `entries` more entries (at most the bound), spread over the shards, so that a
  // bulk load does not grow each shard's table step by step. Changes no entry.
  void reserve(std::uint64_t entries) {
    if (bounded_) entries = std::min(entries, capacity_);
    // Keys do not spread evenly: leave each shard a quarter more than its share.
    const std::uint64_t share = entries / shard_count_;
    const std::size_t per_shard = static_cast<std::size_t>(share + share / 4 + 8);
    for (std::size_t index = 0; index < shard_count_; ++index) {
      Shard& shard = shards_[index];
      std::unique_lock lock(shard.mutex);
      shard.map.reserve(shard.map.size() + per_shard);
    }
  }

 private:
  using Shard = CacheShard<Key, Value, Hash, KeyEqual>;
  using Entry = typename Shard::Entry;
  using Map = typename Shard::Map;
  using Node = typename Shard::Node;

  template <class K>
  std::size_t shard_index(const K& key) const {
    return detail::mix_hash(Hash{}(key)) & (shard_count_ - 1);
  }
  template <class K>
  Shard& shard_for(const K& key) {
    return shards_[shard_index(key)];
  }
  template <class K>
  const Shard& shard_for(const K& key) const {
    return shards_[shard_index(key)];
  }

  std::int64_t now_if_timed() const noexcept { return lifetimes_.now_if_timed(); }

  bool is_expired(const Entry& entry, std::int64_t now) const noexcept { return lifetimes_.is_expired(entry, now); }

  void touch(const Entry& entry, std::int64_t now) const noexcept {
    lifetimes_.record_use(entry, now);
    // Only a bounded cache evicts; skip the store when the flag is already up to spare the line.
    if ((bounded_ || weighted_) && !entry.referenced.load(std::memory_order_relaxed)) {
      entry.referenced.store(true, std::memory_order_relaxed);
    }
  }

  // The live entry under the key in `shard` (whose lock is held), counted as a use; null when there
  // is none.
  template <class K>
  const Entry* use_live(const Shard& shard, const K& key, std::int64_t now) const {
    auto found = shard.map.find(key);
    if (found == shard.map.end() || is_expired(found->second, now)) return nullptr;
    touch(found->second, now);
    return &found->second;
  }

  void erase_locked(Shard& shard, typename Map::iterator position) {
    shard.unlink(&*position);
    if (weighted_) weight_.fetch_sub(position->second.weight, std::memory_order_acq_rel);
    shard.map.erase(position);
    count_.fetch_sub(1, std::memory_order_acq_rel);
  }

  void erase_node_locked(Shard& shard, Node* node) {
    erase_locked(shard, shard.map.find(node->first));
  }

  // Takes one place of the bound for a new entry of `shard` (whose lock is held), evicting when the
  // cache is full: from this shard, or, when it has nothing to give, from the first other shard
  // that is free to lock. False when no place could be made; the new entry is then not admitted.
  bool reserve_place(Shard& shard, std::int64_t now, std::uint64_t weight) {
    for (;;) {
      std::uint64_t count = count_.load(std::memory_order_acquire);
      std::uint64_t held = weight_.load(std::memory_order_acquire);
      const bool count_fits = !bounded_ || count < capacity_;
      const bool weight_fits = !weighted_ || held <= max_weight_ - weight;
      if (count_fits && weight_fits) {
        if (!count_.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) continue;
        if (weighted_ && !weight_.compare_exchange_weak(held, held + weight, std::memory_order_acq_rel)) {
          count_.fetch_sub(1, std::memory_order_acq_rel);
          continue;
        }
        return true;
      }
      if (bounded_ && capacity_ == 0) return false;
      if (shard.oldest != nullptr) {
        evict_one(shard, now);
      } else if (!evict_from_another_shard(shard, now)) {
        return false;
      }
    }
  }

  bool evict_from_another_shard(const Shard& held, std::int64_t now) {
    for (std::size_t index = 0; index < shard_count_; ++index) {
      Shard& other = shards_[index];
      if (&other == &held) continue;
      std::unique_lock lock(other.mutex, std::try_to_lock);
      if (!lock.owns_lock() || other.oldest == nullptr) continue;
      evict_one(other, now);
      return true;
    }
    return false;
  }

  void insert_locked(Shard& shard, Key key, Value value, std::int64_t now) {
    auto found = shard.map.find(key);
    std::uint64_t weight = 0;
    if (weighted_) {
      weight = weigher_(key, value);
      // A replaced entry leaves and the new one is admitted like any other, so its weight is
      // reserved and the old one's given back.
      if (found != shard.map.end()) {
        erase_locked(shard, found);
        found = shard.map.end();
      }
      if (weight > max_weight_) return;
    }
    if (found != shard.map.end()) {
      Entry& entry = found->second;
      entry.value = std::move(value);
      entry.inserted_at = now;
      entry.last_access.store(now, std::memory_order_relaxed);
      entry.referenced.store(false, std::memory_order_relaxed);
      shard.unlink(&*found);
      shard.link_newest(&*found);
      return;
    }
    drop_expired_oldest(shard, now);
    if (bounded_ || weighted_) {
      if (!reserve_place(shard, now, weight)) return;
    } else {
      count_.fetch_add(1, std::memory_order_acq_rel);
    }
    auto [position, inserted] = shard.map.try_emplace(std::move(key), std::move(value), now);
    position->second.weight = weight;
    shard.link_newest(&*position);
  }

  // Keeps a cache without a bound from growing with expired entries: each insert drops a few expired
  // ones from the old end, more than it adds.
  void drop_expired_oldest(Shard& shard, std::int64_t now) {
    if (!lifetimes_.timed()) return;
    for (int budget = 4; budget > 0 && shard.oldest && is_expired(shard.oldest->second, now); --budget) {
      erase_node_locked(shard, shard.oldest);
    }
  }

  // Evicts the entry the shard's second-chance rule chooses, if any.
  void evict_one(Shard& shard, std::int64_t now) {
    if (Node* victim = shard.second_chance_victim([&](const Entry& entry) { return is_expired(entry, now); })) {
      erase_node_locked(shard, victim);
    }
  }

  Lifetimes lifetimes_;
  bool bounded_;
  std::uint64_t capacity_;
  bool weighted_;
  std::uint64_t max_weight_;
  Weigher weigher_;
  std::atomic<std::uint64_t> weight_{0};
  // Entries held across all shards; with a bound, places are taken here before an entry goes in.
  std::atomic<std::uint64_t> count_{0};
  std::size_t shard_count_;
  std::unique_ptr<Shard[]> shards_;
};

// The common case: text keys with look-ups by std::string_view.
template <class Value>
using TextKeyCache = ConcurrentCache<std::string, Value, TextHash, std::equal_to<>>;

}  // namespace quennet::cache
