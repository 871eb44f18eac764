#pragma once

// A closable, bounded queue that never makes its producers wait: producers on any thread offer items
// and learn at once whether each was accepted; one consumer takes them, in the order they were
// queued, on its own schedule. It is bounded by a count of items and by a byte budget, each item
// weighing the bytes its producer gives for it; a consumer that keeps taken items for a while may
// keep them within the budget until it releases them. The consumer is not woken per item: it may ask
// to be notified once, when the queue fills up to a given count.
//
// Each producer thread stores into a shard of its own, under that shard's short lock, so producers on
// different threads share no lock. Each item is stamped with the monotonic clock as it is stored, and
// the consumer merges the shards by the stamps: an item queued after another, on whatever thread,
// never leaves before it (items with equal stamps leave in either order).
//
// Closing and counting an item are one decision: an item is either counted before the close, and
// stays takeable, or refused as closed, so that no accepted item is lost. An item is counted just
// before it is stored: a final drain that takes until nothing is counted may meet one still being
// stored, and its producer notifies once it has stored it or given its place back.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "runtime/one_shot.hpp"
#include "runtime/pending_signal.hpp"
#include "runtime/send_result.hpp"
#include "runtime/thread_index.hpp"

namespace quennet::runtime {

// How an offer to a ShardedQueue fared: refused as full for its count or for its byte budget, or as
// closed.
enum class PushResult { accepted, full, over_bytes, closed };

// As the runtime's other queues say it: an item refused for the byte budget was refused as full.
constexpr SendResult send_result_of(PushResult result) noexcept {
  switch (result) {
    case PushResult::accepted: return SendResult::accepted;
    case PushResult::closed: return SendResult::closed;
    case PushResult::full:
    case PushResult::over_bytes: break;
  }
  return SendResult::full;
}

// What a ShardedQueue keeps whatever its items are: the count and the bytes against their bounds, the
// close, the consumer's wake-up and what the consumer holds in flight, in atomics that producers and
// the consumer share without a lock (the shards' locks guard only the items).
class QueueAdmission {
 public:
  QueueAdmission(const QueueAdmission&) = delete;
  QueueAdmission& operator=(const QueueAdmission&) = delete;

  // Items counted in the queue (an item being queued counts from just before it is stored). Once the
  // queue is closed this only falls: when it reaches 0, every accepted item has been taken.
  std::size_t size() const noexcept { return count_.load(std::memory_order_acquire) & ~closed_bit; }
  // The bytes of the items in the queue, without those the consumer holds in flight.
  std::uint64_t bytes() const noexcept { return bytes_.load(std::memory_order_acquire) - in_flight_bytes(); }
  // The bytes and the items taken with take_in_flight and not released: what the consumer holds.
  std::uint64_t in_flight_bytes() const noexcept { return in_flight_bytes_.load(std::memory_order_acquire); }
  std::size_t in_flight_items() const noexcept { return in_flight_items_.load(std::memory_order_acquire); }
  std::size_t capacity() const noexcept { return capacity_; }
  std::uint64_t max_bytes() const noexcept { return max_bytes_; }
  bool is_closed() const noexcept { return (count_.load(std::memory_order_acquire) & closed_bit) != 0; }

  // What an offer would meet now by the count alone (accepted, full or closed), for a producer that
  // would rather not prepare an item the queue refuses anyway; the offer itself still decides.
  PushResult admission_by_count() const noexcept {
    const std::size_t seen = count_.load(std::memory_order_acquire);
    if (seen & closed_bit) return PushResult::closed;
    return seen >= capacity_ ? PushResult::full : PushResult::accepted;
  }

  // Gives back bytes and items taken with take_in_flight (at most what is in flight): the consumer has
  // delivered them or given them up.
  void release(std::uint64_t bytes, std::size_t items) noexcept;

