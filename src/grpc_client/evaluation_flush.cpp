#include "grpc_client/evaluation_flush.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "evaluator/json_writer.hpp"
#include "rpc/call_status.hpp"
#include "rpc/feature_evaluation_client.hpp"
#include "grpc_client/backend_calls.hpp"
#include "grpc_client/detail/evaluation_buffer.hpp"
#include "grpc_client/flush.hpp"
#include "grpc_client/detail/flush_shared.hpp"
#include "grpc_client/retry_policy.hpp"
#include "logging/logging.hpp"
#include "proto/wire.hpp"

namespace quennet::grpc_client {

namespace asio = boost::asio;
using detail::events_per_request;
using detail::weight_of;

namespace {

std::string attribute_text(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::bool_: return value.get_bool() ? "true" : "false";
    case boost::json::kind::string: return std::string(value.get_string());
    default:
      // Numbers in their usual decimal form; null, arrays and objects as compact JSON text.
      return evaluator::to_json_text(value);
  }
}

constexpr std::uint32_t events_field = 1;

// What one event adds to a request's body.
std::size_t request_bytes_of(const state::WeighedEvent& entry, std::string_view credentials) {
  const std::size_t body = entry.item.size() + credentials.size();
  return proto::key_len(events_field) + proto::varint_len(body) + body;
}

using FlushOutcome = EvaluationFlushOutcome;

}  // namespace

std::size_t detail::events_per_request(const state::AppState& state) {
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(std::max<std::uint64_t>(state.settings.evaluation_flush_batch_size, 1),
                              std::max<std::uint64_t>(state.settings.evaluation_queue_capacity, 1)));
}

std::uint64_t detail::weight_of(const std::vector<state::WeighedEvent>& events) {
  std::uint64_t total = 0;
  for (const auto& entry : events) total += entry.bytes;
  return total;
}

corvel::FeatureEvaluationEvent to_backend_event(const state::QueuedEvaluationEvent& event, const std::string& client_id,
                                                const std::string& client_secret) {
  corvel::FeatureEvaluationEvent out;
  out.feature_key = event.feature_key;
  out.environment_id = event.environment_id;
  out.client_id = client_id;
  out.client_secret = client_secret;
  out.evaluation_result = event.evaluation_result;
  out.evaluation_context.reserve(1 + event.context.attributes.size());
  out.evaluation_context.push_back(corvel::Context{"bucketingKey", event.context.targeting_key});
  for (const auto& member : event.context.attributes) {
    out.evaluation_context.push_back(corvel::Context{std::string(member.key()), attribute_text(member.value())});
  }
  out.user_context = event.user_context.value_or(std::string());
  out.evaluated_at_unix_ms = state::unix_now_ms(event.evaluated_at);
  out.prior_assignment = event.prior_assignment;
  out.variant = event.variant.value_or(std::string());
  if (event.variant_value) out.variant_value = evaluator::to_json_text(*event.variant_value);
  out.source = event.origin == 0 ? 1 : 2;
  return out;
}

std::string encode_evaluation_events_request(std::span<const state::WeighedEvent> events,
                                             std::string_view credentials) {
  std::size_t size = 0;
  for (const auto& entry : events) size += request_bytes_of(entry, credentials);
  std::string request;
  request.reserve(size);
  constexpr std::uint64_t event_key = proto::make_key(events_field, proto::WireType::LengthDelimited);
  for (const auto& entry : events) {
    // The field's key and length in one piece: a request holds hundreds of events.
    std::uint8_t header[2 * 10];
    std::uint8_t* end = proto::write_varint(header, event_key);
    end = proto::write_varint(end, entry.item.size() + credentials.size());
    request.append(reinterpret_cast<const char*>(header), static_cast<std::size_t>(end - header));
    request += entry.item.head();
    request += credentials;
    request += entry.item.tail();
  }
  return request;
}

