#pragma once

// Per-thread handles of shared objects. Every copy and drop of a std::shared_ptr writes its
// object's one reference count; when many threads copy handles of the same hot object (a stored
// definition, a cached verdict) that count's cache line travels between their cores on every
// copy. per_thread_handle gives the calling thread a handle with a count of its own, which in turn
// holds one reference on the shared count: the thread's copies write only its own line, and the
// object lives as long as any handle of either kind holds it.

#include <memory>
#include <variant>

#include "common/hash_mixing.hpp"
#include "runtime/thread_memo.hpp"

namespace quennet::runtime {

// The calling thread's kept handles of objects of type `T` (see per_thread_handle). Objects taken
// from a source that can drop everything at once follow its epoch: call
// kept_handles<T>().follow_epoch(epoch) before taking them (every caller for one `T` with the
// epoch of the same source), so that the thread lets go of what the source dropped at its next
// call rather than keep it until other objects take the handles' places.
template <class T>
ThreadMemo<const T*, std::shared_ptr<const T>>& kept_handles() {
  // A kept handle holds its object, so no other object can appear at its address meanwhile.
  thread_local ThreadMemo<const T*, std::shared_ptr<const T>> handles;
  return handles;
}

// A handle of the object of `shared` (null for null) whose count belongs to the calling thread.
// The thread keeps the handles of the last objects it asked for, a fixed number per type (`T`), so
// asking again for an object it holds allocates nothing and writes no shared line. Those kept
// handles hold their objects until the thread asks for others, they are released or it ends: up
// to that number of objects per thread may outlive their last other owner.
template <class T>
std::shared_ptr<const T> per_thread_handle(const std::shared_ptr<const T>& shared) {
  auto& handles = kept_handles<T>();

  const T* object = shared.get();
  if (object == nullptr) return nullptr;
  auto& slot = handles.slot(common::slot_of_address(object));
  if (!slot.hits(object, std::monostate{})) {
    slot.remember(object, std::monostate{}, std::shared_ptr<const T>(object, [owner = shared](const T*) noexcept {}));
  }
  return slot.value();
}

}  // namespace quennet::runtime