  // The consumer's: asks for one notification of notifier() when an item stored brings the queue to
  // `threshold` items (at least 1), or at the close. True when that is already so (no notification
  // will come for it then).
  bool ask_wake_at(std::size_t threshold);
  // The consumer's: asks for one notification of notifier() at the next item stored, or at the close.
  // True when the queue already holds more than `baseline` items or is closed (no notification will
  // come for it then).
  bool ask_wake_above(std::size_t baseline);
  // Withdraws the request.
  void cancel_wake() noexcept { wake_armed_.store(false, std::memory_order_relaxed); }
  PendingSignal& notifier() noexcept { return notifier_; }

  // Refuses further items, notifies the consumer and sets closed_signal(); queued items stay
  // takeable, and so do items accepted before it whose producer has not stored them yet (each
  // notifies once it has). Idempotent.
  void close();
  // Set by close(), for the consumer's waits that must end at the stop.
  OneShot<bool>& closed_signal() noexcept { return closed_signal_; }
  // At shutdown, whoever says what was lost claims it first, so that it is said once: the consumer
  // when it ends, or the process in its place when the consumer did not end in time. True once.
  bool claim_final_report() noexcept { return !final_report_claimed_.exchange(true, std::memory_order_acq_rel); }

 protected:
  // A capacity of 0 counts as 1; so does a byte budget of 0.
  QueueAdmission(std::size_t capacity, std::uint64_t max_bytes);
  ~QueueAdmission() = default;

  // Counts an item of `bytes` in (accepted, with `count` the count before it); otherwise says why not.
  PushResult admit(std::uint64_t bytes, std::size_t& count);
  // Undoes admit() for an item that will not be stored: its bytes, then its count.
  void withdraw(std::uint64_t bytes);
  // After the item counted in at `count` is stored: the notification, when due.
  void after_store(std::size_t count);
  // The consumer took `items` of `bytes` in all: they leave the count, and their bytes leave the
  // budget unless the consumer holds them (in flight, as the items are).
  void count_taken(std::size_t items, std::uint64_t bytes, bool hold) noexcept;

  // A reading of the monotonic clock, which the kernel keeps consistent between CPUs: an item stamped
  // after another has been (on whatever thread) never gets an earlier stamp.
  static std::uint64_t stamp_now() noexcept {
    return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }

 private:
  // Set in count_ by close(): closing and counting an item are one decision, so an item is either
  // counted before the close (and will be taken) or refused as closed, never accepted and lost.
  static constexpr std::size_t closed_bit = std::size_t{1} << (sizeof(std::size_t) * 8 - 1);

  // Removes the count of an item that will not be stored.
  void uncount();
  // Arms the wake-up for the count `wake_at`; true (and disarmed) when the queue holds `ready_at`
  // items already or is closed.
  bool arm_wake(std::size_t wake_at, std::size_t ready_at);

  const std::size_t capacity_;
  const std::uint64_t max_bytes_;
  // The number of items counted, with closed_bit once closed.
  alignas(64) std::atomic<std::size_t> count_{0};
  // The bytes against the budget: queued items and those the consumer holds in flight.
  std::atomic<std::uint64_t> bytes_{0};
  // The consumer's (read by anyone): the bytes and the items taken with take_in_flight and not
  // released.
  std::atomic<std::uint64_t> in_flight_bytes_{0};
  std::atomic<std::size_t> in_flight_items_{0};
  std::atomic<bool> final_report_claimed_{false};
  OneShot<bool> closed_signal_;
  // Written by the consumer only; read by producers.
  alignas(64) std::atomic<std::size_t> wake_at_{SIZE_MAX};
  std::atomic<bool> wake_armed_{false};
  PendingSignal notifier_;
};

// The queue itself, holding items of type Item (default-constructible, nothrow-movable).
template <class Item>
class ShardedQueue : public QueueAdmission {
  static_assert(std::is_default_constructible_v<Item> && std::is_nothrow_move_constructible_v<Item>,
                "items are written into places made for them and moved between shards and the consumer");

