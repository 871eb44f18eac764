#pragma once

// The main multi-threaded runtime: the pool that runs the background tasks and the async main, and a
// separate pool for blocking work (file writes, host-name resolution).

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace quennet::runtime {

namespace detail {

class BlockingJob {
 public:
  virtual ~BlockingJob() = default;
  virtual void run() noexcept = 0;
};

// Runs the job on `pool` and resumes the caller on its own executor. Cancellable: the caller then
// resumes at once with operation_aborted while the job runs to its end unobserved.
boost::asio::awaitable<void> run_on_pool(boost::asio::any_io_executor pool, std::shared_ptr<BlockingJob> job);

template <class F>
class BlockingCall final : public BlockingJob {
 public:
  using Result = std::invoke_result_t<F&>;
  static_assert(!std::is_reference_v<Result>, "a blocking call returns a value, not a reference");

  explicit BlockingCall(F function) : function_(std::move(function)) {}

  void run() noexcept override {
    try {
      if constexpr (std::is_void_v<Result>) {
        function_();
      } else {
        result_.emplace(function_());
      }
    } catch (...) {
      error_ = std::current_exception();
    }
  }

  Result take_result() {
    if (error_) std::rethrow_exception(error_);
    if constexpr (!std::is_void_v<Result>) return std::move(*result_);
  }

 private:
  F function_;
  std::exception_ptr error_;
  std::optional<std::conditional_t<std::is_void_v<Result>, bool, Result>> result_;
};

}  // namespace detail

// Runs `function` on the blocking pool behind `pool_executor` and resumes on the caller's executor
// with its result or its exception. A cancelled caller stops waiting; the function still runs to its
// end and its result is dropped.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::any_io_executor pool_executor, F function) {
  auto call = std::make_shared<detail::BlockingCall<F>>(std::move(function));
  co_await detail::run_on_pool(std::move(pool_executor), call);
  co_return call->take_result();
}

class MainRuntime {
 public:
  static constexpr std::size_t default_blocking_threads = 8;
  // One per hardware thread, at least 1.
  static std::size_t default_worker_threads();

  // Starts the threads at once; 0 counts as 1.
  explicit MainRuntime(std::size_t worker_threads = default_worker_threads(),
                       std::size_t blocking_threads = default_blocking_threads);
  // Stops both pools and joins their threads. Blocking jobs get a short grace period; threads that
  // are still stuck in one are left behind (with the runtime's memory) rather than waited for.
  ~MainRuntime();

  MainRuntime(const MainRuntime&) = delete;
  MainRuntime& operator=(const MainRuntime&) = delete;

  boost::asio::any_io_executor executor() const;
  boost::asio::any_io_executor blocking_executor() const;

  // Runs `main` on the pool and blocks the calling thread (which must not be one of the pool's) until
  // it ends; returns its value or rethrows its exception. Throws std::runtime_error when the runtime
  // is stopped before `main` ends. Tasks that `main` spawned keep running afterwards.
  int run(std::function<boost::asio::awaitable<int>()> main);

  // Stops running handlers on both pools; pending tasks are no longer resumed. Any thread, idempotent.
  void stop();

  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F function) const {
    return runtime::run_blocking(blocking_executor(), std::move(function));
  }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quennet::runtime
