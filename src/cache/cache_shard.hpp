#pragma once

// One shard of a ConcurrentCache (cache/concurrent_cache.hpp): its entries with their lifetimes'
// stamps and read marks, kept in insertion order, the loads running for its keys, and the lock over
// all of them; and the second-chance ("clock") choice of the entry that leaves when the cache is
// full. The cache holds the bound and the counts over all shards, and takes the locks.

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>

#include "runtime/read_mostly_mutex.hpp"

namespace quennet::cache {

template <class Key, class Value, class Hash, class KeyEqual>
struct alignas(64) CacheShard {
  struct Entry;
  using Map = std::unordered_map<Key, Entry, Hash, KeyEqual>;
  using Node = typename Map::value_type;

  struct Entry {
    Entry(Value initial, std::int64_t now) : value(std::move(initial)), inserted_at(now), last_access(now) {}

    Value value;
    std::int64_t inserted_at;
    mutable std::atomic<std::int64_t> last_access;
    mutable std::atomic<bool> referenced{false};
    std::uint64_t weight = 0;
    // Insertion order inside the shard, oldest first. Map nodes never move, so the links stay valid.
    Node* older = nullptr;
    Node* newer = nullptr;
  };

  mutable runtime::ReadMostlyMutex mutex;
  Map map;
  Node* oldest = nullptr;
  Node* newest = nullptr;
  // Keys whose value is being loaded, with the mark of their load.
  std::unordered_map<Key, std::shared_ptr<void>, Hash, KeyEqual> loading;

  void link_newest(Node* node) {
    node->second.older = newest;
    node->second.newer = nullptr;
    if (newest) newest->second.newer = node;
    newest = node;
    if (!oldest) oldest = node;
  }

  void unlink(Node* node) {
    Entry& entry = node->second;
    if (entry.older)
      entry.older->second.newer = entry.newer;
    else
      oldest = entry.newer;
    if (entry.newer)
      entry.newer->second.older = entry.older;
    else
      newest = entry.older;
    entry.older = nullptr;
    entry.newer = nullptr;
  }

  // Second chance: a referenced entry loses its mark and goes to the new end; the first unmarked
  // (or expired) entry from the old end is the one to evict. Ends within two passes; null when the
  // shard is empty.
  template <class Expired>
  Node* second_chance_victim(Expired&& expired) {
    for (;;) {
      Node* candidate = oldest;
      if (candidate == nullptr) return nullptr;
      Entry& entry = candidate->second;
      if (expired(entry) || !entry.referenced.load(std::memory_order_relaxed)) return candidate;
      entry.referenced.store(false, std::memory_order_relaxed);
      unlink(candidate);
      link_newest(candidate);
    }
  }
};

}  // namespace quennet::cache