 public:
  // An item as the queue holds and hands it out: with its bytes, and when it was stored (steady
  // clock, nanoseconds), which is its place in the queue's order.
  struct Entry {
    Item item;
    std::uint64_t bytes = 0;
    std::uint64_t stamp = 0;
  };
  class Permit;

  // A capacity of 0 counts as 1; so does a byte budget of 0.
  ShardedQueue(std::size_t capacity, std::uint64_t max_bytes) : QueueAdmission(capacity, max_bytes) {}

  // --- Producers: any thread, never wait --------------------------------------------------------

  // Counts a place for an item of `bytes`, to be stored through the permit; an empty permit, whose
  // result() says why, when the queue refuses it.
  Permit try_reserve(std::uint64_t bytes) {
    std::size_t count = 0;
    const PushResult admitted = admit(bytes, count);
    if (admitted != PushResult::accepted) return Permit(admitted);
    return Permit(this, bytes, count);
  }

  // Queues an item that `write(Item&)` writes into a default-constructed item in its place, on the
  // calling thread's shard under its lock: nothing is prepared for an item the queue refuses. When
  // `write` throws, the item leaves no trace (neither stored nor counted) and the exception passes on.
  template <class Write>
  PushResult try_push_with(std::uint64_t bytes, Write&& write) {
    Permit permit = try_reserve(bytes);
    if (!permit) return permit.result();
    return permit.store(std::forward<Write>(write));
  }

  // Queues `item`, which is moved from only when it is accepted.
  PushResult try_push(Item&& item, std::uint64_t bytes) {
    return try_push_with(bytes, [&item](Item& place) { place = std::move(item); });
  }

  // --- The consumer: one at a time (takes on several threads are serialized) ---------------------

  // Moves queued items to the end of `out` in the order they were queued, while `out` stays within
  // max_items and the bytes taken within max_bytes; returns the bytes taken. `left_for_bytes`
  // (optional) tells whether an item was left because it did not fit max_bytes (taking stops there,
  // so that no later item goes before it). Taken items leave the byte budget.
  std::uint64_t take(std::vector<Entry>& out, std::size_t max_items, std::uint64_t max_bytes,
                     bool* left_for_bytes = nullptr) {
    auto append = [&out](Entry&& entry) { out.push_back(std::move(entry)); };
    return take_into(append, room_in(out, max_items), max_bytes, left_for_bytes, false);
  }

  // As take, for a consumer that keeps the items for a while (until delivered): their bytes stay in
  // the byte budget, as in flight at the consumer, until release() gives them back, so the budget
  // bounds what the queue and its consumer hold together. The items stay counted as in flight
  // (in_flight_items) until released too.
  std::uint64_t take_in_flight(std::vector<Entry>& out, std::size_t max_items) {
    auto append = [&out](Entry&& entry) { out.push_back(std::move(entry)); };
    return take_into(append, room_in(out, max_items), UINT64_MAX, nullptr, true);
  }

  // The oldest item, as take() takes it; none when nothing is stored.
  std::optional<Item> try_take() {
    std::optional<Entry> taken = try_take_entry();
    if (!taken) return std::nullopt;
    return std::optional<Item>(std::move(taken->item));
  }

  // As try_take, with the item's bytes and its stamp (its place in the queue's order).
  std::optional<Entry> try_take_entry() {
    std::optional<Entry> taken;
    auto keep = [&taken](Entry&& entry) { taken.emplace(std::move(entry)); };
    take_into(keep, 1, UINT64_MAX, nullptr, false);
    return taken;
  }

 private:
  static constexpr std::size_t shard_count = 32;
  struct alignas(64) Shard {
    std::mutex mutex;
    // In stamp order: stamped under the lock, from a clock that never goes back.
    std::vector<Entry> items;
  };
  // The consumer's: the items moved out of one shard and not taken yet, from `head` on.
  struct Staged {
    std::vector<Entry> items;
    std::size_t head = 0;
  };
  struct Taken {
    std::size_t items = 0;
    std::uint64_t bytes = 0;
  };
  enum class MergeEnd { emptied, limit_reached, later_than_cutoff };

