#pragma once

// Internal to the gRPC layer: included by its .cpp files and pending_value.hpp only.
//
// The waits of a runtime's coroutines for values that grpc++ produces on its own threads. A grpc++
// call can outlive the runtime of the coroutines that use it; if the runtime were torn down while
// grpc++ still owed one of them a value, the value would later be posted into a runtime that is
// gone. So the waits of a runtime are registered with it: as its execution context shuts down, each
// wait still open is hurried (its call cancelled, so that grpc++ delivers at once) and the shutdown
// waits until grpc++ has delivered them all, a few seconds at most. A delivered value is queued in
// the context before its wait is closed, and the context's own shutdown then lets it go with the
// coroutine. A value that comes after the shutdown has given up is not queued: the context is gone,
// and so is everything the wait's coroutine refers to (its frame, its executor, its count of
// outstanding work), which is therefore kept as it is for the rest of the process instead of being
// let go into freed memory.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

namespace quennet::rpc::detail {

class ForeignWaits final : public boost::asio::execution_context::service {
 public:
  struct State;

  // An open wait; closed once its value has been queued in the context (or when dropped).
  class Registration {
   public:
    Registration() = default;
    Registration(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    // The moved-from registration is left without state: its close does nothing.
    Registration(Registration&& other) noexcept = default;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { close(); }

    void close();

    // Runs `queue`, which queues the wait's value in the context, and closes the wait; or, once the
    // context's shutdown has given up waiting, does neither and answers false: nothing of the
    // context may be touched then. The state this needs is held by the registration itself, so it
    // outlives the context.
    template <class Queue>
    bool deliver(Queue&& queue);

   private:
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  static boost::asio::execution_context::id id;

  explicit ForeignWaits(boost::asio::execution_context& context);

  // Registers a wait of a coroutine running on `executor`; `hurry` (may be empty) makes grpc++
  // deliver its value soon.
  static Registration open(const boost::asio::any_io_executor& executor, std::function<void()> hurry);

  // Keeps what refers to a context that is gone (see above) for the rest of the process.
  static void abandon(std::shared_ptr<void> held);

  // How long a shutdown waits for grpc++ to deliver what it still owes.
  static constexpr std::chrono::seconds teardown_grace{10};
  // The same for the waits of one context, for a test that cannot wait that long; set before the
  // context shuts down.
  static void set_teardown_grace(boost::asio::execution_context& context, std::chrono::milliseconds grace);

 private:
  void shutdown() override;

  std::shared_ptr<State> state_;
  std::chrono::milliseconds grace_ = teardown_grace;
};

struct ForeignWaits::State {
  // Closes the wait; its hurry, or nothing when it was closed already.
  std::function<void()> take_locked(std::uint64_t id) {
    auto found = open.find(id);
    if (found == open.end()) return {};
    std::function<void()> hurry = std::move(found->second);
    open.erase(found);
    if (open.empty()) closed.notify_all();
    return hurry;
  }

  std::mutex mutex;
  std::condition_variable closed;
  std::uint64_t next_id = 0;
  std::unordered_map<std::uint64_t, std::function<void()>> open;  // the hurry of each open wait
  // The shutdown gave up: no value is queued any more.
  bool abandoned = false;
};

template <class Queue>
bool ForeignWaits::Registration::deliver(Queue&& queue) {
  if (!state_) {
    queue();
    return true;
  }
  const std::shared_ptr<State> state = std::move(state_);
  std::function<void()> hurry;
  {
    // Under the lock, so that the shutdown cannot give up between the look and the queueing.
    // Queueing on a never-blocking executor runs nothing.
    std::lock_guard lock(state->mutex);
    if (state->abandoned) return false;
    queue();
    hurry = state->take_locked(id_);
  }
  // Dropped outside the lock: it may hold the last reference to its call.
  return true;
}

}  // namespace quennet::rpc::detail
