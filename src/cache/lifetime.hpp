#pragma once

// The lifetimes of the caches' entries and their arithmetic, which saturates (common/saturating.hpp),
// because the lifetimes the edge accepts (up to 1000 years) do not fit in signed 64-bit nanoseconds.
// The caches take their time from a runtime::TimeSource.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "common/saturating.hpp"
#include "runtime/time_source.hpp"

namespace quennet::cache {

// Whole seconds as nanoseconds; anything beyond about 292 years becomes nanoseconds::max(), which
// the caches treat as "does not expire within the life of the process".
std::chrono::nanoseconds saturating_seconds(std::uint64_t seconds) noexcept;

// When a cache's entries expire: a time to live counted from an entry's insertion or last
// replacement (`inserted_at`), a time to idle from its last use (`last_access`, an atomic that a
// use moves forward under a shared lock). Times are steady nanoseconds since the time source's
// origin.
class Lifetimes {
 public:
  Lifetimes(std::shared_ptr<const runtime::TimeSource> time, std::optional<std::chrono::nanoseconds> time_to_live,
            std::optional<std::chrono::nanoseconds> time_to_idle)
      : time_(std::move(time)), time_to_live_(time_to_live), time_to_idle_(time_to_idle) {}

  // Whether entries expire at all; when not, no time needs reading.
  bool timed() const noexcept { return time_to_live_ || time_to_idle_; }

  // Steady time as nanoseconds since its origin; a time point at the end of time stays there.
  std::int64_t now_nanoseconds() const noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time_->steady_now().time_since_epoch()).count();
  }

  std::int64_t now_if_timed() const noexcept { return timed() ? now_nanoseconds() : 0; }

  template <class Entry>
  bool is_expired(const Entry& entry, std::int64_t now) const noexcept {
    if (time_to_live_ && reached(entry.inserted_at, *time_to_live_, now)) return true;
    if (time_to_idle_ && reached(entry.last_access.load(std::memory_order_relaxed), *time_to_idle_, now)) return true;
    return false;
  }

  // A use of the entry at `now`, for its time to idle.
  template <class Entry>
  void record_use(const Entry& entry, std::int64_t now) const noexcept {
    if (time_to_idle_ && entry.last_access.load(std::memory_order_relaxed) < now) {
      entry.last_access.store(now, std::memory_order_relaxed);
    }
  }

 private:
  // A deadline that saturated at the end of time is never reached, even by a clock held there.
  static bool reached(std::int64_t start, std::chrono::nanoseconds lifetime, std::int64_t now) noexcept {
    const std::int64_t deadline = common::saturating_add(start, lifetime.count());
    return deadline != std::numeric_limits<std::int64_t>::max() && deadline <= now;
  }

  std::shared_ptr<const runtime::TimeSource> time_;
  std::optional<std::chrono::nanoseconds> time_to_live_;
  std::optional<std::chrono::nanoseconds> time_to_idle_;
};

}  // namespace quennet::cache
