/*
 * Classifies gRPC failure codes as transient and turns a call's retries into delays.
 * BackendRetryPolicy counts one call's retries; next_delay_after_failure filters by code and
 * marker before spending a retry through next_delay, and retry_deadline turns a delay into a
 * steady-clock time point.
 */
#include "grpc_client/retry_policy.hpp"

#include <algorithm>

#include "common/saturating.hpp"
#include "config/edge_config.hpp"

namespace quennet::grpc_client {
bool is_transient_status_code(int code) {
  switch (code) {
    case 2:   // Unknown
    case 4:   // DeadlineExceeded
    case 8:   // ResourceExhausted
    case 10:  // Aborted
    case 13:  // Internal
    case 14:  // Unavailable
      return true;
    default: return false;
  }
}

bool should_retry_status(int code, bool has_upstream_retried_marker) {
  return is_transient_status_code(code) && !has_upstream_retried_marker;
}

// A zero base becomes 1 ms so delays still grow, and the cap saturates instead of wrapping for a
// huge base.
BackendRetryPolicy::BackendRetryPolicy(std::uint64_t max_attempts, std::uint64_t base_delay_ms)
    : max_attempts_(max_attempts),
      base_ms_(std::max<std::uint64_t>(base_delay_ms, 1)),
      max_delay_(common::saturating_multiply<std::uint64_t>(base_ms_, 16)) {}

BackendRetryPolicy BackendRetryPolicy::from_config(const config::RetryConfig& retry) {
  return BackendRetryPolicy(retry.max_attempts, retry.base_delay_ms);
}

std::optional<RetryDelay> BackendRetryPolicy::next_delay_after_failure(int code, bool has_upstream_retried_marker,
                                                                       UpstreamMarkerRule rule) {
  // Under ignore the marker counts as absent, so the code alone decides.
  bool marker_counts = rule == UpstreamMarkerRule::honour && has_upstream_retried_marker;
  if (!should_retry_status(code, marker_counts)) return std::nullopt;
  return next_delay();
}

std::optional<RetryDelay> BackendRetryPolicy::next_delay() {
  if (attempt_ >= max_attempts_) return std::nullopt;
  std::uint64_t retry_index = attempt_;
  ++attempt_;
  // The shift stops at 16, far below 64 bits; with base 100 the delays run 100, 200, 400, 800,
  // 1600, then stay at the 1600 cap.
  std::uint64_t factor = std::uint64_t{1} << std::min<std::uint64_t>(retry_index, 16);
  RetryDelay delay(common::saturating_multiply<std::uint64_t>(base_ms_, factor));
  return std::min(delay, max_delay_);
}

std::chrono::steady_clock::time_point retry_deadline(std::chrono::steady_clock::time_point now, RetryDelay delay) {
  using clock = std::chrono::steady_clock;
  // Compare in the clock's own unit, taking care that converting a huge delay cannot overflow.
  auto room = clock::time_point::max() - now;
  auto room_ms = std::chrono::duration_cast<std::chrono::milliseconds>(room);
  // Room is truncated down to whole milliseconds, so a delay equal to it also saturates to the
  // clock's maximum.
  if (room_ms.count() < 0 || delay.count() >= static_cast<std::uint64_t>(room_ms.count())) {
    return clock::time_point::max();
  }
  return now + std::chrono::duration_cast<clock::duration>(
                   std::chrono::milliseconds(static_cast<std::int64_t>(delay.count())));
}

}  // namespace quennet::grpc_client
