/*
 * Provides the process clocks as one time source and a manual one for tests. The shared sleep_for
 * turns a duration into a clamped deadline and defers to the virtual sleep_until. ManualTimeSource
 * keeps everything in a shared State whose single mutex, the wait list's own, guards both times,
 * the pending-sleeper count and the short-sleep limit. Sleepers register tagged by their
 * deadline's tick count; advance() moves time and wakes those whose tag is at most the new steady
 * count. The condition variable lets a test thread block until enough sleepers are pending.
 */
#include "runtime/time_source.hpp"

#include "runtime/wait_list.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace quennet::runtime {

namespace asio = boost::asio;

asio::awaitable<void> TimeSource::sleep_for(std::chrono::steady_clock::duration duration) const {
  SteadyTime now = steady_now();
  // Clamped so the sum never overflows: a zero or negative duration sleeps until now, and a
  // duration reaching past the clock's end sleeps until SteadyTime::max().
  SteadyTime deadline = duration <= std::chrono::steady_clock::duration::zero() ? now
                        : SteadyTime::max() - now < duration                    ? SteadyTime::max()
                                                                                : now + duration;
  co_await sleep_until(deadline);
}

namespace {

class SystemTimeSource final : public TimeSource {
 public:
  SteadyTime steady_now() const noexcept override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const noexcept override { return std::chrono::system_clock::now(); }

