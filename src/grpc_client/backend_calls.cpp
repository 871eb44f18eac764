/*
 * Runs each backend call the edge makes under a retry loop. Each public function builds a lambda
 * that takes a fresh client from the shared backend client, fills the request from the coroutine's
 * own copies of its arguments, and awaits one RPC. call_with_retry then asks the policy for a
 * delay after each failure and waits on the time source until that deadline passes. The two lookup
 * calls pass the honour rule and the event push passes the ignore rule along with an optional stop
 * signal. status_display_text renders a failed status for logs: text is escaped and binary fields
 * are listed as byte values.
 */
#include "grpc_client/backend_calls.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "rpc/feature_evaluation_client.hpp"
#include "runtime/select.hpp"
#include "state/app_state.hpp"

namespace quennet::grpc_client {
namespace {

// One call under the policy. `attempt` makes one attempt from a fresh client handle and returns
// its result; the loop decides and sleeps. Once `stop` (optional) is set, a failure is final and a
// pause between attempts ends with the failure before it.
template <class Message, class Attempt>
boost::asio::awaitable<rpc::CallResult<Message>> call_with_retry(BackendRetryPolicy& policy, UpstreamMarkerRule rule,
                                                                 const std::shared_ptr<const runtime::TimeSource>& time,
                                                                 Attempt& attempt, RetryStop* stop = nullptr) {
  // The loop ends only when an attempt succeeds, when the policy returns no delay, or when `stop`
  // is set or becomes set during a pause.
  for (;;) {
    rpc::CallResult<Message> result = co_await attempt();
    if (result.has_value()) co_return result;
    const rpc::CallStatus& status = result.status();
    // The code is passed as an int, along with whether the marker is present and the rule. Whether
    // that adds up to a retry is the policy's decision alone.
    const std::optional<RetryDelay> delay =
        policy.next_delay_after_failure(static_cast<int>(status.code), has_upstream_retried_marker(status), rule);
    if (!delay) co_return result;
    // retry_deadline turns the relative delay into an absolute steady-clock time, measured from
    // the moment of this failure.
    const auto deadline = retry_deadline(time->steady_now(), *delay);
    if (!stop) {
      co_await time->sleep_until(deadline);
      continue;
    }
    // If `stop` is already set, the call returns at once, without creating a Deadline or
    // suspending.
    if (stop->ready()) co_return result;
    runtime::Deadline pause_end(time, deadline);
    // select yields the index of whichever finishes first. A 0 means `stop` fired, so the failure
    // is final. A 1 means the pause elapsed, so the loop makes the next attempt.
    const std::size_t ended_by = co_await runtime::select(*stop, pause_end);
    if (ended_by == 0) co_return result;
  }
}

// This is called inside every attempt, so each retry is built from whatever handle the shared
// client holds at that moment.
rpc::FeatureEvaluationClient client_handle(const state::SharedBackendClient& backend) {
  return rpc::FeatureEvaluationClient(*backend.handle());
}

// Bytes are compared as unsigned, so a non-ASCII char counts as 0x80 or above rather than
// negative. For example, a tab becomes \t, the byte 0xc3 becomes \xc3 and DEL becomes \x7f.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (char character : text) {
    const auto byte = static_cast<unsigned char>(character);
    switch (character) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20 || byte >= 0x7f) {
          out += fmt::format("\\x{:02x}", byte);
        } else {
          out += character;
        }
    }
  }
  out += '"';
}

// For example, the bytes 0x01 and 0xff give "[1, 255]", and empty input gives "[]".
void append_bytes(std::string& out, std::string_view bytes) {
  out += '[';
  for (std::size_t index = 0; index < bytes.size(); ++index) {
    if (index > 0) out += ", ";
    out += std::to_string(static_cast<unsigned char>(bytes[index]));
  }
  out += ']';
}

}  // namespace

// Only the key's presence is tested. An entry with an empty value still counts as the marker.
bool has_upstream_retried_marker(const rpc::CallStatus& status) {
  return rpc::find_metadata(status.metadata, upstream_retried_metadata_key) != nullptr;
}

