/*
 * Runs two thread pools, each on its own io_context: one for coroutines and handlers, one for
 * blocking jobs. run_on_pool posts a job to the blocking pool and resumes the awaiting coroutine
 * through a PoolCall, which the job's end and a cancellation race to complete. MainRuntime::run
 * spawns the main coroutine and blocks on a condition variable until its handler reports or stop()
 * is called. The destructor stops both contexts, joins the workers, and gives blocking threads a
 * grace period before leaking the runtime's memory to them.
 */
#include "runtime/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/logging.hpp"
#include "runtime/pending_completion.hpp"

namespace quennet::runtime {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {

namespace {

// The pool thread and a cancellation race to complete the caller; the first one wins.
template <class Handler>
class PoolCall final : public PendingCompletion<Handler> {
 public:
  using PendingCompletion<Handler>::PendingCompletion;

  // The exchange lets exactly one of the job's end and the cancellation post the completion; the
  // later caller returns without touching the handler.
  void finish(error_code error) {
    if (claimed_.exchange(true, std::memory_order_acq_rel)) return;
    this->post_completion([] {}, error);
  }

 private:
  std::atomic<bool> claimed_{false};
};

template <class Call>
class CancelPoolCall {
 public:
  explicit CancelPoolCall(std::weak_ptr<Call> call) : call_(std::move(call)) {}

  void operator()(asio::cancellation_type type) {
    if (type == asio::cancellation_type::none) return;
    // The weak_ptr keeps the slot's handler from owning the call, so once the call has been
    // destroyed a late cancellation finds nothing and does nothing.
    if (auto call = call_.lock()) call->finish(asio::error::operation_aborted);
  }

 private:
  std::weak_ptr<Call> call_;
};

struct InitiatePoolCall {
  asio::any_io_executor pool;
  std::shared_ptr<BlockingJob> job;

  template <class Handler>
  void operator()(Handler&& handler) const {
    using Call = PoolCall<std::decay_t<Handler>>;
    auto call = std::make_shared<Call>(std::forward<Handler>(handler), asio::any_io_executor());
    auto slot = call->cancellation_slot();
    // Without a connected slot the caller cannot be cancelled and only the job's end completes it.
    if (slot.is_connected()) slot.template emplace<CancelPoolCall<Call>>(call);
    // The posted lambda holds the call, so it stays alive until the job ends even if a
    // cancellation has already resumed the caller.
    asio::post(pool, [call, job = job]() mutable {
      job->run();
      // The caller owns the job's function, result and exception from here on: none of them is
      // destroyed on this thread while the resumed caller may still use them.
      job.reset();
      call->finish(error_code());
    });
  }
};

}  // namespace

asio::awaitable<void> run_on_pool(asio::any_io_executor pool, std::shared_ptr<BlockingJob> job) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
      InitiatePoolCall{std::move(pool), std::move(job)}, asio::use_awaitable);
}

}  // namespace detail

namespace {

// A handler that throws a raw exception out of io_context::run would take the whole process down.
void run_logging_escapes(asio::io_context& context, std::string_view pool_name) {
  // After an exception, run() can be called again on the same context, so the loop keeps this
  // thread serving the pool; it ends only on a normal return (stop, or no work left).
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& error) {
      logging::get("quennet")->error("A handler of the {} pool failed: {}", pool_name, error.what());
    } catch (...) {
      logging::get("quennet")->error("A handler of the {} pool failed: unknown exception", pool_name);
    }
  }
}

// How long the destructor waits for blocking threads before detaching them.
constexpr auto blocking_shutdown_grace = std::chrono::seconds(2);

}  // namespace

// Shared with its own threads, which may outlive the runtime when a blocking job never returns.
struct BlockingPool {
  // The default concurrency hint: with a hint of 1 the scheduler assumes one thread and a thread that
  // finds more jobs queued would wake none of the others.
  asio::io_context context;
  // Keeps run() from returning while the queue is empty, so the pool's threads end only through
  // stop().
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::mutex mutex;
  std::condition_variable exited;
  // Number of blocking threads that have not yet left run_logging_escapes; the destructor waits
  // for it to reach 0.
  std::size_t running = 0;
};

