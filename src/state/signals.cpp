#include "state/signals.hpp"

#include <algorithm>
#include <bit>
#include <vector>

#include "common/saturating.hpp"
#include "proto/codec.hpp"

namespace quennet::state {

struct UpdateBroadcast::Receiver::Core {
  Core(std::uint64_t capacity, std::uint64_t budget) : slots(capacity), mask(capacity - 1), byte_budget(budget) {}

  struct Slot {
    Update update;  // null once every receiver that owed it took it, or it went
    std::uint64_t weight = 0;
    std::uint64_t owed = 0;  // receivers that have yet to take it
  };

  // Lets go of the update of `sequence`; handed back so that the caller frees it outside the lock.
  Update release_locked(std::uint64_t sequence) {
    Slot& slot = slots[sequence & mask];
    if (slot.update) held_bytes -= slot.weight;
    slot.owed = 0;
    return std::move(slot.update);
  }

  // A receiver that moves on from `sequence` no longer owes it.
  Update settle_locked(std::uint64_t sequence) {
    Slot& slot = slots[sequence & mask];
    if (slot.update && --slot.owed == 0) return release_locked(sequence);
    return nullptr;
  }

  runtime::detail::WaitList waiters;
  std::vector<Slot> slots;  // slot of sequence s: s & mask
  std::uint64_t mask;
  std::uint64_t byte_budget;
  // Guarded by waiters.mutex(): sequences from `head` to `tail` are kept (their updates held while
  // owed); a receiver before `head` lagged.
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  std::uint64_t held_bytes = 0;
  std::size_t receivers = 0;
};

UpdateBroadcast::UpdateBroadcast(std::uint64_t capacity, std::uint64_t byte_budget)
    : capacity_(std::bit_ceil(std::max<std::uint64_t>(capacity, 1))),
      byte_budget_(byte_budget),
      core_(std::make_shared<Receiver::Core>(capacity_, byte_budget_)) {}

std::size_t UpdateBroadcast::receiver_count() const {
  std::lock_guard lock(core_->waiters.mutex());
  return core_->receivers;
}

std::uint64_t UpdateBroadcast::held_bytes() const {
  std::lock_guard lock(core_->waiters.mutex());
  return core_->held_bytes;
}

std::size_t UpdateBroadcast::publish(Update update) {
  // Weighed before the lock: receivers on other threads take meanwhile.
  const std::uint64_t weight = update ? corvel::encoded_len(*update) : 0;
  // What goes is freed after the lock is let go.
  std::vector<Update> gone;
  std::size_t receivers = 0;
  {
    Receiver::Core& core = *core_;
    std::lock_guard lock(core.waiters.mutex());
    if (core.receivers == 0) return 0;
    if (core.tail - core.head == capacity_) gone.push_back(core.release_locked(core.head++));
    Receiver::Core::Slot& slot = core.slots[core.tail & core.mask];
    slot.update = std::move(update);
    slot.weight = weight;
    slot.owed = core.receivers;
    core.held_bytes += weight;
    ++core.tail;
    // The newest stays, whatever it weighs.
    while (core.held_bytes > core.byte_budget && core.tail - core.head > 1) {
      if (auto released = core.release_locked(core.head++)) gone.push_back(std::move(released));
    }
    core.waiters.wake_all();
    receivers = core.receivers;
  }
  return receivers;
}

UpdateBroadcast::Receiver UpdateBroadcast::subscribe() {
  std::lock_guard lock(core_->waiters.mutex());
  ++core_->receivers;
  return Receiver(core_, core_->tail);
}

UpdateBroadcast::Receiver::Receiver(Receiver&& other) noexcept
    : core_(std::move(other.core_)), next_(other.next_), left_(other.left_) {}

UpdateBroadcast::Receiver& UpdateBroadcast::Receiver::operator=(Receiver&& other) noexcept {
  if (this != &other) {
    if (core_) {
      std::lock_guard lock(core_->waiters.mutex());
      leave_locked();
    }
    core_ = std::move(other.core_);
    next_ = other.next_;
    left_ = other.left_;
  }
  return *this;
}

UpdateBroadcast::Receiver::~Receiver() {
  if (!core_) return;
  std::lock_guard lock(core_->waiters.mutex());
  leave_locked();
}

void UpdateBroadcast::Receiver::leave() {
  if (!core_) return;
  std::lock_guard lock(core_->waiters.mutex());
  leave_locked();
}

void UpdateBroadcast::Receiver::leave_locked() {
  if (left_) return;
  left_ = true;
  --core_->receivers;
  // Freed under the lock: a receiver leaves once, and a backlog is at most the budget.
  for (std::uint64_t sequence = std::max(next_, core_->head); sequence != core_->tail; ++sequence) {
    core_->settle_locked(sequence);
  }
  next_ = core_->tail;
}

std::optional<UpdateBroadcast::Received> UpdateBroadcast::Receiver::take_locked() {
  if (left_ || next_ == core_->tail) return std::nullopt;
  if (next_ < core_->head) {
    Received lagged{nullptr, core_->head - next_};
    next_ = core_->head;
    return lagged;
  }
  // The last receiver to take an update takes the broadcast's own handle of it.
  Update update = core_->settle_locked(next_);
  if (!update) update = core_->slots[next_ & core_->mask].update;
  ++next_;
  return Received{std::move(update), 0};
}

std::optional<UpdateBroadcast::Received> UpdateBroadcast::Receiver::try_receive() {
  std::lock_guard lock(core_->waiters.mutex());
  return take_locked();
}

bool UpdateBroadcast::Receiver::news_locked() const { return !left_ && core_->tail != next_; }

bool UpdateBroadcast::Receiver::has_news(void* context) { return static_cast<Receiver*>(context)->news_locked(); }

bool UpdateBroadcast::Receiver::ready() const {
  std::lock_guard lock(core_->waiters.mutex());
  return news_locked();
}

boost::asio::awaitable<void> UpdateBroadcast::Receiver::wait_ready() {
  auto core = core_;
  for (;;) {
    {
      std::lock_guard lock(core->waiters.mutex());
      if (news_locked()) co_return;
    }
    co_await core->waiters.wait(&Receiver::has_news, this);
  }
}

boost::asio::awaitable<UpdateBroadcast::Received> UpdateBroadcast::Receiver::receive() {
  auto core = core_;
  for (;;) {
    {
      std::lock_guard lock(core->waiters.mutex());
      if (auto received = take_locked()) co_return std::move(*received);
    }
    co_await core->waiters.wait(&Receiver::has_news, this);
  }
}

std::optional<std::uint64_t> relay_broadcast_capacity(std::uint64_t max_capacity) {
  constexpr std::uint64_t minimum = 8192;
  constexpr std::uint64_t limit = std::uint64_t{1} << 63;
  const std::uint64_t wanted = std::max(common::saturating_multiply(max_capacity, std::uint64_t{2}), minimum);
  if (wanted >= limit) return std::nullopt;
  return std::bit_ceil(wanted);
}

std::uint64_t relay_broadcast_byte_budget(std::uint64_t max_capacity) {
  constexpr std::uint64_t minimum = std::uint64_t{32} << 20;
  constexpr std::uint64_t per_flag = 3 * 1024;
  return std::max(common::saturating_multiply(max_capacity, per_flag), minimum);
}

}  // namespace quennet::state
