#pragma once

// Internal to the gRPC layer: included by its .cpp files only.
//
// A value produced once on a grpc++ callback thread and awaited by one coroutine. grpc++ must never
// run the coroutine's continuation on its own threads, so the completion is always posted to the
// awaiting coroutine's executor.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quennet::rpc::detail {

template <class T>
class PendingValue {
 public:
  PendingValue() = default;
  PendingValue(const PendingValue&) = delete;
  PendingValue& operator=(const PendingValue&) = delete;

  // Any thread, at most once.
  void set(T value) {
    std::unique_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      if (!waiter_) {
        value_.emplace(std::move(value));
        return;
      }
      waiter = std::move(waiter_);
    }
    waiter->complete(std::move(value));
  }

  // Before wait(): when the awaiting coroutine is cancelled before the value has come, `on_cancel`
  // runs on the cancelling thread. The wait still ends only with the value, so `on_cancel` must make
  // the producer hurry (a grpc++ TryCancel does). Set apart from wait() because g++ 12 may destroy
  // a temporary of a co_await expression twice.
  void on_cancel(std::function<void()> canceller) { on_cancel_ = std::move(canceller); }

  // Awaited at most once.
  boost::asio::awaitable<T> wait() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(T)>(
        [this](auto handler) {
          using Handler = decltype(handler);
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          if (on_cancel_ && slot.is_connected()) {
            slot.assign([on_cancel = on_cancel_](boost::asio::cancellation_type type) {
              if (type != boost::asio::cancellation_type::none) on_cancel();
            });
          }
          auto waiter = std::make_unique<WaiterOf<Handler>>(std::move(handler));
          std::optional<T> ready;
          {
            std::lock_guard lock(mutex_);
            if (value_) {
              ready.emplace(std::move(*value_));
              value_.reset();
            } else {
              waiter_ = std::move(waiter);
              return;
            }
          }
          waiter->complete(std::move(*ready));
        },
        boost::asio::use_awaitable);
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(T value) = 0;
  };

  template <class Handler>
  struct WaiterOf final : Waiter {
    explicit WaiterOf(Handler&& h)
        : handler(std::move(h)),
          work(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                   boost::asio::execution::outstanding_work.tracked)) {}

    void complete(T value) override {
      auto executor = boost::asio::get_associated_executor(handler);
      boost::asio::post(executor, [handler = std::move(handler), value = std::move(value),
                                   work = std::move(work)]() mutable {
        // The slot belongs to the coroutine; it is cleared on the coroutine's own executor.
        boost::asio::get_associated_cancellation_slot(handler).clear();
        work = boost::asio::any_io_executor();
        std::move(handler)(std::move(value));
      });
    }

    Handler handler;
    boost::asio::any_io_executor work;
  };

  std::function<void()> on_cancel_;
  std::mutex mutex_;
  std::optional<T> value_;
  std::unique_ptr<Waiter> waiter_;
};

}  // namespace quennet::rpc::detail
