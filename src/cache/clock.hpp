#pragma once

// Time for the caches: a monotonic clock that tests can replace, and saturating arithmetic, because
// the lifetimes the edge accepts (up to 1000 years) do not fit in signed 64-bit nanoseconds.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace quennet::cache {

// Nanoseconds since an arbitrary fixed origin; never goes backwards.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t now_nanoseconds() const noexcept = 0;
};

// The process's steady clock, shared.
std::shared_ptr<const Clock> steady_clock();

// A clock that moves only when told to; for tests. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t start_nanoseconds = 0) noexcept : now_(start_nanoseconds) {}

  std::int64_t now_nanoseconds() const noexcept override { return now_.load(std::memory_order_acquire); }
  // Saturates at the largest representable time.
  void advance(std::chrono::nanoseconds step) noexcept;
  void set(std::int64_t nanoseconds) noexcept { now_.store(nanoseconds, std::memory_order_release); }

 private:
  std::atomic<std::int64_t> now_;
};

// a + b, held at the limits of std::int64_t instead of wrapping.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept;
// a - b, held at the limits of std::int64_t instead of wrapping.
std::int64_t saturating_subtract(std::int64_t a, std::int64_t b) noexcept;

// Whole seconds as nanoseconds; anything beyond about 292 years becomes nanoseconds::max(), which
// the caches treat as "does not expire within the life of the process".
std::chrono::nanoseconds saturating_seconds(std::uint64_t seconds) noexcept;

}  // namespace quennet::cache