  asio::awaitable<void> sleep_until(SteadyTime deadline) const override {
    auto executor = co_await asio::this_coro::executor;
    // An already passed deadline still posts once through the executor, so a loop of zero sleeps
    // yields instead of starving it.
    if (deadline <= std::chrono::steady_clock::now()) {
      co_await asio::post(executor, asio::use_awaitable);
      co_return;
    }
    asio::steady_timer timer(executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

std::shared_ptr<const TimeSource> system_time_source() {
  // A function-local static is built once, safely across threads, and every caller shares that one
  // instance.
  static const std::shared_ptr<const TimeSource> source = std::make_shared<SystemTimeSource>();
  return source;
}

// A sleeper waits in a wait list under the list's own mutex, tagged with its deadline; advance()
// wakes the sleepers that are due, and each completion is posted to the sleeper's own executor.
// Nothing polls, and nothing touches a timer from another thread.
struct ManualTimeSource::State {
  mutable detail::WaitList sleepers;
  mutable std::condition_variable sleepers_changed;
  // Guarded by sleepers.mutex().
  SteadyTime steady;
  WallTime wall;
  std::size_t sleeping = 0;
  std::chrono::steady_clock::duration short_sleep_limit{0};

  // Deadlines at or before the clock's epoch all map to tag 0; later ones keep their tick count,
  // so tag order follows deadline order. A deadline at count 5000 is due once steady reaches count
  // 5000.
  static std::size_t tag_of(SteadyTime deadline) noexcept {
    const auto count = deadline.time_since_epoch().count();
    return count <= 0 ? 0 : static_cast<std::size_t>(count);
  }

  // Mutex held. Moves both times and lets out the sleepers that are due.
  void advance_locked(std::chrono::steady_clock::duration step);

  struct Registration {
    State* state;
    SteadyTime deadline;
    bool counted = false;
  };
  // Mutex held. Counts the sleeper in when it has to wait.
  static bool due_or_count_in(void* context) {
    auto* registration = static_cast<Registration*>(context);
    State& state = *registration->state;
    // Rechecked here under the mutex because advance() may have run between sleep_until's own
    // check and this registration.
    if (registration->deadline <= state.steady) return true;
    ++state.sleeping;
    registration->counted = true;
    // Wakes wait_for_sleepers(), which waits for the count to rise.
    state.sleepers_changed.notify_all();
    return false;
  }
  // Mutex held. Counts every sleeper it lets go out.
  static bool due_and_count_out(void* context, std::size_t tag) {
    auto* state = static_cast<State*>(context);
    // A tag beyond the current steady count is not yet due; every waiter in the list was counted
    // in, so each one let out is counted out.
    if (tag > tag_of(state->steady)) return false;
    --state->sleeping;
    return true;
  }
};

ManualTimeSource::ManualTimeSource()
    : ManualTimeSource(SteadyTime(std::chrono::hours(1)), WallTime(std::chrono::seconds(1'700'000'000))) {}

ManualTimeSource::ManualTimeSource(SteadyTime steady_start, WallTime wall_start) : state_(std::make_shared<State>()) {
  state_->steady = steady_start;
  state_->wall = wall_start;
}

ManualTimeSource::~ManualTimeSource() = default;

SteadyTime ManualTimeSource::steady_now() const noexcept {
  std::lock_guard lock(state_->sleepers.mutex());
  return state_->steady;
}

WallTime ManualTimeSource::wall_now() const noexcept {
  std::lock_guard lock(state_->sleepers.mutex());
  return state_->wall;
}

asio::awaitable<void> ManualTimeSource::sleep_until(SteadyTime deadline) const {
  // The coroutine holds its own reference, so State outlives the source while the sleeper is
  // suspended.
  auto state = state_;
  State::Registration registration{state.get(), deadline};
  {
    std::lock_guard lock(state->sleepers.mutex());
    // Example with a 50 ms limit: a deadline 30 ms ahead advances time by 30 ms and completes
    // below; one 80 ms ahead waits for the test.
    if (deadline > state->steady && deadline - state->steady <= state->short_sleep_limit) {
      state->advance_locked(deadline - state->steady);
    }
    if (deadline <= state->steady) {
      // SteadyTime::min() marks the sleep as already due, carrying the decision made under the
      // lock past its release; a real deadline of min() is due anyway.
      registration.deadline = SteadyTime::min();
    }
  }
  if (registration.deadline == SteadyTime::min()) {
    auto executor = co_await asio::this_coro::executor;
    // Passes through the executor once, as the TimeSource contract asks of reached deadlines.
    co_await asio::post(executor, asio::use_awaitable);
    co_return;
  }
  try {
    // The tag is the unclamped deadline's count; due_or_count_in decides under the mutex whether
    // to wait and counts the sleeper in only if it does.
    co_await state->sleepers.wait(&State::due_or_count_in, &registration, State::tag_of(deadline));
  } catch (const boost::system::system_error&) {
    // Cancelled: advance() has not let this sleeper out (a cancellation may also come before it
    // was counted in).
    std::lock_guard lock(state->sleepers.mutex());
    // counted stays false when the cancellation came before registration, since the ready check is
    // then never run.
    if (registration.counted) {
      --state->sleeping;
      state->sleepers_changed.notify_all();
    }
    throw;
  }
}

void ManualTimeSource::State::advance_locked(std::chrono::steady_clock::duration step) {
  // Held at the end of time instead of wrapping.
  const auto room = SteadyTime::max() - steady;
  // Saturates at the end of time: a step of at least the remaining room sets max().
  steady = step >= room ? SteadyTime::max() : steady + step;
  // The cast truncates the step to the system clock's tick before it is added to wall time.
  const auto wall_step = std::chrono::duration_cast<WallTime::duration>(step);
  const auto wall_room = WallTime::max() - wall;
  wall = wall_step >= wall_room ? WallTime::max() : wall + wall_step;
  // Both times move before any sleeper is woken, so a woken sleeper that reads the time sees the
  // new values.
  sleepers.wake_all_where(&State::due_and_count_out, this);
  sleepers_changed.notify_all();
}

void ManualTimeSource::advance(std::chrono::steady_clock::duration step) {
  std::lock_guard lock(state_->sleepers.mutex());
  state_->advance_locked(step);
}

void ManualTimeSource::pass_short_sleeps(std::chrono::steady_clock::duration limit) {
  std::lock_guard lock(state_->sleepers.mutex());
  state_->short_sleep_limit = limit;
}

void ManualTimeSource::set_wall(WallTime time) {
  std::lock_guard lock(state_->sleepers.mutex());
  // No sleeper is woken: sleepers follow steady time only.
  state_->wall = time;
}

std::size_t ManualTimeSource::sleeper_count() const {
  std::lock_guard lock(state_->sleepers.mutex());
  return state_->sleeping;
}

bool ManualTimeSource::wait_for_sleepers(std::size_t count, std::chrono::milliseconds real_timeout) const {
  std::unique_lock lock(state_->sleepers.mutex());
  // The predicate is rechecked after every notification; on timeout its last value is returned.
  return state_->sleepers_changed.wait_for(lock, real_timeout, [&] { return state_->sleeping >= count; });
}

}  // namespace quennet::runtime
