#pragma once

// Wall-clock time for the state: the times that the status record and the client store keep travel
// in files and messages as Unix milliseconds, so they are system-clock times, never monotonic ones.
// The clock is injectable so that tests can move it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace quennet::state {

// Nanosecond resolution on this platform.
using WallTime = std::chrono::system_clock::time_point;

class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual WallTime now() const noexcept = 0;
};

// The system clock, shared.
std::shared_ptr<const WallClock> system_wall_clock();

// A wall clock that moves only when told to; for tests. Thread-safe.
class ManualWallClock final : public WallClock {
 public:
  explicit ManualWallClock(WallTime start) noexcept : now_(start.time_since_epoch().count()) {}

  WallTime now() const noexcept override { return WallTime(WallTime::duration(now_.load(std::memory_order_acquire))); }
  void advance(std::chrono::nanoseconds step) noexcept;
  void set(WallTime time) noexcept { now_.store(time.time_since_epoch().count(), std::memory_order_release); }

 private:
  std::atomic<WallTime::rep> now_;
};

// later - earlier, held at the limits instead of wrapping.
std::chrono::nanoseconds saturating_difference(WallTime later, WallTime earlier) noexcept;
// a + b for durations, held at the limits instead of wrapping.
std::chrono::nanoseconds saturating_sum(std::chrono::nanoseconds a, std::chrono::nanoseconds b) noexcept;
// Milliseconds as nanoseconds, held at the limits instead of wrapping.
std::chrono::nanoseconds saturating_milliseconds(std::int64_t milliseconds) noexcept;

// A time in Unix milliseconds as a wall-clock time: negative values count as 0, values beyond the
// clock's range as its largest time.
WallTime wall_time_from_unix_ms(std::int64_t unix_ms) noexcept;

}  // namespace quennet::state