  static std::size_t room_in(const std::vector<Entry>& out, std::size_t max_items) noexcept {
    return max_items > out.size() ? max_items - out.size() : 0;
  }

  Shard& own_shard() noexcept {
    // Threads that start one after the other (the HTTP workers) get shards of their own as long as
    // there are fewer of them than shards.
    return shards_[thread_index() % shard_count];
  }

  template <class Sink>
  std::uint64_t take_into(Sink& sink, std::size_t room, std::uint64_t max_bytes, bool* left_for_bytes, bool hold);
  // Moves what every shard holds behind what was staged from it before.
  void stage_shards();
  // Hands staged items to `sink` by their stamps, up to the limits and never one stamped after
  // `cutoff` (it may have been stored after its shard was looked at, behind an item still there).
  template <class Sink>
  MergeEnd merge_staged(Sink& sink, std::size_t room, std::uint64_t max_bytes, std::uint64_t cutoff, Taken& taken,
                        bool* left_for_bytes);

  std::array<Shard, shard_count> shards_;
  // Serializes consumers; the members below are theirs.
  std::mutex consumer_mutex_;
  std::array<Staged, shard_count> staged_;
  // Storage handed to a shard in exchange for what it held.
  std::vector<Entry> spare_;
  // Read before the shards were last looked at: every item stamped up to it was staged then.
  std::uint64_t cutoff_ = 0;
};

// A place counted in a queue's bounds for one item, which the producer then stores. Move-only;
// dropping a permit that still holds its place gives the place back. It must not outlive its queue.
template <class Item>
class ShardedQueue<Item>::Permit {
 public:
  Permit(Permit&& other) noexcept
      : queue_(std::exchange(other.queue_, nullptr)), bytes_(other.bytes_), count_(other.count_), result_(other.result_) {}
  Permit& operator=(Permit&&) = delete;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() {
    if (queue_ != nullptr) queue_->withdraw(bytes_);
  }

  // True while the permit holds a place.
  explicit operator bool() const noexcept { return queue_ != nullptr; }
  // accepted for a permit that got a place (also once used); why not otherwise.
  PushResult result() const noexcept { return result_; }

  // Stores the item on the calling thread's shard: `write(Item&)` writes it into a
  // default-constructed item in its place, under the shard's lock. Accepted, also once the queue has
  // closed (the place was counted before); the permit is empty then. When `write` throws, nothing is
  // stored and the permit keeps the place until it goes. Throws std::logic_error on an empty permit.
  template <class Write>
  PushResult store(Write&& write) {
    if (queue_ == nullptr) throw std::logic_error("an empty permit has no place to store an item in");
    Shard& shard = queue_->own_shard();
    {
      std::lock_guard lock(shard.mutex);
      Entry& entry = shard.items.emplace_back();
      try {
        std::forward<Write>(write)(entry.item);
      } catch (...) {
        shard.items.pop_back();
        throw;
      }
      entry.bytes = bytes_;
      entry.stamp = stamp_now();
    }
    std::exchange(queue_, nullptr)->after_store(count_);
    return PushResult::accepted;
  }

  // Stores `item`, moved from.
  PushResult send(Item&& item) {
    return store([&item](Item& place) { place = std::move(item); });
  }

 private:
  friend class ShardedQueue;
  explicit Permit(PushResult refusal) noexcept : result_(refusal) {}
  Permit(ShardedQueue* queue, std::uint64_t bytes, std::size_t count) noexcept
      : queue_(queue), bytes_(bytes), count_(count), result_(PushResult::accepted) {}

