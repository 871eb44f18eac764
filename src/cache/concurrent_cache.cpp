#include "cache/concurrent_cache.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>

namespace quennet::cache::detail {

std::size_t choose_shard_count(const CacheSettings& settings) {
  constexpr std::size_t max_shards = 16;
  // Below this many entries per shard an unlucky spread of keys would evict too early.
  constexpr std::uint64_t min_entries_per_shard = 256;
  std::size_t wanted = settings.shard_count;
  if (wanted == 0) {
    wanted = max_shards;
    if (settings.max_capacity) {
      wanted =
          static_cast<std::size_t>(std::min<std::uint64_t>(max_shards, *settings.max_capacity / min_entries_per_shard));
    }
  }
  return std::bit_floor(std::clamp<std::size_t>(wanted, 1, 1024));
}

}  // namespace quennet::cache::detail
