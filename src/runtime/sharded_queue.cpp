#include "runtime/sharded_queue.hpp"

#include <algorithm>

namespace quennet::runtime {

QueueAdmission::QueueAdmission(std::size_t capacity, std::uint64_t max_bytes)
    : capacity_(std::clamp<std::size_t>(capacity, 1, closed_bit - 1)),
      max_bytes_(std::max<std::uint64_t>(max_bytes, 1)) {}

PushResult QueueAdmission::admit(std::uint64_t bytes, std::size_t& count) {
  count = count_.load(std::memory_order_relaxed);
  do {
    if (count & closed_bit) return PushResult::closed;
    if (count >= capacity_) return PushResult::full;
  } while (!count_.compare_exchange_weak(count, count + 1, std::memory_order_seq_cst));
  std::uint64_t held = bytes_.load(std::memory_order_relaxed);
  do {
    if (bytes > max_bytes_ || held > max_bytes_ - bytes) {
      uncount();
      return PushResult::over_bytes;
    }
  } while (!bytes_.compare_exchange_weak(held, held + bytes, std::memory_order_acq_rel));
  return PushResult::accepted;
}

void QueueAdmission::withdraw(std::uint64_t bytes) {
  bytes_.fetch_sub(bytes, std::memory_order_acq_rel);
  uncount();
}

void QueueAdmission::uncount() {
  // Counted but never stored: a final drain waiting for it must look again.
  if (count_.fetch_sub(1, std::memory_order_acq_rel) & closed_bit) notifier_.notify();
}

void QueueAdmission::after_store(std::size_t count) {
  // Counted before a close that came meanwhile: the final drain waits for this item.
  if (count_.load(std::memory_order_seq_cst) & closed_bit) {
    notifier_.notify();
    return;
  }
  // One notification per request of the consumer, never one per item: most items only read two
  // atomics. The request and this item meet as two stores each followed by a load: arm_wake stores
  // wake_at_ and wake_armed_ and then reads count_; this producer raised count_ (admit) and then reads
  // wake_at_ and wake_armed_. All of these are sequentially consistent, so in their one order either
  // the consumer's read of count_ comes after the raise (it sees the item and does not wait) or both
  // its stores come before these reads (this producer sees the request and notifies). A weaker read of
  // wake_armed_ could miss the request and leave the consumer asleep.
  if (count + 1 >= wake_at_.load(std::memory_order_seq_cst) && wake_armed_.load(std::memory_order_seq_cst) &&
      wake_armed_.exchange(false, std::memory_order_acq_rel)) {
    notifier_.notify();
  }
}

void QueueAdmission::count_taken(std::size_t items, std::uint64_t bytes, bool hold) noexcept {
  if (hold) {
    in_flight_bytes_.fetch_add(bytes, std::memory_order_acq_rel);
    in_flight_items_.fetch_add(items, std::memory_order_acq_rel);
  } else {
    bytes_.fetch_sub(bytes, std::memory_order_acq_rel);
  }
  count_.fetch_sub(items, std::memory_order_acq_rel);
}

void QueueAdmission::release(std::uint64_t bytes, std::size_t items) noexcept {
  items = std::min(items, in_flight_items_.load(std::memory_order_relaxed));
  if (items != 0) in_flight_items_.fetch_sub(items, std::memory_order_acq_rel);
  bytes = std::min(bytes, in_flight_bytes_.load(std::memory_order_relaxed));
  if (bytes == 0) return;
  in_flight_bytes_.fetch_sub(bytes, std::memory_order_acq_rel);
  bytes_.fetch_sub(bytes, std::memory_order_acq_rel);
}

bool QueueAdmission::arm_wake(std::size_t wake_at, std::size_t ready_at) {
  wake_at_.store(wake_at, std::memory_order_seq_cst);
  wake_armed_.store(true, std::memory_order_seq_cst);
  // A producer that counted before the request was visible did not notify: look for ourselves. (The
  // pairing with the producers' reads is told in after_store.)
  const std::size_t count = count_.load(std::memory_order_seq_cst);
  if ((count & ~closed_bit) >= ready_at || (count & closed_bit)) {
    wake_armed_.store(false, std::memory_order_relaxed);
    return true;
  }
  return false;
}

bool QueueAdmission::ask_wake_at(std::size_t threshold) {
  threshold = std::max<std::size_t>(threshold, 1);
  return arm_wake(threshold, threshold);
}

bool QueueAdmission::ask_wake_above(std::size_t baseline) {
  // Any item stored counts at least 1, so a request for 1 is met by the next one. No count reaches
  // closed_bit: a baseline from there on is never passed.
  return arm_wake(1, std::min(baseline, closed_bit - 1) + 1);
}

void QueueAdmission::close() {
  count_.fetch_or(closed_bit, std::memory_order_seq_cst);
  notifier_.notify();
  closed_signal_.set(true);
}

}  // namespace quennet::runtime
