#pragma once

// Ownership of background tasks: every task of the process is started through a TaskGroup, which
// keeps a handle of each, so that an orderly end can wait for some tasks with a bound and abort the
// others instead of leaving them detached.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/spawn.hpp"
#include "runtime/time_source.hpp"

namespace quennet::runtime {

// Thread-safe. Tasks run on strands of the group's executor and log an escaped exception as
// spawn_abortable does. Dropping the group aborts the tasks still running (it waits for none).
class TaskGroup {
 public:
  explicit TaskGroup(boost::asio::any_io_executor executor,
                     std::shared_ptr<const TimeSource> time = system_time_source());
  ~TaskGroup();

  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts the task and keeps its handle; the returned copy lets the caller wait for it or abort it.
  AbortHandle spawn(boost::asio::awaitable<void> task, std::string name);

  // Cancels every task at its current or next wait. Idempotent; tasks started later are not affected.
  void abort_all() const;

  // How many of the group's tasks have not ended yet.
  std::size_t running() const;
  // The names of those tasks, in start order.
  std::vector<std::string> running_names() const;

  // Waits until every task in `tasks` has ended or `deadline` has passed on the group's time source;
  // true when all ended. Cancellable (operation_aborted).
  boost::asio::awaitable<bool> wait_until(std::vector<AbortHandle> tasks, SteadyTime deadline) const;
  // As wait_until, for all of the group's tasks.
  boost::asio::awaitable<bool> wait_all_until(SteadyTime deadline) const;

  const std::shared_ptr<const TimeSource>& time_source() const noexcept { return time_; }

 private:
  struct Entry {
    AbortHandle handle;
    std::string name;
  };

  boost::asio::any_io_executor executor_;
  std::shared_ptr<const TimeSource> time_;
  mutable std::mutex mutex_;
  std::vector<Entry> tasks_;
};

}  // namespace quennet::runtime
