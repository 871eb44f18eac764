#pragma once

// Starting background tasks. A task is a coroutine that nobody awaits; an exception that escapes it
// is logged at ERROR under the "quennet" target with the task's name (cancellation is not an error).

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace quennet::runtime {

void spawn_detached(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task, std::string task_name);

// Handle of a task started by spawn_abortable. Copies share the task; dropping every handle leaves
// the task running. A default-constructed handle refers to no task.
class AbortHandle {
 public:
  AbortHandle() = default;

  // Cancels the task at its current or next wait (the wait throws operation_aborted). Any thread,
  // idempotent, harmless once the task has ended.
  void abort() const;
  // True once the task has ended, whatever the way (true for a handle without a task).
  bool is_finished() const noexcept;
  // The task's end as a branch of runtime::select: ready() is is_finished(), and wait_ready()
  // completes once the task has ended (at once for a handle without a task).
  bool ready() const noexcept { return is_finished(); }
  boost::asio::awaitable<void> wait_ready() const;

  struct State;

 private:
  friend AbortHandle spawn_abortable(boost::asio::any_io_executor, boost::asio::awaitable<void>, std::string);
  explicit AbortHandle(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

// The task runs on a strand of `executor`, where its cancellation is delivered.
AbortHandle spawn_abortable(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task,
                            std::string task_name);

}  // namespace quennet::runtime
