#pragma once

// The unary backend calls that the edge makes for its own work, each under the retry policy: a
// failed attempt whose status is transient is made again, with an identical copy of the request,
// after the policy's delay, slept on the given time source. The layer logs nothing and sets no deadline of its own (the
// channel's settings apply); callers log the outcome. Every attempt copies the client handle out of the shared backend
// client and releases its lock before sending.
//
// Arguments are taken by value: a coroutine must own what it reads after its first suspension.
// Pass named variables (not braced temporaries) inside co_await expressions.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "rpc/call_status.hpp"
#include "grpc_client/retry_policy.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/time_source.hpp"
#include "proto/messages.hpp"

namespace quennet::state {
class SharedBackendClient;
}

namespace quennet::grpc_client {

// GetFeatureByKey {feature_key, client_id, client_secret}. A failure marked as already retried
// upstream is final.
boost::asio::awaitable<rpc::CallResult<corvel::GetFeatureByKeyResponse>> get_feature_by_key_with_retry(
    std::shared_ptr<state::SharedBackendClient> backend, std::string feature_key, std::string client_id,
    std::string client_secret, BackendRetryPolicy policy, std::shared_ptr<const runtime::TimeSource> time);

// GetClientInfo {client_id, client_secret}. A failure marked as already retried upstream is final.
boost::asio::awaitable<rpc::CallResult<corvel::GetClientInfoResponse>> get_client_info_with_retry(
    std::shared_ptr<state::SharedBackendClient> backend, std::string client_id, std::string client_secret,
    BackendRetryPolicy policy, std::shared_ptr<const runtime::TimeSource> time);

// Set when the process stops: from then on a failed attempt is not made again.
using RetryStop = runtime::OneShot<bool>;

// PushEvaluationEvents with the request already encoded (the body of a PushEvaluationEventsRequest);
// each attempt sends a copy of the bytes. The code alone decides a retry: a transient failure marked
// as already retried upstream is retried all the same. Once `stop` (optional; it must outlive the
// call) is set, the last failure is final, also in the middle of a pause between attempts.
boost::asio::awaitable<rpc::CallResult<corvel::PushEvaluationEventsResponse>> push_encoded_evaluation_events_with_retry(
    std::shared_ptr<state::SharedBackendClient> backend, std::string request, BackendRetryPolicy policy,
    std::shared_ptr<const runtime::TimeSource> time, RetryStop* stop = nullptr);

// Whether the status carries the upstream-retried marker (its value is never read).
bool has_upstream_retried_marker(const rpc::CallStatus& status);

// A status as log lines show it whole: code name, message, details and metadata, e.g.
// `status: Unavailable, message: "connection refused", details: [], metadata: {"kestrune-upstream-retried": "1"}`.
// Message and metadata texts are quoted with their control characters and non-ASCII bytes escaped;
// details are listed as byte values; "-bin" metadata values as byte values too.
std::string status_display_text(const rpc::CallStatus& status);

}  // namespace quennet::grpc_client
