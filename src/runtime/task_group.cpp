/*
 * Keeps a named AbortHandle for each task it starts, in a list guarded by mutex_. The queries,
 * abort_all and the waits all read that list, and the destructor aborts what still runs. Waits
 * copy the handles out first, so the awaiting happens without the lock.
 */
#include "runtime/task_group.hpp"

#include <utility>

#include "runtime/select.hpp"

namespace quennet::runtime {

namespace asio = boost::asio;

// A null time source falls back to the system one.
TaskGroup::TaskGroup(asio::any_io_executor executor, std::shared_ptr<const TimeSource> time)
    : executor_(std::move(executor)), time_(time ? std::move(time) : system_time_source()) {}

TaskGroup::~TaskGroup() { abort_all(); }

AbortHandle TaskGroup::spawn(asio::awaitable<void> task, std::string name) {
  // `name` is copied here because the entry below takes it by move.
  AbortHandle handle = spawn_abortable(executor_, std::move(task), name);
  std::lock_guard lock(mutex_);
  // Ended tasks leave the list here, so that it stays as long as the tasks that run.
  std::erase_if(tasks_, [](const Entry& entry) { return entry.handle.is_finished(); });
  tasks_.push_back(Entry{handle, std::move(name)});
  return handle;
}

void TaskGroup::abort_all() const {
  std::lock_guard lock(mutex_);
  for (const auto& entry : tasks_) entry.handle.abort();
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& entry : tasks_) count += entry.handle.is_finished() ? 0 : 1;
  return count;
}

std::vector<std::string> TaskGroup::running_names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& entry : tasks_) {
    if (!entry.handle.is_finished()) names.push_back(entry.name);
  }
  return names;
}

asio::awaitable<bool> TaskGroup::wait_until(std::vector<AbortHandle> tasks, SteadyTime deadline) const {
  Deadline limit(time_, deadline);
  for (auto& task : tasks) {
    // One Deadline serves every task, so the whole wait ends by `deadline`. Branch 1 of select is
    // that deadline, and it answers false.
    if (co_await select(task, limit) == 1) co_return false;
  }
  co_return true;
}

asio::awaitable<bool> TaskGroup::wait_all_until(SteadyTime deadline) const {
  std::vector<AbortHandle> handles;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock so the wait holds no mutex; tasks spawned later are not waited for.
    for (const auto& entry : tasks_) handles.push_back(entry.handle);
  }
  co_return co_await wait_until(std::move(handles), deadline);
}

}  // namespace quennet::runtime
