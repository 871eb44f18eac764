#pragma once

// Coalesced asynchronous loading into a ConcurrentCache: for one key at most one load runs at a
// time; callers that arrive while it runs wait for it and share what it loaded, which the cache
// keeps under its own lifetime rules. Kept apart from concurrent_cache.hpp because it needs the
// coroutine runtime.
//
// A load that fails (throws, or its caller is cancelled or destroyed) hands its exception to its
// own caller only; each waiter then tries again, so one of them becomes the next loader.

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "cache/concurrent_cache.hpp"
#include "runtime/one_shot.hpp"

namespace quennet::cache {

namespace detail {

// What a load ended with; none when it failed.
template <class Value>
using LoadFlight = runtime::OneShot<std::optional<Value>>;

// Ends the load on every way out of the loader, the destruction of a never-resumed coroutine
// included, so that waiters are never left behind.
template <class Cache, class Key, class Value>
class LoadGuard {
 public:
  LoadGuard(Cache& cache, const Key& key, std::shared_ptr<void> mark, std::shared_ptr<LoadFlight<Value>> flight)
      : cache_(cache), key_(key), mark_(std::move(mark)), flight_(std::move(flight)) {}
  LoadGuard(const LoadGuard&) = delete;
  LoadGuard& operator=(const LoadGuard&) = delete;
  ~LoadGuard() { finish(std::nullopt); }

  void finish(std::optional<Value> value) {
    if (!flight_) return;
    cache_.finish_load(key_, mark_, value);
    flight_->set(std::move(value));
    flight_.reset();
  }

 private:
  Cache& cache_;
  const Key& key_;
  std::shared_ptr<void> mark_;
  std::shared_ptr<LoadFlight<Value>> flight_;
};

}  // namespace detail

// The live value under `key`, or the value that `load()` (a callable returning
// boost::asio::awaitable<Value>) produces, stored in the cache and shared with every caller that
// came for the same key while it ran. `load` runs in the caller's coroutine, so it must not await
// this function for the same key.
template <class Key, class Value, class Hash, class KeyEqual, class Load>
boost::asio::awaitable<Value> get_with(ConcurrentCache<Key, Value, Hash, KeyEqual>& cache, Key key, Load load) {
  using Flight = detail::LoadFlight<Value>;
  for (;;) {
    auto join = cache.join_load(key, [] { return std::static_pointer_cast<void>(std::make_shared<Flight>()); });
    if (join.value) co_return std::move(*join.value);
    auto flight = std::static_pointer_cast<Flight>(join.mark);

    if (join.started) {
      detail::LoadGuard<ConcurrentCache<Key, Value, Hash, KeyEqual>, Key, Value> guard(cache, key, join.mark, flight);
      Value value = co_await load();
      guard.finish(value);
      co_return value;
    }

    co_await flight->wait_ready();
    std::optional<Value> shared = *flight->value();
    if (shared) co_return std::move(*shared);
    // The load failed: try again.
  }
}

// How many callers wait for the load running for `key`; 0 when none runs.
template <class Key, class Value, class Hash, class KeyEqual>
std::size_t load_waiter_count(const ConcurrentCache<Key, Value, Hash, KeyEqual>& cache, const Key& key) {
  auto flight = std::static_pointer_cast<detail::LoadFlight<Value>>(cache.running_load(key));
  return flight ? flight->waiting() : 0;
}

}  // namespace quennet::cache
