/*
 * Checks how detached and abortable tasks end: an exception escaping a detached task is logged
 * once at error level with the task's name, normal ends and cancellations log nothing, and an
 * AbortHandle reports the end and stops a task even while it waits on an uncancellable post or
 * runs on several threads. Log output is read back through a ring-buffer sink attached to the
 * "quennet" logger for the length of one test case.
 */
#include "runtime/spawn.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "logging/logging.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time_source.hpp"
#include "test_support.hpp"

namespace quennet::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::settle;

// Captures what the "quennet" logger writes while it exists.
class LogCapture {
 public:
  // The sink is attached for as long as this object lives, so each case sees only the records
  // written during its own run.
  LogCapture() : logger_(logging::get("quennet")) { logger_->sinks().push_back(sink_); }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    // Removes only this capture's sink and leaves the logger's other sinks in place.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Holds at most the 16 most recent records, which is enough because each case expects one record
  // or none.
  std::vector<spdlog::details::log_msg_buffer> records() { return sink_->last_raw(); }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
};

struct FailingTask {
  const char* name;
  std::function<void()> fail;
  const char* expected_text;
};

TEST(SpawnLogging, EscapedExceptionIsLoggedAtErrorWithTheTaskName) {
  // Each case throws a different kind of exception: one with a what() text, a system error whose
  // message names the refused connection, and a non-exception value that the log can only describe
  // as unknown.
  const FailingTask cases[] = {
      {"std-exception", [] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
      {"system-error", [] { throw boost::system::system_error(asio::error::connection_refused); }, "refused"},
      {"foreign-exception", [] { throw 42; }, "unknown exception"},
  };
  for (const auto& failing : cases) {
    SCOPED_TRACE(failing.name);
    LogCapture capture;
    asio::io_context context;
    auto task = [](std::function<void()> fail) -> asio::awaitable<void> {
      // The post suspends the task once, so the throw happens after spawn_detached has returned
      // and the exception escapes from a resumed coroutine.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      fail();
    };
    spawn_detached(context.get_executor(), task(failing.fail), failing.name);
    context.run();
    auto logged = capture.records();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, spdlog::level::err);
    std::string text(logged[0].payload.begin(), logged[0].payload.end());
    EXPECT_NE(text.find(failing.name), std::string::npos) << text;
    EXPECT_NE(text.find(failing.expected_text), std::string::npos) << text;
  }
}

TEST(SpawnLogging, NormalEndsAndCancellationsAreNotErrors) {
  LogCapture capture;
  asio::io_context context;
  spawn_detached(
      context.get_executor(), []() -> asio::awaitable<void> { co_return; }(), "quiet");
  spawn_detached(
      context.get_executor(),
      []() -> asio::awaitable<void> {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        throw boost::system::system_error(asio::error::operation_aborted);
      }(),
      "cancelled-itself");
  // A one-hour sleep cannot end by itself during the test, so its end here can only come from the
  // abort.
  AbortHandle aborted = spawn_abortable(context.get_executor(), system_time_source()->sleep_for(1h), "aborted");
  // Settling first leaves the sleeper waiting on its timer before it is aborted.
  settle(context);
  aborted.abort();
  context.run();
  EXPECT_TRUE(aborted.is_finished());
  EXPECT_TRUE(capture.records().empty());
}

TEST(AbortHandle, ReportsTheEndAndToleratesRepeatedAborts) {
  // A default handle refers to no task: it counts as finished, and aborting it does nothing.
  AbortHandle none;
  EXPECT_TRUE(none.is_finished());
  none.abort();

  asio::io_context context;
  AbortHandle handle = spawn_abortable(context.get_executor(), system_time_source()->sleep_for(1h), "sleeper");
  // The copy refers to the same task, so an abort through either handle shows as finished through
  // both.
  AbortHandle copy = handle;
  settle(context);
  EXPECT_FALSE(handle.is_finished());
  handle.abort();
  copy.abort();
  settle(context);
  EXPECT_TRUE(handle.is_finished());
  EXPECT_TRUE(copy.is_finished());
  handle.abort();
  // Nothing is left on the context once the abort has ended the task, not even the one-hour timer.
  EXPECT_TRUE(testing::runs_dry(context));

  AbortHandle quick = spawn_abortable(
      context.get_executor(), []() -> asio::awaitable<void> { co_return; }(), "quick");
  settle(context);
  EXPECT_TRUE(quick.is_finished());
  quick.abort();
  settle(context);
}

TEST(AbortHandle, StopsATaskWhoseWaitsAreNotCancellableThemselves) {
  // A bare post cannot be cancelled; the abort must still take effect at the task's next co_await.
  asio::io_context context;
  int rounds = 0;
  auto busy = [&]() -> asio::awaitable<void> {
    for (;;) {
      ++rounds;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  };
  AbortHandle handle = spawn_abortable(context.get_executor(), busy(), "busy");
  // Ten single steps let the loop go round a few times before the abort.
  for (int i = 0; i < 10; ++i) context.poll_one();
  ASSERT_GT(rounds, 0);
  handle.abort();
  context.run();  // ends only once the task has ended
  EXPECT_TRUE(handle.is_finished());
}

TEST(AbortHandle, AbortFromAnotherThreadStopsATaskOnTheMultiThreadedRuntime) {
  MainRuntime runtime(4, 1);
  std::atomic<int> iterations{0};
  auto task = [&]() -> asio::awaitable<void> {
    for (;;) {
      ++iterations;
      co_await system_time_source()->sleep_for(1ms);
    }
  };
  AbortHandle handle = spawn_abortable(runtime.executor(), task(), "looping");
  while (iterations.load() < 3) std::this_thread::yield();
  // The abort comes from a thread other than the runtime's workers, and the thread is joined
  // before the test waits for the task to end.
  std::thread([handle] { handle.abort(); }).join();
  while (!handle.is_finished()) std::this_thread::yield();
  int at_end = iterations.load();
  // After the end no further iterations may follow, which shows the loop really stopped rather
  // than only being reported as finished.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(iterations.load(), at_end);
}

}  // namespace
}  // namespace quennet::runtime