struct MainRuntime::Impl {
  explicit Impl(std::size_t worker_threads) : context(static_cast<int>(worker_threads)) {}

  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::vector<std::thread> workers;
  std::shared_ptr<BlockingPool> blocking = std::make_shared<BlockingPool>();
  std::vector<std::thread> blocking_threads;

  std::mutex mutex;
  std::condition_variable changed;
  bool stopped = false;
};

// hardware_concurrency may answer 0 when unknown; max turns that into 1.
std::size_t MainRuntime::default_worker_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

MainRuntime::MainRuntime(std::size_t worker_threads, std::size_t blocking_threads) {
  worker_threads = std::max<std::size_t>(worker_threads, 1);
  blocking_threads = std::max<std::size_t>(blocking_threads, 1);
  impl_ = std::make_unique<Impl>(worker_threads);
  // Set before any thread starts, so an early exit cannot decrement a count that has not been
  // raised yet.
  impl_->blocking->running = blocking_threads;
  for (std::size_t i = 0; i < blocking_threads; ++i) {
    impl_->blocking_threads.emplace_back([pool = impl_->blocking] {
      run_logging_escapes(pool->context, "blocking");
      std::lock_guard lock(pool->mutex);
      --pool->running;
      pool->exited.notify_all();
    });
  }
  for (std::size_t i = 0; i < worker_threads; ++i) {
    impl_->workers.emplace_back([impl = impl_.get()] { run_logging_escapes(impl->context, "runtime"); });
  }
}

MainRuntime::~MainRuntime() {
  stop();
  for (auto& worker : impl_->workers) {
    // The destructor may run on a worker thread, and a thread cannot join itself, so that one is
    // detached.
    if (worker.get_id() == std::this_thread::get_id())
      worker.detach();
    else
      worker.join();
  }
  bool blocking_ended;
  {
    std::unique_lock lock(impl_->blocking->mutex);
    // wait_for answers the predicate: false only when 2 s pass with a blocking thread still
    // running.
    blocking_ended =
        impl_->blocking->exited.wait_for(lock, blocking_shutdown_grace, [&] { return impl_->blocking->running == 0; });
  }
  if (blocking_ended) {
    for (auto& thread : impl_->blocking_threads) thread.join();
    return;
  }
  logging::get("quennet")->warn("Blocking tasks still running at shutdown; leaving them behind");
  for (auto& thread : impl_->blocking_threads) thread.detach();
  // A stuck job still completes into the main context and the pool: both must stay valid.
  static_cast<void>(impl_.release());
}

asio::any_io_executor MainRuntime::executor() const { return impl_->context.get_executor(); }

asio::any_io_executor MainRuntime::blocking_executor() const { return impl_->blocking->context.get_executor(); }

int MainRuntime::run(std::function<asio::awaitable<int>()> main) {
  struct Outcome {
    bool done = false;
    int value = 0;
    std::exception_ptr error;
  };
  // Shared with the completion handler, which may still run after run() has thrown on a stop.
  auto outcome = std::make_shared<Outcome>();
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) throw std::runtime_error("the runtime is stopped");
  }
  asio::co_spawn(impl_->context, std::move(main), [impl = impl_.get(), outcome](std::exception_ptr error, int value) {
    std::lock_guard lock(impl->mutex);
    outcome->done = true;
    outcome->value = value;
    outcome->error = error;
    impl->changed.notify_all();
  });
  std::unique_lock lock(impl_->mutex);
  // If the main task ended and stop came too, done wins and its outcome is returned.
  impl_->changed.wait(lock, [&] { return outcome->done || impl_->stopped; });
  if (!outcome->done) throw std::runtime_error("the runtime was stopped before the main task ended");
  if (outcome->error) std::rethrow_exception(outcome->error);
  return outcome->value;
}

void MainRuntime::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopped = true;
  }
  // Wakes run() so that it throws instead of waiting for a main task whose handlers no longer run.
  impl_->changed.notify_all();
  impl_->context.stop();
  impl_->blocking->context.stop();
}

}  // namespace quennet::runtime
