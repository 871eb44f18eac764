#pragma once

// A thread's memo of answers it derived: a request that asks what an earlier one on the same
// thread asked gets the remembered answer without the work, the lock or the shared count that
// deriving it again costs. Each thread keeps its own memo (declare it thread_local), so a look-up
// writes no line that another thread reads.
//
// One rule decides whether a remembered answer serves: the slot's key equals the asked key and the
// slot's stamp equals the stamp the asker holds now. An answer derived from shared state is stamped
// with that state's version read before the state was; a change completing after that read makes
// the version differ, so the answer is not served again. Answers that depend on their key alone
// carry no stamp: their stamp is `std::monostate`, as is the key of a memo that remembers one
// answer only.
//
// Bounded: a fixed number of slots, each picked by the caller's hash of the key; a key takes over
// the slot its hash picks. A slot holds its answer (and what the answer owns) until another key
// takes the slot, it is forgotten, the memo is released or the thread ends.
//
// A stale answer is never served, but it stays in memory until its slot is taken over. Answers
// derived from a source that can drop everything at once follow that source's epoch, a count that
// moves each time it does: the first look-up after the epoch moved releases every slot, so a
// thread lets go of what the source dropped at its next use of the memo. A thread that never looks
// up again keeps at most its slots' answers.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quennet::runtime {

// Two texts asked for together, and the key that holds them in a slot.
struct TextPairView {
  std::string_view first;
  std::string_view second;
};
struct TextPairKey {
  std::string first;
  std::string second;

  TextPairKey& operator=(const TextPairView& texts) {
    first.assign(texts.first);
    second.assign(texts.second);
    return *this;
  }
  bool operator==(const TextPairView& texts) const { return first == texts.first && second == texts.second; }
};

// `Key` holds a key and compares equal (==) to the keys that are asked for (`Probe`), from which
// it is assigned (=); a key held in strings reuses their room when the slot is taken over.
template <class Key, class Value, class Stamp = std::monostate, std::size_t SlotCount = 64>
class ThreadMemo {
  static_assert(SlotCount > 0);

 public:
  class Slot {
   public:
    // Whether the slot holds the answer for `key` at `stamp`: the one rule of the memo.
    template <class Probe>
    bool hits(const Probe& key, const Stamp& stamp) const {
      return filled_ && stamp_ == stamp && key_ == key;
    }

    // The answer the slot holds; meaningful only while it hits.
    Value& value() noexcept { return value_; }

    // Remembers for `key` at `stamp` the answer that `write` writes over the slot's value, so that
    // the value's storage is reused. Should `write` throw, the slot hits no key.
    template <class Probe, class Write>
    Value& fill(const Probe& key, const Stamp& stamp, Write&& write) {
      filled_ = false;
      std::forward<Write>(write)(value_);
      key_ = key;
      stamp_ = stamp;
      filled_ = true;
      return value_;
    }

    template <class Probe, class Answer>
    Value& remember(const Probe& key, const Stamp& stamp, Answer&& answer) {
      return fill(key, stamp, [&answer](Value& held) { held = std::forward<Answer>(answer); });
    }

    // The slot hits no key and lets go of what its answer held.
    void forget() {
      filled_ = false;
      value_ = Value{};
    }

   private:
    bool filled_ = false;
    Stamp stamp_{};
    Key key_{};
    Value value_{};
  };

  // The slots live apart from the thread's static storage, which every thread of the process
  // carries whether it uses the memo or not.
  ThreadMemo() : slots_(std::make_unique<Slot[]>(SlotCount)) {}

  // The slot for keys of this hash: the one that hits, if any does.
  Slot& slot(std::size_t hash) noexcept { return slots_[hash % SlotCount]; }

  // Every slot hits no key and lets go of its answer and its key, and what they held.
  void release_all() {
    for (std::size_t index = 0; index < SlotCount; ++index) slots_[index] = Slot{};
  }

  // Call before each look-up with the source's epoch, read before the source is: when it differs
  // from the epoch of the previous call, every slot is released. Reading it first matters: an
  // answer taken from the source before it dropped everything was then taken under an older epoch,
  // so the next call releases it.
  void follow_epoch(std::uint64_t epoch) {
    if (epoch == epoch_) return;
    epoch_ = epoch;
    release_all();
  }

 private:
  std::unique_ptr<Slot[]> slots_;
  std::uint64_t epoch_ = 0;
};

}  // namespace quennet::runtime
