/*
 * Checks the backend retry policy: which status codes count as transient, the series of delays a
 * BackendRetryPolicy grants as failures use up its attempts, how an upstream marker and
 * UpstreamMarkerRule can refuse a retry, and how retry_deadline turns a delay into a steady-clock
 * time point. next_delay_after_failure advances the policy's attempt count, so each case builds a
 * fresh policy.
 */
#include "grpc_client/retry_policy.hpp"

#include "config/edge_config.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace quennet::grpc_client {
namespace {

constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();

// Every delay the policy grants when each attempt fails with a transient code, in order.
std::vector<std::uint64_t> delays_until_exhausted(BackendRetryPolicy policy) {
  std::vector<std::uint64_t> delays;
  // Code 14 is one the transient table below marks as retried, and it carries no marker, so each
  // call uses up an attempt until the policy answers nullopt.
  while (auto delay = policy.next_delay_after_failure(14, false)) {
    delays.push_back(delay->count());
    if (delays.size() > 100) break;  // a policy that never stops would otherwise hang the test
  }
  return delays;
}

TEST(TransientStatusCodes, OnlyTheTransientCodesAreRetried) {
  struct Case {
    int code;
    bool transient;
  };
  // Six codes are marked transient: 2, 4, 8, 10, 13 and 14. A set marker makes should_retry_status
  // refuse every code, transient or not, and -1 and 17 count as not transient.
  const Case cases[] = {
      {0, false}, {1, false},  {2, true},   {3, false},  {4, true},   {5, false},  {6, false},
      {7, false}, {8, true},   {9, false},  {10, true},  {11, false}, {12, false}, {13, true},
      {14, true}, {15, false}, {16, false}, {17, false}, {-1, false},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(is_transient_status_code(test.code), test.transient) << "code " << test.code;
    EXPECT_EQ(should_retry_status(test.code, false), test.transient) << "code " << test.code;
    EXPECT_FALSE(should_retry_status(test.code, true)) << "marked code " << test.code;
  }
}

TEST(RetryDelays, FollowTheTable) {
  struct Case {
    std::uint64_t max_attempts;
    std::uint64_t base_delay_ms;
    std::vector<std::uint64_t> delays;
  };
  // Each delay doubles the one before until it reaches sixteen times the base, where it holds.
  // With base 500 that gives 500, 1000, 2000, 4000, 8000, 8000. A base of 0 acts as 1, and
  // max_attempts is the number of delays granted, so 0 grants none.
  const Case cases[] = {
      {3, 500, {500, 1000, 2000}},
      {6, 500, {500, 1000, 2000, 4000, 8000, 8000}},
      {6, 0, {1, 2, 4, 8, 16, 16}},
      {6, 1, {1, 2, 4, 8, 16, 16}},
      {0, 500, {}},
      {1, 250, {250}},
      {20, 3, {3, 6, 12, 24, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48}},
      // Products beyond 64 bits saturate to the cap instead of wrapping to a small delay.
      {6,
       std::uint64_t{1} << 60,
       {std::uint64_t{1} << 60, std::uint64_t{1} << 61, std::uint64_t{1} << 62, std::uint64_t{1} << 63, largest,
        largest}},
      {3, largest, {largest, largest, largest}},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(delays_until_exhausted(BackendRetryPolicy(test.max_attempts, test.base_delay_ms)), test.delays)
        << "max_attempts " << test.max_attempts << " base " << test.base_delay_ms;
  }
}

TEST(RetryDelays, FieldsAndConfiguration) {
  BackendRetryPolicy zero_base(3, 0);
  EXPECT_EQ(zero_base.base_ms(), 1u);
  EXPECT_EQ(zero_base.max_delay().count(), 16u);
  // largest / 8 times 16 does not fit in 64 bits, so the cap saturates to largest instead of
  // wrapping.
  EXPECT_EQ(BackendRetryPolicy(3, largest / 8).max_delay().count(), largest);

  // A default RetryConfig gives 3 attempts at base 500, so the cap is 16 × 500 = 8000.
  config::RetryConfig defaults;
  BackendRetryPolicy from_defaults = BackendRetryPolicy::from_config(defaults);
  EXPECT_EQ(from_defaults.attempt(), 0u);
  EXPECT_EQ(from_defaults.max_attempts(), 3u);
  EXPECT_EQ(from_defaults.base_ms(), 500u);
  EXPECT_EQ(from_defaults.max_delay().count(), 8000u);

  config::RetryConfig configured;
  configured.max_attempts = 6;
  configured.base_delay_ms = 0;
  EXPECT_EQ(delays_until_exhausted(BackendRetryPolicy::from_config(configured)),
            (std::vector<std::uint64_t>{1, 2, 4, 8, 16, 16}));
}

TEST(RetryDecision, FinalFailuresLeaveTheCountUntouched) {
  BackendRetryPolicy policy(3, 500);
  EXPECT_EQ(policy.next_delay_after_failure(14, false), RetryDelay(500));
  EXPECT_EQ(policy.attempt(), 1u);
  // Non-transient codes make this failure final without using an attempt, so the next transient
  // failure still gets the second delay, 1000.
  EXPECT_EQ(policy.next_delay_after_failure(5, false), std::nullopt);
  EXPECT_EQ(policy.next_delay_after_failure(1, false), std::nullopt);
  EXPECT_EQ(policy.attempt(), 1u);
  EXPECT_EQ(policy.next_delay_after_failure(4, false), RetryDelay(1000));
  // A marked failure is final as well. The two-argument call refuses it just as honour does, and
  // the count stays at 2.
  EXPECT_EQ(policy.next_delay_after_failure(14, true), std::nullopt);
  EXPECT_EQ(policy.attempt(), 2u);
  EXPECT_EQ(policy.next_delay_after_failure(13, false), RetryDelay(2000));
  // The three attempts granted 500, 1000 and 2000. The fourth transient failure finds none left,
  // and the count stays at 3.
  EXPECT_EQ(policy.next_delay_after_failure(13, false), std::nullopt);  // used up
  EXPECT_EQ(policy.attempt(), 3u);
}

TEST(RetryDecision, UpstreamMarkerCountsOnlyWhereTheCallHonoursIt) {
  struct Case {
    int code;
    bool marker;
    UpstreamMarkerRule rule;
    bool retried;
  };
  // Under honour the marker refuses the retry. Under ignore a marked failure is retried as if it
  // were unmarked. A non-transient code stays final under either rule.
  const Case cases[] = {
      {14, true, UpstreamMarkerRule::honour, false},  {14, true, UpstreamMarkerRule::ignore, true},
      {14, false, UpstreamMarkerRule::honour, true},  {14, false, UpstreamMarkerRule::ignore, true},
      {2, true, UpstreamMarkerRule::ignore, true},    {5, true, UpstreamMarkerRule::ignore, false},
      {16, false, UpstreamMarkerRule::ignore, false}, {7, false, UpstreamMarkerRule::honour, false},
  };
  for (const auto& test : cases) {
    BackendRetryPolicy policy(3, 500);
    EXPECT_EQ(policy.next_delay_after_failure(test.code, test.marker, test.rule).has_value(), test.retried)
        << "code " << test.code << " marker " << test.marker << " rule " << static_cast<int>(test.rule);
  }
  // No retries configured: even a transient, unmarked failure is final.
  BackendRetryPolicy none(0, 500);
  EXPECT_EQ(none.next_delay_after_failure(14, false, UpstreamMarkerRule::ignore), std::nullopt);
}

TEST(RetryDeadline, AddsTheDelayAndHoldsAtTheLatestTimePoint) {
  using clock = std::chrono::steady_clock;
  clock::time_point now = clock::now();
  EXPECT_EQ(retry_deadline(now, RetryDelay(500)), now + std::chrono::milliseconds(500));
  EXPECT_EQ(retry_deadline(now, RetryDelay(0)), now);
  // Adding a delay past the clock's range saturates to time_point::max rather than overflowing,
  // and a delay of 1 << 62 ms already does so.
  EXPECT_EQ(retry_deadline(now, RetryDelay(largest)), clock::time_point::max());
  EXPECT_EQ(retry_deadline(now, RetryDelay(std::uint64_t{1} << 62)), clock::time_point::max());
}

}  // namespace
}  // namespace quennet::grpc_client
