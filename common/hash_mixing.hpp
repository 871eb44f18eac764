#pragma once

// The mixing of hash bits behind the program's slot and shard choices: picking a shard from a hash
// that a map also uses, a slot among a thread's few for an address or a value, and a quick hash of
// a short text. Each has one form here so that the choices stay alike and are read in one place.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quennet::common {

// 2^64 divided by the golden ratio: the top bits of a value times it depend on every bit of the
// value (Fibonacci hashing).
inline constexpr std::uint64_t golden_ratio_multiplier = 0x9e3779b97f4a7c15ULL;

// How many slots slot_of_value and slot_of_address choose among: a thread memo's default count.
inline constexpr std::size_t mixed_slot_count = 64;

// The hash with its high bits folded into its low ones and spread, as the first half of
// MurmurHash3's 64-bit finaliser: an index taken from the low bits then depends on the whole hash,
// and differs from the bucket choice of a map that holds the same hash.
constexpr std::uint64_t spread_hash_bits(std::uint64_t hash) noexcept {
  hash ^= hash >> 33;
  hash *= 0xff51afd7ed558ccdULL;
  hash ^= hash >> 33;
  return hash;
}

// One of mixed_slot_count slots for a value whose differences may lie in any of its bits.
constexpr std::size_t slot_of_value(std::uint64_t value) noexcept {
  return static_cast<std::size_t>((value * golden_ratio_multiplier) >> 58);
}

// One of mixed_slot_count slots for an address: its low bits are mostly zero (alignment) and its
// high bits mostly alike, which the multiplication spreads over the chosen top bits.
inline std::size_t slot_of_address(const void* address) noexcept {
  return slot_of_value(reinterpret_cast<std::uintptr_t>(address));
}

// A quick hash of a short text (FNV-1a eight bytes at a time, then spread): for choosing where to
// look when the text itself is compared there. Cheaper than a general text hash for the short keys
// of a request, whose work mostly goes into the call and its set-up; not for tables that strangers
// fill, as it is easy to collide on purpose.
inline std::size_t short_text_hash(std::string_view text) noexcept {
  constexpr std::uint64_t prime = 0x100000001b3ULL;
  std::uint64_t hash = 0xcbf29ce484222325ULL ^ text.size();
  std::size_t index = 0;
  for (; index + 8 <= text.size(); index += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + index, sizeof word);
    hash = (hash ^ word) * prime;
  }
  for (; index < text.size(); ++index) hash = (hash ^ static_cast<unsigned char>(text[index])) * prime;
  return static_cast<std::size_t>(spread_hash_bits(hash));
}

}  // namespace quennet::common
