// The retry rule of unary backend calls: which failures are worth another attempt and how long
// to wait before it. Pure logic; the loop that makes the attempts and sleeps lives with the calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quennet::config {
struct RetryConfig;
}

namespace quennet::grpc_client {

// Metadata key a relay edge puts on a failure it already retried against its own upstream; only
// its presence matters, never its value.
inline constexpr std::string_view upstream_retried_metadata_key = "kestrune-upstream-retried";

// Delays reach up to the largest unsigned 64-bit number of milliseconds, which the signed
// std::chrono::milliseconds cannot hold.
using RetryDelay = std::chrono::duration<std::uint64_t, std::milli>;

// Whether a call's retry test looks at the upstream-retried marker. The evaluation-event push
// retries a marked transient failure all the same; the other calls leave it to the upstream.
enum class UpstreamMarkerRule : std::uint8_t {
  honour = 0,  // a marked failure is final
  ignore = 1,  // the code alone decides
};

// gRPC codes Unknown 2, DeadlineExceeded 4, ResourceExhausted 8, Aborted 10, Internal 13 and
// Unavailable 14. Every other code, OK included, is not transient.
bool is_transient_status_code(int code);

// True when the code is transient and the status metadata holds no upstream-retried entry.
bool should_retry_status(int code, bool has_upstream_retried_marker);

// One policy per call, built right before the call and never shared: it counts that call's
// retries.
class BackendRetryPolicy {
 public:
  // `max_attempts` retries at most (0: never retry); delays start at max(base_delay_ms, 1) ms,
  // double per retry and stop growing at sixteen times the base.
  BackendRetryPolicy(std::uint64_t max_attempts, std::uint64_t base_delay_ms);

  static BackendRetryPolicy from_config(const config::RetryConfig& retry);

  // After a failed attempt with this code: the delay to sleep before the next attempt, or
  // nothing when the failure is final (not worth a retry under `rule`, or retries used up).
  // A final failure leaves the retry count untouched.
  std::optional<RetryDelay> next_delay_after_failure(int code, bool has_upstream_retried_marker,
                                                     UpstreamMarkerRule rule = UpstreamMarkerRule::honour);

  // After a failure that the caller already judged worth a retry: the delay before the next
  // attempt, or nothing when the retries are used up.
  std::optional<RetryDelay> next_delay();

  std::uint64_t attempt() const { return attempt_; }
  std::uint64_t max_attempts() const { return max_attempts_; }
  std::uint64_t base_ms() const { return base_ms_; }
  RetryDelay max_delay() const { return max_delay_; }

 private:
  std::uint64_t attempt_ = 0;
  std::uint64_t max_attempts_;
  std::uint64_t base_ms_;
  RetryDelay max_delay_;
};

// now + delay on the monotonic clock, held at the clock's latest time point instead of
// overflowing for very long delays.
std::chrono::steady_clock::time_point retry_deadline(std::chrono::steady_clock::time_point now, RetryDelay delay);

}  // namespace quennet::grpc_client
