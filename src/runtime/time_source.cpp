#include "runtime/time_source.hpp"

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
  SteadyTime deadline = duration <= std::chrono::steady_clock::duration::zero()  ? now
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
  static const std::shared_ptr<const TimeSource> source = std::make_shared<SystemTimeSource>();
  return source;
}

// A sleeper is an entry that advance() marks due; the sleeper's own timer only paces its polling.
namespace {
struct Sleeper {
  SteadyTime deadline;
  std::shared_ptr<std::atomic<bool>> due;
};
}  // namespace

struct ManualTimeSource::State {
  mutable std::mutex mutex;
  mutable std::condition_variable sleepers_changed;
  SteadyTime steady;
  WallTime wall;
  std::list<Sleeper> sleepers;
};

ManualTimeSource::ManualTimeSource()
    : ManualTimeSource(SteadyTime(std::chrono::hours(1)), WallTime(std::chrono::seconds(1'700'000'000))) {}

ManualTimeSource::ManualTimeSource(SteadyTime steady_start, WallTime wall_start) : state_(std::make_shared<State>()) {
  state_->steady = steady_start;
  state_->wall = wall_start;
}

ManualTimeSource::~ManualTimeSource() = default;

SteadyTime ManualTimeSource::steady_now() const noexcept {
  std::lock_guard lock(state_->mutex);
  return state_->steady;
}

WallTime ManualTimeSource::wall_now() const noexcept {
  std::lock_guard lock(state_->mutex);
  return state_->wall;
}

asio::awaitable<void> ManualTimeSource::sleep_until(SteadyTime deadline) const {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  auto due = std::make_shared<std::atomic<bool>>(false);
  std::list<Sleeper>::iterator entry;
  {
    std::lock_guard lock(state_->mutex);
    if (deadline <= state_->steady) {
      due->store(true);
    } else {
      entry = state_->sleepers.insert(state_->sleepers.end(), Sleeper{deadline, due});
      state_->sleepers_changed.notify_all();
    }
  }
  if (due->load()) {
    co_await asio::post(executor, asio::use_awaitable);
    co_return;
  }
  // Timers are not thread-safe and a multi-threaded executor may run this coroutine anywhere, so
  // advance() only marks the sleeper due and the sleeper polls that mark every millisecond of real
  // time; only a cancellation of the awaiting coroutine ends a wait with an error.
  for (;;) {
    try {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      if (due->load()) co_return;
      std::lock_guard lock(state_->mutex);
      // advance() may have taken the entry out between the failed wait and this lock.
      if (!due->load()) {
        state_->sleepers.erase(entry);
        state_->sleepers_changed.notify_all();
        throw;
      }
      co_return;
    }
    if (due->load()) co_return;
  }
}

void ManualTimeSource::advance(std::chrono::steady_clock::duration step) {
  std::lock_guard lock(state_->mutex);
  state_->steady += step;
  state_->wall += std::chrono::duration_cast<WallTime::duration>(step);
  for (auto it = state_->sleepers.begin(); it != state_->sleepers.end();) {
    if (it->deadline <= state_->steady) {
      it->due->store(true);
      it = state_->sleepers.erase(it);
    } else {
      ++it;
    }
  }
  state_->sleepers_changed.notify_all();
}

void ManualTimeSource::set_wall(WallTime time) {
  std::lock_guard lock(state_->mutex);
  state_->wall = time;
}

std::size_t ManualTimeSource::sleeper_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->sleepers.size();
}

bool ManualTimeSource::wait_for_sleepers(std::size_t count, std::chrono::milliseconds real_timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->sleepers_changed.wait_for(lock, real_timeout, [&] { return state_->sleepers.size() >= count; });
}

}  // namespace quennet::runtime
