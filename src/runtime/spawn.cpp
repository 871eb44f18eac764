#include "runtime/spawn.hpp"

#include <atomic>
#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "logging/logging.hpp"
#include "runtime/wait_list.hpp"

namespace quennet::runtime {

namespace asio = boost::asio;

namespace {

// co_spawn with `detached` would drop an escaped exception without a trace.
asio::awaitable<void> run_logged(asio::awaitable<void> task, std::string task_name) {
  try {
    co_await std::move(task);
  } catch (const boost::system::system_error& error) {
    if (error.code() == asio::error::operation_aborted) co_return;
    logging::get("quennet")->error("Task '{}' failed: {}", task_name, error.what());
  } catch (const std::exception& error) {
    logging::get("quennet")->error("Task '{}' failed: {}", task_name, error.what());
  } catch (...) {
    logging::get("quennet")->error("Task '{}' failed: unknown exception", task_name);
  }
}

}  // namespace

struct AbortHandle::State {
  explicit State(asio::any_io_executor executor)
      : strand(asio::make_strand(std::move(executor))),
        never_blocking(asio::require(strand, asio::execution::blocking.never)) {}

  asio::strand<asio::any_io_executor> strand;
  // The same strand, for abort(): queueing through it makes no copy of the strand on the aborting
  // thread, which may be a gRPC thread that returns only after the runtime is gone.
  asio::strand<asio::any_io_executor> never_blocking;
  // Emitted and released on the strand only.
  asio::cancellation_signal signal;
  std::atomic<bool> abort_requested{false};
  std::atomic<bool> finished{false};
  // Coroutines waiting for the end; `finished` is set under its mutex.
  detail::WaitList end_waiters;
};

void spawn_detached(asio::any_io_executor executor, asio::awaitable<void> task, std::string task_name) {
  asio::co_spawn(executor, run_logged(std::move(task), std::move(task_name)), asio::detached);
}

AbortHandle spawn_abortable(asio::any_io_executor executor, asio::awaitable<void> task, std::string task_name) {
  auto state = std::make_shared<AbortHandle::State>(std::move(executor));
  asio::co_spawn(state->strand, run_logged(std::move(task), std::move(task_name)),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) {
                   std::lock_guard lock(state->end_waiters.mutex());
                   state->finished.store(true, std::memory_order_release);
                   state->end_waiters.wake_all();
                 }));
  return AbortHandle(std::move(state));
}

void AbortHandle::abort() const {
  if (!state_ || state_->abort_requested.exchange(true)) return;
  state_->never_blocking.execute([state = state_] {
    // After the end the signal's handlers refer to operations that are gone.
    if (!state->finished.load(std::memory_order_acquire)) state->signal.emit(asio::cancellation_type::terminal);
  });
}

asio::awaitable<void> AbortHandle::wait_ready() const {
  if (!state_) co_return;
  auto state = state_;
  co_await state->end_waiters.wait(
      [](void* context) { return static_cast<State*>(context)->finished.load(std::memory_order_acquire); },
      state.get());
}

bool AbortHandle::is_finished() const noexcept { return !state_ || state_->finished.load(std::memory_order_acquire); }

}  // namespace quennet::runtime
