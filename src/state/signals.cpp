#include "state/signals.hpp"

#include <algorithm>
#include <bit>
#include <vector>

#include "common/saturating.hpp"

namespace quennet::state {

struct UpdateBroadcast::Receiver::Core {
  explicit Core(std::uint64_t capacity) : slots(capacity), mask(capacity - 1) {}

  runtime::detail::WaitList waiters;
  std::vector<Update> slots;  // slot of sequence s: s & mask
  std::uint64_t mask;
  std::uint64_t tail = 0;     // sequence of the next update; guarded by waiters.mutex()
  std::size_t receivers = 0;  // guarded by waiters.mutex()
};

UpdateBroadcast::UpdateBroadcast(std::uint64_t capacity)
    : capacity_(std::bit_ceil(std::max<std::uint64_t>(capacity, 1))),
      core_(std::make_shared<Receiver::Core>(capacity_)) {}

std::size_t UpdateBroadcast::receiver_count() const {
  std::lock_guard lock(core_->waiters.mutex());
  return core_->receivers;
}

std::size_t UpdateBroadcast::publish(Update update) {
  std::lock_guard lock(core_->waiters.mutex());
  if (core_->receivers == 0) return 0;
  core_->slots[core_->tail & core_->mask] = std::move(update);
  ++core_->tail;
  core_->waiters.wake_all();
  return core_->receivers;
}

UpdateBroadcast::Receiver UpdateBroadcast::subscribe() {
  std::lock_guard lock(core_->waiters.mutex());
  ++core_->receivers;
  return Receiver(core_, core_->tail);
}

UpdateBroadcast::Receiver::Receiver(Receiver&& other) noexcept : core_(std::move(other.core_)), next_(other.next_) {}

UpdateBroadcast::Receiver& UpdateBroadcast::Receiver::operator=(Receiver&& other) noexcept {
  if (this != &other) {
    if (core_) {
      std::lock_guard lock(core_->waiters.mutex());
      --core_->receivers;
    }
    core_ = std::move(other.core_);
    next_ = other.next_;
  }
  return *this;
}

UpdateBroadcast::Receiver::~Receiver() {
  if (!core_) return;
  std::lock_guard lock(core_->waiters.mutex());
  --core_->receivers;
}

std::optional<UpdateBroadcast::Received> UpdateBroadcast::Receiver::take_locked() {
  const std::uint64_t tail = core_->tail;
  if (next_ == tail) return std::nullopt;
  const std::uint64_t room = core_->mask + 1;
  if (tail - next_ > room) {
    const std::uint64_t oldest_kept = tail - room;
    Received lagged{nullptr, oldest_kept - next_};
    next_ = oldest_kept;
    return lagged;
  }
  Received received{core_->slots[next_ & core_->mask], 0};
  ++next_;
  return received;
}

std::optional<UpdateBroadcast::Received> UpdateBroadcast::Receiver::try_receive() {
  std::lock_guard lock(core_->waiters.mutex());
  return take_locked();
}

bool UpdateBroadcast::Receiver::has_news(void* context) {
  auto* self = static_cast<Receiver*>(context);
  return self->core_->tail != self->next_;
}

bool UpdateBroadcast::Receiver::ready() const {
  std::lock_guard lock(core_->waiters.mutex());
  return core_->tail != next_;
}

boost::asio::awaitable<void> UpdateBroadcast::Receiver::wait_ready() {
  auto core = core_;
  for (;;) {
    {
      std::lock_guard lock(core->waiters.mutex());
      if (core->tail != next_) co_return;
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

}  // namespace quennet::state