namespace {

const auto& flush_log() {
  static const auto log = logging::get(detail::flush_log_target);
  return log;
}

// Drops the events among the first `count` of the buffer that alone would pass the largest request
// the backend accepts: they can never be delivered. Said and counted; returns how many went.
std::size_t drop_oversized(std::vector<state::WeighedEvent>& buffer, std::size_t count, std::string_view credentials,
                           EvaluationFlushOutcome& outcome, EvaluationFlushProgress* progress) {
  const std::size_t request_limit = rpc::max_message_bytes;
  const auto sent_end = buffer.begin() + static_cast<std::ptrdiff_t>(count);
  const auto kept_end = std::remove_if(buffer.begin(), sent_end, [&](const state::WeighedEvent& entry) {
    const std::size_t size = request_bytes_of(entry, credentials);
    if (size <= request_limit) return false;
    flush_log()->warn("Dropped an evaluation event of {} bytes: larger than a request to the backend may be ({} bytes)",
                      size, request_limit);
    return true;
  });
  const auto oversized = static_cast<std::size_t>(sent_end - kept_end);
  buffer.erase(kept_end, sent_end);
  outcome.dropped += oversized;
  outcome.oversized = oversized;
  if (progress) progress->oversized += oversized;
  return oversized;
}

// The end of the request that starts at `first`: at most `run_size` events, and cut before it would
// pass the largest request the backend accepts (one event always goes).
std::size_t request_end(const std::vector<state::WeighedEvent>& buffer, std::size_t first, std::size_t to_send,
                        std::size_t run_size, std::string_view credentials) {
  std::size_t request_bytes = 0;
  std::size_t last = first;
  while (last < to_send && last - first < run_size) {
    const std::size_t size = request_bytes_of(buffer[last], credentials);
    if (last > first && request_bytes + size > rpc::max_message_bytes) break;
    request_bytes += size;
    ++last;
  }
  return last;
}

// After the request that starts at `first` failed: what was delivered before it leaves the buffer,
// and the oldest events go until the rest fits the capacity and the byte budget. Returns how many
// went for the limits.
std::size_t keep_undelivered(std::vector<state::WeighedEvent>& buffer, std::size_t first, std::size_t capacity,
                             std::uint64_t max_bytes) {
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(first));
  std::uint64_t bytes = weight_of(buffer);
  std::size_t trim = 0;
  while (buffer.size() - trim > capacity || bytes > max_bytes) {
    bytes -= buffer[trim].bytes;
    ++trim;
  }
  if (trim > 0) {
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(trim));
    flush_log()->warn("Dropped {} evaluation events while requeueing (buffer limit={})", trim, capacity);
  }
  return trim;
}

}  // namespace

// Sends the buffered events in requests of K: all of them with push_all, otherwise only whole
// requests. On a failed request the buffer becomes [its events, the untried ones, the rest], trimmed
// from the oldest end to the capacity and the byte budget.
//
// A request is also cut before it would pass the largest message the backend accepts: a request
// over it is refused for good, and retried for ever it would hold every later event back. An event
// that alone would pass it can never be delivered: it is dropped, said and counted.
asio::awaitable<EvaluationFlushOutcome> flush_evaluation_events(std::vector<state::WeighedEvent>& buffer,
                                                                std::shared_ptr<state::AppState> state, bool push_all,
                                                                const runtime::TimeSource& time,
                                                                EvaluationFlushProgress* progress, RetryStop* stop) {
  const std::size_t capacity =
      static_cast<std::size_t>(std::max<std::uint64_t>(state->settings.evaluation_queue_capacity, 1));
  const std::uint64_t max_bytes =
      state->backend.evaluation_events ? state->backend.evaluation_events->max_bytes() : state::default_queue_max_bytes;
  const std::size_t run_size = events_per_request(*state);
  EvaluationFlushOutcome outcome;
  const std::size_t count = push_all ? buffer.size() : buffer.size() / run_size * run_size;
  if (count == 0) co_return outcome;
  const runtime::SteadyTime started = time.steady_now();
  const std::string credentials =
      state::encoded_event_credentials(state->settings.client_id, state->settings.client_secret);

  // The events are sent from where they lie in the buffer; what is delivered leaves it at the end,
  // so a failed request leaves [its events, the untried ones, the rest] in place.
  const std::size_t to_send = count - drop_oversized(buffer, count, credentials, outcome, progress);
  std::size_t last = 0;
  for (std::size_t first = 0; first < to_send; first = last) {
    last = request_end(buffer, first, to_send, run_size, credentials);
    const runtime::SteadyTime build_started = time.steady_now();
    std::string request = encode_evaluation_events_request(
        std::span<const state::WeighedEvent>(buffer.data() + first, last - first), credentials);
    outcome.build_time += time.steady_now() - build_started;

    BackendRetryPolicy policy(state->settings.retry.max_attempts, state->settings.retry.base_delay_ms);
    auto result = co_await push_encoded_evaluation_events_with_retry(state->backend.backend_client, std::move(request),
                                                                     policy, state->settings.time, stop);
    if (result) {
      outcome.pushed += last - first;
      outcome.processed += static_cast<std::uint64_t>(std::max<std::int32_t>(result.message().processed_count, 0));
      ++outcome.batches;
      if (progress) progress->delivered += last - first;
      continue;
    }
    flush_log()->error("Failed to push evaluation events after retries: {}", status_display_text(result.status()));
    if (!stop || !stop->ready()) {
      flush_log()->warn(
          "Will retry on next flush cycle ({}s)",
          std::chrono::duration_cast<std::chrono::seconds>(state->settings.evaluation_flush_interval).count());
    }
    outcome.dropped += keep_undelivered(buffer, first, capacity, max_bytes);
    outcome.failed = true;
    break;
  }
  if (!outcome.failed) buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(to_send));
  outcome.push_time = time.steady_now() - started;
  co_return outcome;
}

}  // namespace quennet::grpc_client
