#include "runtime/select.hpp"

#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace quennet::runtime::detail {

namespace asio = boost::asio;

namespace {

// Asio's own parallel group (and its || operator) cannot serve here with Boost 1.81: a child that
// is cancelled before its coroutine runs, or that ends without ever suspending, throws
// operation_aborted out of co_spawn's own frame, past every handler, and on a pool of threads the
// group cancels children from other threads. So the children start together in one handler on
// one strand, every cancellation reaches them as a handler posted to that strand afterwards, and
// each child turns the cancellation check off before co_spawn's frame resumes.
struct Race : std::enable_shared_from_this<Race> {
  explicit Race(const asio::any_io_executor& executor, std::size_t children)
      : strand(asio::make_strand(executor)), signals(children), ended(children, false), remaining(children) {}

  // Strand only from here on.
  void cancel_others() {
    if (cancelling) return;
    cancelling = true;
    if (launched) emit_all();
  }

  void emit_all() {
    // A child that has ended left its frame behind: its slot must not be touched any more.
    for (std::size_t i = 0; i < signals.size(); ++i) {
      if (!ended[i]) signals[i].emit(asio::cancellation_type::terminal);
    }
  }

  void child_done(std::size_t index, std::exception_ptr error) {
    ended[index] = true;
    if (!error)
      woken = true;
    else if (!first_error)
      first_error = error;
    if (!cancelling) asio::post(strand, [self = shared_from_this()] { self->cancel_others(); });
    if (--remaining == 0) finish(woken ? nullptr : first_error);
  }

  asio::strand<asio::any_io_executor> strand;
  std::vector<asio::cancellation_signal> signals;
  std::vector<bool> ended;
  std::size_t remaining;
  bool launched = false;
  bool cancelling = false;
  bool woken = false;
  std::exception_ptr first_error;
  std::function<void(std::exception_ptr)> finish;
};

asio::awaitable<void> guarded(asio::awaitable<void> wait) {
  std::exception_ptr error;
  try {
    co_await std::move(wait);
  } catch (...) {
    error = std::current_exception();
  }
  co_await asio::this_coro::throw_if_cancelled(false);
  if (error) std::rethrow_exception(error);
}

struct InitiateRace {
  template <class Handler>
  void operator()(Handler&& handler, std::vector<asio::awaitable<void>>* waits, asio::any_io_executor executor) const {
    auto race = std::make_shared<Race>(executor, waits->size());
    auto handler_executor = asio::get_associated_executor(handler, executor);
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Race>(race)](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        if (auto race = weak.lock()) asio::post(race->strand, [race] { race->cancel_others(); });
      });
    }
    auto shared_handler = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
    race->finish = [shared_handler, handler_executor](std::exception_ptr error) {
      asio::post(handler_executor, [shared_handler, error]() mutable { std::move (*shared_handler)(error); });
    };
    // All children start in one handler on the strand, so no child can end, and no cancellation
    // can be sent, before every child has started.
    asio::post(race->strand, [race, waits = std::move(*waits)]() mutable {
      for (std::size_t i = 0; i < waits.size(); ++i) {
        asio::co_spawn(
            race->strand, guarded(std::move(waits[i])),
            asio::bind_cancellation_slot(race->signals[i].slot(),
                                         asio::bind_executor(race->strand, [race, i](std::exception_ptr error) {
                                           race->child_done(i, error);
                                         })));
      }
      race->launched = true;
      // A cancellation of the caller that came before the start.
      if (race->cancelling) asio::post(race->strand, [race] { race->emit_all(); });
    });
  }
};

}  // namespace

asio::awaitable<void> wait_any(std::vector<asio::awaitable<void>> waits) {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      InitiateRace{}, asio::use_awaitable, &waits, executor);
}

}  // namespace quennet::runtime::detail
