#pragma once

// Text keys that carry their hash, worked out once, for maps and caches that a hot path asks with
// the same key again and again. With HashedTextHash and HashedTextEqual as a map's hash and
// equality, a look-up by a HashedText hashes nothing, and plain texts are hashed as
// cache::TextHash hashes them, so both find the same entries.

#include <cstddef>
#include <string_view>

#include "cache/concurrent_cache.hpp"

namespace quennet::state {

struct HashedText {
  std::string_view text;
  std::size_t hash = 0;  // cache::TextHash of `text`
};

inline HashedText hashed_text(std::string_view text) { return {text, cache::TextHash{}(text)}; }

struct HashedTextHash {
  using is_transparent = void;
  // Not noexcept, as cache::TextHash, so that maps keep each key's hash in its node.
  std::size_t operator()(std::string_view text) const { return cache::TextHash{}(text); }
  std::size_t operator()(const HashedText& key) const { return key.hash; }
};

struct HashedTextEqual {
  using is_transparent = void;
  static std::string_view text_of(std::string_view text) noexcept { return text; }
  static std::string_view text_of(const HashedText& key) noexcept { return key.text; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return text_of(a) == text_of(b);
  }
};

}  // namespace quennet::state
