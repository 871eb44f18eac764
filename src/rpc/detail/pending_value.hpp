#pragma once

// Internal to the gRPC layer: included by its .cpp files only.
//
// A value produced once on a grpc++ callback thread and awaited by one coroutine, on the runtime's
// completion bridge: the completion is always posted to the awaiting coroutine's executor, never run
// on grpc++'s threads, and the wait counts as outstanding work meanwhile.
//
// Cancellation: cancelling the awaiting coroutine runs the canceller given to on_cancel(), which
// must make the producer hurry (a grpc++ TryCancel does); the wait still ends only with the value,
// because grpc++ may use the call's buffers until it has produced it.
//
// Teardown: the wait is registered with the awaiting coroutine's runtime (foreign_waits.hpp), whose
// shutdown hurries it with on_teardown()'s function, or else the canceller, and waits for the value
// for a while; a value that comes later is dropped and the waiter kept, since it refers to the
// runtime that is gone. The producer holds the value's state (by shared_ptr or as a member of what
// grpc++ keeps alive), so setting it late touches nothing that is gone.
//
// Not runtime::OneShot, whose waits end at once when cancelled and which hands copies of its value
// to any number of waiters: this one moves a value that may not be copyable to its one waiter, and
// a cancelled wait still ends only with the value.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rpc/detail/foreign_waits.hpp"
#include "runtime/pending_completion.hpp"

namespace quennet::rpc::detail {

template <class T>
class PendingValue {
 public:
  PendingValue() = default;
  PendingValue(const PendingValue&) = delete;
  PendingValue& operator=(const PendingValue&) = delete;

  // Any thread, at most once.
  void set(T value) {
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      if (!waiter_) {
        value_.emplace(std::move(value));
        return;
      }
      waiter = std::move(waiter_);
    }
    Waiter* target = waiter.get();
    target->complete(std::move(value), std::move(waiter));
  }

  // Before wait(). Set apart from wait() because g++ 12 may destroy a temporary of a co_await
  // expression twice.
  void on_cancel(std::function<void()> canceller) { on_cancel_ = std::move(canceller); }

  // Before wait(), for a wait the coroutine may not cut short: how its runtime's shutdown makes the
  // producer hurry.
  void on_teardown(std::function<void()> hurry) { on_teardown_ = std::move(hurry); }

  // Awaited at most once.
  boost::asio::awaitable<T> wait() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(T)>(
        [this](auto handler) {
          auto waiter = std::make_shared<WaiterOf<decltype(handler)>>(std::move(handler));
          // Registered before it can be completed, so that the registration is never closed first.
          waiter->registration = ForeignWaits::open(waiter->executor(), on_teardown_ ? on_teardown_ : on_cancel_);
          auto slot = waiter->cancellation_slot();
          if (on_cancel_ && slot.is_connected()) {
            slot.assign([on_cancel = on_cancel_](boost::asio::cancellation_type type) {
              if (type != boost::asio::cancellation_type::none) on_cancel();
            });
          }
          std::optional<T> ready;
          {
            std::lock_guard lock(mutex_);
            if (!value_) {
              waiter_ = std::move(waiter);
              return;
            }
            ready.emplace(std::move(*value_));
            value_.reset();
          }
          Waiter* target = waiter.get();
          target->complete(std::move(*ready), std::move(waiter));
        },
        boost::asio::use_awaitable);
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    // Takes the last reference along to the awaiting coroutine's executor: the waiter holds that
    // executor, and the producer's thread must not be the one to release it.
    virtual void complete(T value, std::shared_ptr<Waiter> keep) = 0;
  };

  template <class Handler>
  struct WaiterOf final : Waiter, runtime::detail::PendingCompletion<Handler> {
    explicit WaiterOf(Handler handler)
        : runtime::detail::PendingCompletion<Handler>(std::move(handler), boost::asio::any_io_executor()) {}

    void complete(T value, std::shared_ptr<Waiter> keep) override {
      // Taken first: once the completion is queued, the coroutine may run and let go of this waiter.
      ForeignWaits::Registration queued = std::move(registration);
      const bool delivered = queued.deliver([&] {
        // The slot belongs to the coroutine; it is cleared on the coroutine's own executor.
        this->post_completion([this, keep = std::move(keep)] { this->cancellation_slot().clear(); }, std::move(value));
      });
      // Too late: the coroutine's runtime is gone, and this waiter refers to it.
      if (!delivered) ForeignWaits::abandon(std::move(keep));
    }

    ForeignWaits::Registration registration;
  };

  std::function<void()> on_cancel_;
  std::function<void()> on_teardown_;
  std::mutex mutex_;
  std::optional<T> value_;
  std::shared_ptr<Waiter> waiter_;
};

}  // namespace quennet::rpc::detail
