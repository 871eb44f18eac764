#include "runtime/runtime.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <gtest/gtest.h>

#include "runtime/spawn.hpp"
#include "runtime/time_source.hpp"
#include "test_support.hpp"

namespace quennet::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Outcome;
using testing::record_into;
using testing::settle;

class MainRuntimeThreads : public ::testing::TestWithParam<std::size_t> {};

TEST_P(MainRuntimeThreads, RunReturnsTheValueOfTheAsyncMain) {
  MainRuntime runtime(GetParam());
  int result = runtime.run([]() -> asio::awaitable<int> {
    co_await system_time_source()->sleep_for(1ms);
    co_return 42;
  });
  EXPECT_EQ(result, 42);
  // A second run on the same runtime works as well.
  EXPECT_EQ(runtime.run([]() -> asio::awaitable<int> { co_return 7; }), 7);
}

INSTANTIATE_TEST_SUITE_P(Counts, MainRuntimeThreads, ::testing::Values(0, 1, 4),
                         [](const auto& info) { return "threads_" + std::to_string(info.param); });

TEST(MainRuntime, RunRethrowsWhatTheAsyncMainThrew) {
  MainRuntime runtime(2);
  EXPECT_THROW(runtime.run([]() -> asio::awaitable<int> {
    co_await system_time_source()->sleep_for(1ms);
    throw std::runtime_error("start-up failed");
  }),
               std::runtime_error);
}

TEST(MainRuntime, RunEndsWhenTheRuntimeIsStopped) {
  MainRuntime runtime(2);
  std::promise<void> main_started;
  std::thread stopper([&] {
    main_started.get_future().wait();
    runtime.stop();
  });
  EXPECT_THROW(runtime.run([&]() -> asio::awaitable<int> {
    main_started.set_value();
    co_await system_time_source()->sleep_for(1h);
    co_return 0;
  }),
               std::runtime_error);
  stopper.join();
  EXPECT_THROW(runtime.run([]() -> asio::awaitable<int> { co_return 0; }), std::runtime_error);
}

TEST(MainRuntime, DestructionDoesNotWaitForTasksStillRunningAndFreesThem) {
  auto runtime = std::make_unique<MainRuntime>(2);
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> watched = held;
  std::atomic<int> resumed{0};
  std::promise<void> started;
  spawn_detached(runtime->executor(), system_time_source()->sleep_for(1h), "forever");
  spawn_detached(
      runtime->executor(),
      [](std::shared_ptr<int> held, std::promise<void>& started, std::atomic<int>& resumed) -> asio::awaitable<void> {
        started.set_value();
        co_await system_time_source()->sleep_for(1h);
        ++resumed;
        ++*held;
      }(std::move(held), started, resumed),
      "forever-too");
  started.get_future().wait();
  runtime.reset();  // returns: nothing joins the sleeping tasks
  EXPECT_EQ(resumed.load(), 0);
  // The task's frame went with the runtime instead of being left behind.
  EXPECT_TRUE(watched.expired());
}

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCallersExecutor) {
  // The caller's context outlives the runtime: a pool thread that has queued the last completion
  // may still be waking the caller's thread when the task ends, and the runtime's end joins it.
  asio::io_context caller;
  MainRuntime runtime(1);
  const auto caller_thread = std::this_thread::get_id();
  auto task = [&]() -> asio::awaitable<void> {
    std::thread::id pool_thread;
    std::string text = co_await runtime.run_blocking([&] {
      pool_thread = std::this_thread::get_id();
      return std::string("written");
    });
    EXPECT_EQ(text, "written");
    EXPECT_NE(pool_thread, caller_thread);
    EXPECT_EQ(std::this_thread::get_id(), caller_thread);

    co_await run_blocking(runtime.blocking_executor(), [] {});
    EXPECT_EQ(std::this_thread::get_id(), caller_thread);

    bool thrown = false;
    try {
      co_await runtime.run_blocking([]() -> int { throw std::runtime_error("disk full"); });
    } catch (const std::runtime_error& error) {
      thrown = std::string(error.what()) == "disk full";
    }
    EXPECT_TRUE(thrown);
    EXPECT_EQ(std::this_thread::get_id(), caller_thread);
  };
  testing::run_to_end(caller, task());
}

// Set on a thread whose copies of a CountingExecutor are to be counted.
thread_local bool counting_copies_here = false;

// An executor that counts the copies of itself made on threads that set counting_copies_here.
class CountingExecutor {
 public:
  CountingExecutor(asio::any_io_executor inner, std::atomic<int>& copies)
      : inner_(asio::require(std::move(inner), asio::execution::blocking.never)), copies_(&copies) {}
  CountingExecutor(const CountingExecutor& other) noexcept : inner_(other.inner_), copies_(other.copies_) { count(); }
  CountingExecutor& operator=(const CountingExecutor& other) noexcept {
    inner_ = other.inner_;
    copies_ = other.copies_;
    count();
    return *this;
  }

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(inner_, asio::execution::context);
  }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  CountingExecutor require(asio::execution::blocking_t::never_t) const { return *this; }
  template <class F>
  void execute(F&& f) const {
    inner_.execute(std::forward<F>(f));
  }
  friend bool operator==(const CountingExecutor& a, const CountingExecutor& b) noexcept { return a.inner_ == b.inner_; }
  friend bool operator!=(const CountingExecutor& a, const CountingExecutor& b) noexcept { return !(a == b); }

 private:
  void count() const {
    if (counting_copies_here) copies_->fetch_add(1);
  }

  asio::any_io_executor inner_;
  std::atomic<int>* copies_;
};

TEST(RunBlocking, ThePoolThreadQueuesTheCompletionWithoutCopyingTheCallersExecutor) {
  // Once the completion is queued, the caller may end and its runtime go before the pool thread
  // returns: a copy of the caller's executor dropped there last would outlive the runtime.
  MainRuntime runtime(2, 1);
  std::atomic<int> pool_copies{0};
  const CountingExecutor executor(runtime.executor(), pool_copies);
  std::promise<void> done;
  asio::co_spawn(
      asio::any_io_executor(executor),
      [&]() -> asio::awaitable<void> {
        co_await run_blocking(runtime.blocking_executor(), [] { counting_copies_here = true; });
      },
      [&](std::exception_ptr) { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(pool_copies.load(), 0);
}

TEST(RunBlocking, CancelledCallerStopsWaitingWhileTheJobRunsToItsEnd) {
  // The caller's context outlives the runtime, whose end joins the pool thread of the late job.
  asio::io_context caller;
  MainRuntime runtime(1);
  std::promise<void> job_started;
  std::promise<void> release_job;
  std::shared_future<void> released = release_job.get_future().share();
  std::atomic<bool> job_ended{false};

  asio::cancellation_signal signal;
  Outcome<int> outcome;
  asio::co_spawn(caller, runtime.run_blocking([&, released] {
    job_started.set_value();
    released.wait();
    job_ended = true;
    return 1;
  }),
                 asio::bind_cancellation_slot(signal.slot(), record_into(outcome)));
  settle(caller);
  job_started.get_future().wait();
  signal.emit(asio::cancellation_type::terminal);
  settle(caller);
  EXPECT_TRUE(outcome.aborted());
  EXPECT_FALSE(job_ended);

  release_job.set_value();
  while (!job_ended) std::this_thread::yield();
  // The job's late completion finds nobody waiting and changes nothing.
  settle(caller);
  EXPECT_TRUE(outcome.aborted());
}

}  // namespace
}  // namespace quennet::runtime
