/*
 * Tests for the split helpers. split_bucket maps a hash key and a targeting key to a float bucket
 * from 0 to 100. choose_allocation picks an allocation index by comparing that bucket with running
 * sums of the weights.
 */
#include "evaluator/split.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace quennet::evaluator {
namespace {

TEST(SplitBucket, KnownAnswers) {
  struct Case {
    const char* hash_key;
    const char* targeting_key;
    float bucket;
  };
  const Case cases[] = {
      {"checkout", "user-1", 16.570486068725586f},
      {"checkout", "user-2", 7.222034454345703f},
      {"new-ui", "alice", 9.966175079345703f},
      {"new-ui", "bob", 34.28229904174805f},
      {"dependency-flag", "user-1", 70.61555480957031f},
      {"k", "", 86.77686309814453f},
      {"", "x", 21.59212303161621f},
      {"caf\xc3\xa9", "\xc3\xbcser", 47.18858337402344f},
  };
  for (const auto& test_case : cases) {
    // These use exact float equality, so any change to the hashing or to how the two keys are
    // combined shows up here, empty keys and multi-byte text included.
    EXPECT_EQ(split_bucket(test_case.hash_key, test_case.targeting_key), test_case.bucket)
        << test_case.hash_key << ":" << test_case.targeting_key;
  }
}

TEST(SplitBucket, SameKeysSameBucketOnEveryCall) {
  const float first = split_bucket("stable-flag", "user-42");
  for (int round = 0; round < 100; ++round) EXPECT_EQ(split_bucket("stable-flag", "user-42"), first);
  EXPECT_GE(first, 0.0f);
  EXPECT_LE(first, 100.0f);
}

TEST(ChooseAllocation, Boundaries) {
  struct Case {
    std::vector<std::int32_t> weights;
    float bucket;
    std::size_t chosen;
  };
  // A bucket selects the first allocation whose running sum exceeds it; a bucket equal to a sum
  // moves on. With {10, 20, 70} the sums are 10, 30 and 100, so 10.0 gives index 1. When no sum
  // exceeds the bucket the last index wins: {-10, 60} sums to -10 then 50, so both 49 and 50 give
  // 1.
  const Case cases[] = {
      {{50, 50}, 0.0f, 0},
      {{50, 50}, 49.999996f, 0},
      {{50, 50}, 50.0f, 1},  // a boundary falls to the next allocation
      {{50, 50}, 99.99999f, 1},
      {{50, 50}, 100.0f, 1},  // past every sum: the last one
      {{10, 20, 70}, 9.99999f, 0},
      {{10, 20, 70}, 10.0f, 1},
      {{10, 20, 70}, 29.999998f, 1},
      {{10, 20, 70}, 30.0f, 2},
      {{10, 20}, 80.0f, 1},  // weights short of the bucket: the last one
      {{0, 100}, 0.0f, 1},   // a zero weight is never chosen while later ones exist
      {{100, 0}, 99.99999f, 0},
      {{100, 0}, 100.0f, 1},
      {{-10, 60}, 49.0f, 1},
      {{-10, 60}, 50.0f, 1},
      {{25}, 80.0f, 0},
      {{0}, 0.0f, 0},
  };
  for (const auto& test_case : cases) {
    EXPECT_EQ(choose_allocation(test_case.weights, test_case.bucket), test_case.chosen)
        << "bucket " << test_case.bucket << " weights " << test_case.weights.size();
  }
}

}  // namespace
}  // namespace quennet::evaluator