boost::asio::awaitable<rpc::CallResult<corvel::GetFeatureByKeyResponse>> get_feature_by_key_with_retry(
    std::shared_ptr<state::SharedBackendClient> backend, std::string feature_key, std::string client_id,
    std::string client_secret, BackendRetryPolicy policy, std::shared_ptr<const runtime::TimeSource> time) {
  // The lambda captures the coroutine's parameters by reference; they live in its frame for the
  // whole loop. Copying the fields into a new request leaves the originals intact for the next
  // attempt.
  auto attempt = [&]() -> boost::asio::awaitable<rpc::CallResult<corvel::GetFeatureByKeyResponse>> {
    rpc::FeatureEvaluationClient client = client_handle(*backend);
    corvel::GetFeatureByKeyRequest request;
    request.feature_key = feature_key;
    request.client_id = client_id;
    request.client_secret = client_secret;
    rpc::Metadata no_metadata;
    co_return co_await rpc::get_feature_by_key(std::move(client), std::move(request), std::move(no_metadata));
  };
  co_return co_await call_with_retry<corvel::GetFeatureByKeyResponse>(policy, UpstreamMarkerRule::honour, time,
                                                                      attempt);
}

boost::asio::awaitable<rpc::CallResult<corvel::GetClientInfoResponse>> get_client_info_with_retry(
    std::shared_ptr<state::SharedBackendClient> backend, std::string client_id, std::string client_secret,
    BackendRetryPolicy policy, std::shared_ptr<const runtime::TimeSource> time) {
  auto attempt = [&]() -> boost::asio::awaitable<rpc::CallResult<corvel::GetClientInfoResponse>> {
    rpc::FeatureEvaluationClient client = client_handle(*backend);
    corvel::GetClientInfoRequest request;
    request.client_id = client_id;
    request.client_secret = client_secret;
    rpc::Metadata no_metadata;
    co_return co_await rpc::get_client_info(std::move(client), std::move(request), std::move(no_metadata));
  };
  co_return co_await call_with_retry<corvel::GetClientInfoResponse>(policy, UpstreamMarkerRule::honour, time, attempt);
}

boost::asio::awaitable<rpc::CallResult<corvel::PushEvaluationEventsResponse>> push_encoded_evaluation_events_with_retry(
    std::shared_ptr<state::SharedBackendClient> backend, std::string request, BackendRetryPolicy policy,
    std::shared_ptr<const runtime::TimeSource> time, RetryStop* stop) {
  // Every attempt sends the same bytes: shared, not copied.
  auto bytes = std::make_shared<const std::string>(std::move(request));
  // Each attempt passes the same shared pointer, so a retry resends exactly the bytes of the first
  // attempt.
  auto attempt = [&]() -> boost::asio::awaitable<rpc::CallResult<corvel::PushEvaluationEventsResponse>> {
    rpc::FeatureEvaluationClient client = client_handle(*backend);
    rpc::Metadata no_metadata;
    co_return co_await rpc::push_encoded_evaluation_events(std::move(client), bytes, std::move(no_metadata));
  };
  // Only this call forwards `stop`; the lookups pass none, so their pauses always run to the end.
  co_return co_await call_with_retry<corvel::PushEvaluationEventsResponse>(policy, UpstreamMarkerRule::ignore, time,
                                                                           attempt, stop);
}

// Metadata entries appear in their stored order. The `first` flag keeps a separator off the front,
// and no metadata gives "{}".
std::string status_display_text(const rpc::CallStatus& status) {
  std::string out = "status: ";
  out += rpc::status_code_name(status.code);
  out += ", message: ";
  append_quoted(out, status.message);
  out += ", details: ";
  append_bytes(out, status.details);
  out += ", metadata: {";
  bool first = true;
  for (const auto& entry : status.metadata) {
    if (!first) out += ", ";
    first = false;
    append_quoted(out, entry.key);
    out += ": ";
    // Keys ending in "-bin" carry binary values under the gRPC convention, so those values are
    // listed as bytes instead of quoted.
    if (entry.key.ends_with("-bin")) {
      append_bytes(out, entry.value);
    } else {
      append_quoted(out, entry.value);
    }
  }
  out += '}';
  return out;
}

}  // namespace quennet::grpc_client