  ShardedQueue* queue_ = nullptr;
  std::uint64_t bytes_ = 0;
  // The count before this place was counted.
  std::size_t count_ = 0;
  PushResult result_ = PushResult::closed;
};

template <class Item>
template <class Sink>
std::uint64_t ShardedQueue<Item>::take_into(Sink& sink, std::size_t room, std::uint64_t max_bytes,
                                            bool* left_for_bytes, bool hold) {
  std::lock_guard lock(consumer_mutex_);
  Taken taken;
  // What was handed over leaves the count also when the sink throws midway.
  struct CountTaken {
    ShardedQueue& queue;
    const Taken& taken;
    bool hold;
    ~CountTaken() {
      if (taken.items != 0) queue.count_taken(taken.items, taken.bytes, hold);
    }
  } count_taken_at_end{*this, taken, hold};
  // The staged items stamped up to the last look are the oldest of all: taking them needs no look at
  // the shards (a consumer that takes one item at a time takes most without any lock).
  MergeEnd end = merge_staged(sink, room, max_bytes, cutoff_, taken, left_for_bytes);
  if (end == MergeEnd::limit_reached) return taken.bytes;
  // Two looks at most: the items that a look leaves for being later than its cutoff were all stamped
  // before the next look's cutoff.
  for (int look = 0; look < 2 && taken.items < room; ++look) {
    // Read before any shard is looked at: an item stored in a shard after it was looked at is stamped
    // later than this, so none stamped up to it can still be missing from the staged ones.
    cutoff_ = stamp_now();
    stage_shards();
    const std::size_t before = taken.items;
    end = merge_staged(sink, room, max_bytes, cutoff_, taken, left_for_bytes);
    if (end != MergeEnd::later_than_cutoff || taken.items != before) break;
  }
  return taken.bytes;
}

template <class Item>
void ShardedQueue<Item>::stage_shards() {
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
    // Moved outside the lock.
    if (staged.head > staged.items.size() / 2) {
      staged.items.erase(staged.items.begin(), staged.items.begin() + static_cast<std::ptrdiff_t>(staged.head));
      staged.head = 0;
    }
    staged.items.insert(staged.items.end(), std::make_move_iterator(spare_.begin()),
                        std::make_move_iterator(spare_.end()));
    spare_.clear();
  }
}

template <class Item>
template <class Sink>
typename ShardedQueue<Item>::MergeEnd ShardedQueue<Item>::merge_staged(Sink& sink, std::size_t room,
                                                                       std::uint64_t max_bytes, std::uint64_t cutoff,
                                                                       Taken& taken, bool* left_for_bytes) {
  // The staged shards that hold items; each is in stamp order, so the oldest item of all is at one of
  // their heads.
  boost::container::small_vector<Staged*, shard_count> heads;
  for (Staged& staged : staged_) {
    if (staged.head < staged.items.size()) heads.push_back(&staged);
  }
  for (;;) {
    if (heads.empty()) return MergeEnd::emptied;
    if (taken.items >= room) return MergeEnd::limit_reached;
    std::size_t oldest = 0;
    for (std::size_t index = 1; index < heads.size(); ++index) {
      if (heads[index]->items[heads[index]->head].stamp < heads[oldest]->items[heads[oldest]->head].stamp) {
        oldest = index;
      }
    }
    Staged& staged = *heads[oldest];
    Entry& next = staged.items[staged.head];
    if (next.stamp > cutoff) return MergeEnd::later_than_cutoff;
    if (next.bytes > max_bytes - taken.bytes) {
      if (left_for_bytes) *left_for_bytes = true;
      return MergeEnd::limit_reached;
    }
    const std::uint64_t bytes = next.bytes;
    sink(std::move(next));
    ++taken.items;
    taken.bytes += bytes;
    if (++staged.head == staged.items.size()) {
      staged.items.clear();
      staged.head = 0;
      heads.erase(heads.begin() + static_cast<std::ptrdiff_t>(oldest));
    }
  }
}

}  // namespace quennet::runtime
