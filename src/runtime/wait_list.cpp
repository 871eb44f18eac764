/*
 * Implements WaitList's suspension through asio::async_initiate: each wait builds a heap Waiter
 * holding the coroutine's completion handler, which is finished at once or linked into the shared
 * State's list under its mutex. A waiter moves from starting to linked to done, and only whichever
 * of a waker, a cancellation or the destructor moves it to done posts its completion. Cancellation
 * handlers hold weak pointers, so a cancellation arriving after the list or the waiter is gone
 * does nothing.
 */
#include "runtime/wait_list.hpp"

#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/pending_completion.hpp"

namespace quennet::runtime::detail {

namespace asio = boost::asio;
using boost::system::error_code;

struct WaitList::Waiter {
  enum class Phase { starting, linked, done };

  virtual ~Waiter() = default;
  // Posts the completion; the phase must already be `done`.
  virtual void complete(error_code error, bool woken) = 0;

  Phase phase = Phase::starting;
  // A cancellation that arrived before the waiter was registered.
  bool cancel_requested = false;
  std::size_t tag = 0;
  // Valid only while the phase is linked; finish_linked erases the waiter through it without
  // searching.
  std::list<std::shared_ptr<Waiter>>::iterator position;
};

namespace {

using Waiter = WaitList::Waiter;
using State = WaitList::State;

// Mutex held. Completes a registered waiter; does nothing when a wake-up or a
// cancellation got there first.
void finish_linked(State& state, Waiter& waiter, error_code error, bool woken) {
  // This phase check is what makes a wake-up racing a cancellation harmless: the second to take
  // the mutex finds done and returns.
  if (waiter.phase != Waiter::Phase::linked) return;
  state.waiters.erase(waiter.position);
  waiter.phase = Waiter::Phase::done;
  waiter.complete(error, woken);
}

template <class Handler>
class WaiterOf final : public Waiter, public PendingCompletion<Handler> {
 public:
  WaiterOf(Handler handler, const asio::any_io_executor& fallback)
      : PendingCompletion<Handler>(std::move(handler), fallback) {}

  void complete(error_code error, bool woken) override {
    this->post_completion([] {}, error, woken);
  }
};

class CancelWait {
 public:
  CancelWait(std::weak_ptr<State> state, std::weak_ptr<Waiter> waiter)
      : state_(std::move(state)), waiter_(std::move(waiter)) {}

  void operator()(asio::cancellation_type type) {
    // A wait has no side effect to undo, so every kind of cancellation ends it.
    if (type == asio::cancellation_type::none) return;
    auto state = state_.lock();
    auto waiter = waiter_.lock();
    if (!state || !waiter) return;
    std::lock_guard lock(state->mutex);
    // Not yet linked: the flag is read by InitiateWait under the same mutex before it links the
    // waiter, so the request is not lost.
    if (waiter->phase == Waiter::Phase::starting) {
      waiter->cancel_requested = true;
      return;
    }
    finish_linked(*state, *waiter, asio::error::operation_aborted, false);
  }

 private:
  std::weak_ptr<State> state_;
  std::weak_ptr<Waiter> waiter_;
};

struct InitiateWait {
  std::shared_ptr<State> state;
  WaitList::ReadyCheck ready;
  void* context;
  std::size_t tag;

  template <class Handler>
  void operator()(Handler&& handler) const {
    using Concrete = WaiterOf<std::decay_t<Handler>>;
    // The fallback executor serves handlers that have no executor of their own.
    auto waiter = std::make_shared<Concrete>(std::forward<Handler>(handler), state->fallback);

    // The slot is filled before the waiter becomes visible to wakers: once it is, the coroutine may
    // resume on another thread and reuse its slot.
    auto slot = waiter->cancellation_slot();
    if (slot.is_connected()) slot.template emplace<CancelWait>(state, waiter);

    std::lock_guard lock(state->mutex);
    auto finish_now = [&](error_code error, bool woken) {
      waiter->phase = Waiter::Phase::done;
      waiter->complete(error, woken);
    };
    // Cancellation wins over readiness, and the ready check is then never run, so it takes nothing
    // on behalf of a wait that reports aborted.
    if (waiter->cancel_requested) return finish_now(asio::error::operation_aborted, false);
    if (ready(context)) return finish_now(error_code(), true);

    waiter->tag = tag;
    // Appended at the back, so the front is always the oldest waiter and wake_one() resumes in
    // arrival order.
    state->waiters.push_back(waiter);
    waiter->position = std::prev(state->waiters.end());
    waiter->phase = Waiter::Phase::linked;
  }
};

}  // namespace

WaitList::WaitList(asio::any_io_executor fallback) : state_(std::make_shared<State>()) {
  state_->fallback = std::move(fallback);
}

WaitList::~WaitList() {
  std::list<std::shared_ptr<Waiter>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    // Marking every waiter done turns any later cancellation into a no-op; the handlers are
    // released through dropped only after the mutex is let go.
    for (auto& waiter : state_->waiters) waiter->phase = Waiter::Phase::done;
    dropped.swap(state_->waiters);
  }
}

bool WaitList::wake_one() {
  // The caller holds mutex(), as for every waking member.
  if (state_->waiters.empty()) return false;
  // Moved out before the pop, so the waiter stays alive through complete().
  std::shared_ptr<Waiter> waiter = std::move(state_->waiters.front());
  state_->waiters.pop_front();
  waiter->phase = Waiter::Phase::done;
  waiter->complete(error_code(), true);
  return true;
}

void WaitList::wake_all() {
  while (wake_one()) {
  }
}

void WaitList::wake_all_where(TagMatch match, void* context) {
  for (auto it = state_->waiters.begin(); it != state_->waiters.end();) {
    if (!match(context, (*it)->tag)) {
      ++it;
      continue;
    }
    std::shared_ptr<Waiter> waiter = std::move(*it);
    // erase returns the following element, so the scan continues past the removed waiter and still
    // resumes oldest first.
    it = state_->waiters.erase(it);
    waiter->phase = Waiter::Phase::done;
    waiter->complete(error_code(), true);
  }
}

asio::awaitable<bool> WaitList::wait(ReadyCheck ready, void* context, std::size_t tag) {
  // The initiation gets its own reference to State, which a suspended wait's cancellation handler
  // can then reach through a weak pointer.
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code, bool)>(
      InitiateWait{state_, ready, context, tag}, asio::use_awaitable);
}

}  // namespace quennet::runtime::detail
