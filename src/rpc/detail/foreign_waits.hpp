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
// coroutine.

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

   private:
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  static boost::asio::execution_context::id id;

  explicit ForeignWaits(boost::asio::execution_context& context);

  // Registers a wait of a coroutine running on `executor`; `hurry` (may be empty) makes grpc++
  // deliver its value soon.
  static Registration open(const boost::asio::any_io_executor& executor, std::function<void()> hurry);

  // How long a shutdown waits for grpc++ to deliver what it still owes.
  static constexpr std::chrono::seconds teardown_grace{10};

 private:
  void shutdown() override;

  std::shared_ptr<State> state_;
};

struct ForeignWaits::State {
  std::mutex mutex;
  std::condition_variable closed;
  std::uint64_t next_id = 0;
  std::unordered_map<std::uint64_t, std::function<void()>> open;  // the hurry of each open wait
};

}  // namespace quennet::rpc::detail
