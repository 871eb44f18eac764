#pragma once

// Internal to the runtime library (included by its .cpp files only) and to the gRPC layer's
// one-shot values (rpc/detail/pending_value.hpp): the one bridge from completions on foreign threads
// to waiting coroutines.

#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>

namespace quennet::runtime::detail {

// Keeps the completion handler of one suspended operation until it is completed. The completion is
// always posted to the handler's own executor: whoever completes it (a producer thread, a pool thread,
// a timer) must not run the waiting coroutine's continuation itself. While the operation is pending
// it counts as outstanding work, as asio's own operations do, so that a context does not run dry
// under a waiting coroutine.
template <class Handler>
class PendingCompletion : public std::enable_shared_from_this<PendingCompletion<Handler>> {
 public:
  PendingCompletion(Handler handler, const boost::asio::any_io_executor& fallback)
      : handler_(std::move(handler)),
        executor_(boost::asio::require(boost::asio::get_associated_executor(handler_, fallback),
                                       boost::asio::execution::blocking.never)),
        work_(boost::asio::prefer(executor_, boost::asio::execution::outstanding_work.tracked)) {}

  virtual ~PendingCompletion() = default;

  PendingCompletion(const PendingCompletion&) = delete;
  PendingCompletion& operator=(const PendingCompletion&) = delete;

  auto cancellation_slot() const noexcept { return boost::asio::get_associated_cancellation_slot(handler_); }

  const boost::asio::any_io_executor& executor() const noexcept { return executor_; }

  // Must be called at most once. `before` runs on the handler's executor just before the handler.
  template <class Before, class... Args>
  void post_completion(Before before, Args... args) {
    // Through the stored executor itself rather than asio::post, which would copy it on this
    // thread: once the completion is queued, the woken coroutine may end and its runtime be torn
    // down before this thread returns, and a copy dropped here last would then destroy a strand
    // of that runtime after it was gone. The executor is never-blocking, so this only queues.
    executor_.execute(
        [self = this->shared_from_this(), before = std::move(before), ... args = std::move(args)]() mutable {
          before();
          Handler handler = std::move(self->handler_);
          self->work_ = boost::asio::any_io_executor();
          std::move(handler)(std::move(args)...);
        });
  }

 private:
  Handler handler_;
  boost::asio::any_io_executor executor_;
  boost::asio::any_io_executor work_;
};

}  // namespace quennet::runtime::detail
