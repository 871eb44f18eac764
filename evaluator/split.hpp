// The weighted split: a stable bucket per (hash key, targeting key) and the allocation it falls in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quennet::evaluator {

// SHA-256 of hash_key ":" targeting_key; its first eight bytes read as a big-endian unsigned
// 64-bit number, converted to double, divided by 2^64, multiplied by 100.0 and rounded to
// single precision. The result lies in [0, 100].
float split_bucket(std::string_view hash_key, std::string_view targeting_key);

// Index of the allocation the bucket falls in, for weights already in the allocations' name
// order: a running single-precision sum of the weights; the first allocation whose running
// sum is strictly above the bucket wins, so a bucket on a boundary goes to the next one. When
// the weights never pass the bucket, the last allocation. Requires at least one weight.
std::size_t choose_allocation(std::span<const std::int32_t> weights_in_name_order, float bucket);

}  // namespace quennet::evaluator
