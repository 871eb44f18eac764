#pragma once

// Helpers shared by the runtime tests: a single-threaded context stepped by the test itself, so that
// "the coroutine is now waiting" is a fact rather than a guess about timing.

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/spawn.hpp"

namespace quennet::runtime::testing {

inline bool is_aborted(std::exception_ptr error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// Runs `task` on `context` until it ends and returns its value (rethrowing its exception).
template <class T>
T run_to_end(boost::asio::io_context& context, boost::asio::awaitable<T> task) {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T v) {
    done = true;
    error = e;
    if (!e) value.emplace(std::move(v));
  });
  context.restart();
  while (!done && context.run_one() != 0) {
  }
  if (!done) throw std::logic_error("the task never ended");
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

inline void run_to_end(boost::asio::io_context& context, boost::asio::awaitable<void> task) {
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr e) {
    done = true;
    error = e;
  });
  context.restart();
  while (!done && context.run_one() != 0) {
  }
  if (!done) throw std::logic_error("the task never ended");
  if (error) std::rethrow_exception(error);
}

// Runs every handler that is ready, without waiting for timers.
inline void settle(boost::asio::io_context& context) {
  context.restart();
  context.poll();
}

// True when the context has no work left at all (no pending timer, no waiting operation).
inline bool runs_dry(boost::asio::io_context& context) {
  context.restart();
  context.poll();
  return context.stopped();
}

// The outcome of a coroutine spawned with record_into, observed from the test.
template <class T>
struct Outcome {
  bool done = false;
  std::exception_ptr error;
  std::optional<T> value;

  bool aborted() const { return done && is_aborted(error); }
};

template <class T>
auto record_into(Outcome<T>& outcome) {
  return [&outcome](std::exception_ptr error, T value) {
    outcome.done = true;
    outcome.error = error;
    if (!error) outcome.value.emplace(std::move(value));
  };
}

// The two ways a waiting task gets cancelled: through its abort handle, or through an asio
// cancellation signal bound to its completion (emitted on the test thread, which runs the context).
enum class CancelWay { abort_handle, cancellation_signal };

inline const char* name_of(CancelWay way) {
  return way == CancelWay::abort_handle ? "abort_handle" : "cancellation_signal";
}

class CancellableTask {
 public:
  CancellableTask(boost::asio::io_context& context, CancelWay way, boost::asio::awaitable<void> task) : way_(way) {
    if (way == CancelWay::abort_handle) {
      handle_ = spawn_abortable(context.get_executor(), observe(std::move(task), state_), "cancellable");
    } else {
      boost::asio::co_spawn(context, std::move(task),
                            boost::asio::bind_cancellation_slot(signal_.slot(), [state = state_](std::exception_ptr e) {
                              state->done = true;
                              state->error = e;
                            }));
    }
  }

  void cancel() {
    if (way_ == CancelWay::abort_handle)
      handle_.abort();
    else
      signal_.emit(boost::asio::cancellation_type::terminal);
  }

  bool done() const { return state_->done; }
  bool aborted() const { return state_->done && is_aborted(state_->error); }
  std::exception_ptr error() const { return state_->error; }
  const AbortHandle& handle() const { return handle_; }

 private:
  struct State {
    bool done = false;
    std::exception_ptr error;
  };

  static boost::asio::awaitable<void> observe(boost::asio::awaitable<void> task, std::shared_ptr<State> state) {
    try {
      co_await std::move(task);
      state->done = true;
    } catch (...) {
      state->done = true;
      state->error = std::current_exception();
      throw;
    }
  }

  CancelWay way_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  AbortHandle handle_;
  boost::asio::cancellation_signal signal_;
};

}  // namespace quennet::runtime::testing
