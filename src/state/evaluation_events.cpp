#include "state/evaluation_events.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>

#include <boost/container/small_vector.hpp>

#include "runtime/thread_index.hpp"
#include "state/detail/event_encoding_scratch.hpp"

namespace quennet::state {

namespace {

std::uint64_t weight_of_encoded(std::size_t size) noexcept { return sizeof(WeighedEvent) + size; }

// A reading of the monotonic clock, which the kernel keeps consistent between CPUs: an event
// stamped after another has happened (on whatever thread) never gets an earlier stamp.
std::uint64_t queue_stamp() noexcept {
  return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace

std::uint64_t estimated_event_bytes(const EncodedEvaluationEvent& event) { return weight_of_encoded(event.size()); }

EvaluationEventQueue::EvaluationEventQueue(std::size_t capacity, std::uint64_t max_bytes)
    : capacity_(std::clamp<std::size_t>(capacity, 1, closed_bit - 1)),
      max_bytes_(std::max<std::uint64_t>(max_bytes, 1)) {}

EvaluationEventQueue::Shard& EvaluationEventQueue::own_shard() noexcept {
  // The HTTP workers get shards of their own as long as there are fewer of them than shards.
  return shards_[runtime::thread_index() % shard_count];
}

runtime::SendResult EvaluationEventQueue::try_send(const EvaluationEventView& event) {
  // Not encoded for a queue that refuses it anyway (closed, or full: while the backend is away
  // every request meets a full queue); the decision itself is taken by admit().
  const std::size_t seen = count_.load(std::memory_order_acquire);
  if (seen & closed_bit) return runtime::SendResult::closed;
  if (seen >= capacity_) return runtime::SendResult::full;
  // Encoded into the thread's scratch buffer and copied once, straight into the shard, rather than built as an
  // event and moved twice: 1127 instructions per queued event instead of 1266 (callgrind, object
  // variant). The buffer's bytes stay valid until this thread encodes again, which it does not before
  // the copy.
  const detail::ScratchEncoding encoded = detail::encode_in_scratch(event);
  const std::uint64_t weight = weight_of_encoded(encoded.bytes.size());
  std::size_t count = 0;
  if (auto refused = admit(weight, count)) return *refused;
  Shard& shard = own_shard();
  try {
    std::lock_guard lock(shard.mutex);
    const std::size_t before = shard.items.size();
    try {
      WeighedEvent& item = shard.items.emplace_back();
      item.event.assign(encoded.bytes, encoded.head_size);
      item.bytes = weight;
      item.stamp = queue_stamp();
    } catch (...) {
      // An event too large for its inline buffer whose copy found no memory: the empty item goes.
      if (shard.items.size() != before) shard.items.pop_back();
      throw;
    }
  } catch (...) {
    withdraw(weight);
    throw;
  }
  return after_store(count);
}

runtime::SendResult EvaluationEventQueue::try_send(EncodedEvaluationEvent&& event) {
  const std::uint64_t weight = estimated_event_bytes(event);
  std::size_t count = 0;
  if (auto refused = admit(weight, count)) return *refused;
  Shard& shard = own_shard();
  try {
    std::lock_guard lock(shard.mutex);
    shard.items.push_back(WeighedEvent{std::move(event), weight, queue_stamp()});
  } catch (...) {
    withdraw(weight);
    throw;
  }
  return after_store(count);
}

std::optional<runtime::SendResult> EvaluationEventQueue::admit(std::uint64_t weight, std::size_t& count) {
  count = count_.load(std::memory_order_relaxed);
  do {
    if (count & closed_bit) return runtime::SendResult::closed;
    if (count >= capacity_) return runtime::SendResult::full;
  } while (!count_.compare_exchange_weak(count, count + 1, std::memory_order_seq_cst));
  std::uint64_t bytes = bytes_.load(std::memory_order_relaxed);
  do {
    if (weight > max_bytes_ || bytes > max_bytes_ - weight) {
      uncount();
      return runtime::SendResult::full;
    }
  } while (!bytes_.compare_exchange_weak(bytes, bytes + weight, std::memory_order_acq_rel));
  return std::nullopt;
}

void EvaluationEventQueue::withdraw(std::uint64_t weight) {
  bytes_.fetch_sub(weight, std::memory_order_acq_rel);
  uncount();
}

void EvaluationEventQueue::uncount() {
  // Counted but never stored: a final drain waiting for it must look again.
  if (count_.fetch_sub(1, std::memory_order_acq_rel) & closed_bit) notifier_.notify();
}

runtime::SendResult EvaluationEventQueue::after_store(std::size_t count) {
  // Counted before a close that came meanwhile: the final drain waits for this event.
  if (count_.load(std::memory_order_seq_cst) & closed_bit) {
    notifier_.notify();
    return runtime::SendResult::accepted;
  }
  // One notification per request of the consumer, never one per event: most events only read two atomics.
  // The request and this event meet as two stores each followed by a load: ask_wake_at stores
  // wake_at_ and wake_armed_ and then reads count_; this producer raised count_ (admit) and then
  // reads wake_at_ and wake_armed_. All of these are sequentially consistent, so in their one order
  // either the consumer's read of count_ comes after the raise (it sees the event and does not wait)
  // or both its stores come before these reads (this producer sees the request and notifies). A weaker
  // read of wake_armed_ could miss the request and leave the consumer asleep.
  if (count + 1 >= wake_at_.load(std::memory_order_seq_cst) && wake_armed_.load(std::memory_order_seq_cst) &&
      wake_armed_.exchange(false, std::memory_order_acq_rel)) {
    notifier_.notify();
  }
  return runtime::SendResult::accepted;
}

std::uint64_t EvaluationEventQueue::take(std::vector<WeighedEvent>& out, std::size_t max_items, std::uint64_t max_bytes,
                                         bool* left_for_bytes) {
  return take_from_shards(out, max_items, max_bytes, left_for_bytes, false);
}

std::uint64_t EvaluationEventQueue::take_in_flight(std::vector<WeighedEvent>& out, std::size_t max_items) {
  return take_from_shards(out, max_items, UINT64_MAX, nullptr, true);
}

void EvaluationEventQueue::release(std::uint64_t bytes, std::size_t events) noexcept {
  events = std::min(events, in_flight_events_.load(std::memory_order_relaxed));
  if (events != 0) in_flight_events_.fetch_sub(events, std::memory_order_acq_rel);
  bytes = std::min(bytes, in_flight_bytes_.load(std::memory_order_relaxed));
  if (bytes == 0) return;
  in_flight_bytes_.fetch_sub(bytes, std::memory_order_acq_rel);
  bytes_.fetch_sub(bytes, std::memory_order_acq_rel);
}

std::uint64_t EvaluationEventQueue::take_from_shards(std::vector<WeighedEvent>& out, std::size_t max_items,
                                                     std::uint64_t max_bytes, bool* left_for_bytes, bool hold) {
  std::size_t taken = 0;
  std::uint64_t taken_bytes = 0;
  // Two rounds at most: the events that a round leaves for being later than its cutoff were all
  // stamped before the next round's cutoff.
  for (int round = 0; round < 2 && out.size() < max_items; ++round) {
    // Read before any shard is looked at: an event stored in a shard after it was looked at is
    // stamped later than this, so none stamped up to it can still be missing from the staged ones.
    const std::uint64_t cutoff = queue_stamp();
    stage_shards();
    const std::size_t before = taken;
    if (merge_staged(out, max_items, max_bytes, cutoff, taken, taken_bytes, left_for_bytes) == MergeEnd::done ||
        taken != before) {
      break;
    }
  }
  if (taken != 0) {
    if (hold) {
      in_flight_bytes_.fetch_add(taken_bytes, std::memory_order_acq_rel);
      in_flight_events_.fetch_add(taken, std::memory_order_acq_rel);
    } else {
      bytes_.fetch_sub(taken_bytes, std::memory_order_acq_rel);
    }
    count_.fetch_sub(taken, std::memory_order_acq_rel);
  }
  return taken_bytes;
}

void EvaluationEventQueue::stage_shards() {
  for (std::size_t index = 0; index < shard_count; ++index) {
    Shard& shard = shards_[index];
    Staged& staged = staged_[index];
    if (staged.head == staged.items.size()) {
      staged.items.clear();
      staged.head = 0;
      // Nothing left from before: the shard's vector becomes the staged one, and the shard keeps
      // storage that has already grown.
      std::lock_guard lock(shard.mutex);
      staged.items.swap(shard.items);
      continue;
    }
    {
      std::lock_guard lock(shard.mutex);
      if (shard.items.empty()) continue;
      spare_.swap(shard.items);
    }
    // Copied outside the lock.
    if (staged.head > staged.items.size() / 2) {
      staged.items.erase(staged.items.begin(), staged.items.begin() + static_cast<std::ptrdiff_t>(staged.head));
      staged.head = 0;
    }
    staged.items.insert(staged.items.end(), std::make_move_iterator(spare_.begin()),
                        std::make_move_iterator(spare_.end()));
    spare_.clear();
  }
}

EvaluationEventQueue::MergeEnd EvaluationEventQueue::merge_staged(std::vector<WeighedEvent>& out,
                                                                  std::size_t max_items, std::uint64_t max_bytes,
                                                                  std::uint64_t cutoff, std::size_t& taken,
                                                                  std::uint64_t& taken_bytes, bool* left_for_bytes) {
  // The staged shards that hold events; each is in stamp order, so the oldest event of all is at
  // one of their heads.
  boost::container::small_vector<Staged*, shard_count> heads;
  for (Staged& staged : staged_) {
    if (staged.head < staged.items.size()) heads.push_back(&staged);
  }
  MergeEnd end = MergeEnd::done;
  while (!heads.empty() && out.size() < max_items) {
    std::size_t oldest = 0;
    for (std::size_t index = 1; index < heads.size(); ++index) {
      if (heads[index]->items[heads[index]->head].stamp < heads[oldest]->items[heads[oldest]->head].stamp) {
        oldest = index;
      }
    }
    Staged& staged = *heads[oldest];
    WeighedEvent& next = staged.items[staged.head];
    if (next.stamp > cutoff) {
      end = MergeEnd::later_than_cutoff;
      break;
    }
    if (next.bytes > max_bytes - taken_bytes) {
      if (left_for_bytes) *left_for_bytes = true;
      break;
    }
    taken_bytes += next.bytes;
    out.push_back(std::move(next));
    ++taken;
    if (++staged.head == staged.items.size()) {
      staged.items.clear();
      staged.head = 0;
      heads.erase(heads.begin() + static_cast<std::ptrdiff_t>(oldest));
    }
  }
  return end;
}

bool EvaluationEventQueue::ask_wake_at(std::size_t threshold) {
  threshold = std::max<std::size_t>(threshold, 1);
  wake_at_.store(threshold, std::memory_order_seq_cst);
  wake_armed_.store(true, std::memory_order_seq_cst);
  // A producer that counted before the request was visible did not notify: look for ourselves. (The
  // pairing with the producers' reads is told in after_store.)
  const std::size_t count = count_.load(std::memory_order_seq_cst);
  if ((count & ~closed_bit) >= threshold || (count & closed_bit)) {
    wake_armed_.store(false, std::memory_order_relaxed);
    return true;
  }
  return false;
}

void EvaluationEventQueue::close() {
  count_.fetch_or(closed_bit, std::memory_order_seq_cst);
  notifier_.notify();
  closed_signal_.set(true);
}

EvaluationEventSender::~EvaluationEventSender() {
  if (queue_) queue_->close();
}

EvaluationEventReceiver::~EvaluationEventReceiver() {
  if (queue_) queue_->close();
}

EvaluationEventReceiver& EvaluationEventReceiver::operator=(EvaluationEventReceiver&& other) noexcept {
  if (this != &other) {
    if (queue_) queue_->close();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

}  // namespace quennet::state
