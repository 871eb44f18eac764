/*
 * Serves corvel.FeatureEvaluation on a relay, with each call checked or answered against the
 * shared AppState. Evaluation and assignment listing are always refused as unimplemented. Client
 * info and feature lookups first verify the child's client credentials, while events, metrics and
 * assignment rows go to the backend client as they come. stream_updates admits a child in stages:
 * it reads the subscription, checks registration, capacity, credentials, team and loaded config,
 * records a ChildEntry, and then hands everything to start_child_stream. Every successful
 * credential check marks the call's connection as proven, and one TeamViews and one
 * UpdateEncodings cache per service are shared by all child streams.
 */
#include "relay/detail/relay_service.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <utility>

#include "rpc/feature_evaluation_client.hpp"
#include "grpc_client/credentials.hpp"
#include "grpc_client/retry_policy.hpp"
#include "proto/codec.hpp"
#include "relay/detail/child_stream.hpp"
#include "relay/detail/relay_log.hpp"
#include "relay/detail/relay_statuses.hpp"
#include "relay/detail/team_view.hpp"
#include "state/edge_status.hpp"
#include "state/feature_store.hpp"
#include "state/relay_state.hpp"
#include "state/signals.hpp"
#include "state/team_binding.hpp"
#include "state/wall_time.hpp"

namespace quennet::relay {

namespace asio = boost::asio;
using rpc::CallResult;
using rpc::CallStatus;
using rpc::StatusCode;

// Strips grpc's "ipv4:"/"ipv6:" scheme, and for IPv6 also undoes the percent escapes of the
// brackets and '%', so "ipv6:%5Bfe80::1%25lo%5D:5" becomes "[fe80::1%lo]:5". Any other peer text
// is returned unchanged.
std::string render_peer_address(std::string_view peer) {
  if (peer.starts_with("ipv4:")) return std::string(peer.substr(5));
  if (peer.starts_with("ipv6:")) {
    std::string text(peer.substr(5));
    // grpc++ percent-encodes the brackets and a scope's '%': "%5B::1%5D:48352", "%5Bfe80::1%25lo%5D:5".
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Near the end fewer than three characters remain, so compare sees a shorter piece that
      // matches no escape and the characters are copied as they are.
      if (text.compare(i, 3, "%5B") == 0 || text.compare(i, 3, "%5b") == 0) {
        decoded += '[';
        // Together with the loop's ++i this consumes the whole three-character escape.
        i += 2;
      } else if (text.compare(i, 3, "%5D") == 0 || text.compare(i, 3, "%5d") == 0) {
        decoded += ']';
        i += 2;
      } else if (text.compare(i, 3, "%25") == 0) {
        decoded += '%';
        i += 2;
      } else {
        decoded += text[i];
      }
    }
    return decoded;
  }
  return std::string(peer);
}

// Gives a 64-bit value for the key, and the same key always gives the same value. The extra byte
// is appended after the key's bytes, so the hashed input is the key followed by it.
std::uint64_t recheck_phase_hash(std::string_view key) {
  // OpenSSL's SipHash with one compression and three finalisation rounds; all-zero key.
  std::string input(key);
  input.push_back('\xff');
  unsigned char zero_key[16] = {};
  unsigned int c_rounds = 1;
  unsigned int d_rounds = 3;
  // Requests the 8-byte output; the final step must report exactly 8 bytes written, otherwise the
  // result counts as a failure.
  std::size_t size = 8;
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* context = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  unsigned char out[8] = {};
  std::size_t written = 0;
  // Short-circuits at the first failing step (fetch, context, init, update or final). The context
  // and MAC are freed on every path, and OpenSSL's free functions do nothing when given null.
  const bool ok = context && EVP_MAC_init(context, zero_key, sizeof zero_key, params) == 1 &&
                  EVP_MAC_update(context, reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1 &&
                  EVP_MAC_final(context, out, &written, sizeof out) == 1 && written == 8;
  EVP_MAC_CTX_free(context);
  EVP_MAC_free(mac);
  if (!ok) return 0;  // every child then shares phase 0: re-checks still happen, unspread
  std::uint64_t value = 0;
  // out[0] is the lowest byte: out = {0x01, 0, 0, 0, 0, 0, 0, 0} yields 1, and out[7] = 0x01 alone
  // yields 1 << 56.
  for (int i = 7; i >= 0; --i) value = (value << 8) | out[i];  // little-endian, as SipHash defines
  return value;
}

namespace {

// Forwarded updates whose encodings the children share: two bursts' worth, and no more than 8 MiB of
// them (128 updates of 64 KiB), which they pin beside their encodings. A child further behind than
// that still gets its updates, encoded for it alone.
constexpr std::size_t shared_update_encodings = 128;
// 8 << 20 is 8,388,608 bytes, so 128 full 64 KiB updates reach both bounds together.
constexpr std::size_t shared_update_encoding_bytes = std::size_t{8} << 20;

// Wraps a status as a CallResult of any message type, so stream_updates can co_return refusals
// typed as its stream answer.
template <class Message>
CallResult<Message> refused(CallStatus status) {
  return CallResult<Message>(std::move(status));
}

}  // namespace

// The views and update-encoding cache are made once here, so every child stream this service
// starts shares the same instances.
RelayService::RelayService(std::shared_ptr<state::AppState> state, asio::any_io_executor executor,
                           std::shared_ptr<const runtime::TimeSource> time)
    : state_(std::move(state)),
      executor_(std::move(executor)),
      time_(std::move(time)),
      views_(std::make_shared<TeamViews>()),
      update_encodings_(std::make_shared<UpdateEncodings>(shared_update_encodings, shared_update_encoding_bytes)) {}

asio::awaitable<CallResult<corvel::EvaluateResponse>> RelayService::evaluate(rpc::Request<corvel::EvaluateRequest>) {
  co_return CallStatus{StatusCode::unimplemented, "a relay does not evaluate", {}, {}};
}

asio::awaitable<CallResult<corvel::ListUserFlagAssignmentsResponse>> RelayService::list_user_assignments(
    rpc::Request<corvel::ListUserFlagAssignmentsRequest>) {
  co_return CallStatus{StatusCode::unimplemented, "a relay does not list assignments", {}, {}};
}

asio::awaitable<CallResult<corvel::GetClientInfoResponse>> RelayService::get_client_info(
    rpc::Request<corvel::GetClientInfoRequest> request) {
  auto verdict =
      co_await grpc_client::verify_client_credentials(state_, request.message.client_id, request.message.client_secret);
  if (!verdict.client) {
    CallStatus status = verdict.status.value_or(CallStatus{});
    // The relay's check has already retried upstream: the child must not repeat it.
    if (grpc_client::is_transient_status_code(static_cast<int>(status.code))) mark_upstream_retried(status.metadata);
    co_return status;
  }
  // Takes the connection out of its address's count of connections without proven credentials,
  // which the listener bounds.
  request.head.connection.credentials_proven();
  corvel::GetClientInfoResponse info = verdict.client->info;
  info.stale = verdict.client->stale;
  const auto now = state_->settings.time->wall_now();
  info.verified_age_ms =
      now > verdict.client->verified_at ? state::whole_milliseconds_or_zero(now - verdict.client->verified_at) : 0;
  // A stale answer therefore never reports an age of 0: for example, verified 0 ms ago and stale
  // gives 1.
  if (info.stale) info.verified_age_ms = std::max<std::int64_t>(info.verified_age_ms, 1);
  co_return rpc::Response<corvel::GetClientInfoResponse>{std::move(info), {}};
}

asio::awaitable<CallResult<corvel::GetFeatureByKeyResponse>> RelayService::get_feature_by_key(
    rpc::Request<corvel::GetFeatureByKeyRequest> request) {
  auto verdict = co_await require_child_credentials(state_, request.message.client_id, request.message.client_secret);
  // On failure require_child_credentials always provides a status here, which is dereferenced and
  // returned.
  if (!verdict.client) co_return *verdict.status;
  request.head.connection.credentials_proven();
  const std::string& team = verdict.client->info.team_id;
  // The local cache answers only when the relay serves the child's team and the cached entry is
  // bound to that same team and holds a feature. Any other case falls through to the backend.
  if (state::serves_team(*state_, team)) {
    auto entry = state_->stores.feature_cache->get_entry(request.message.feature_key);
    if (entry && entry->team && *entry->team == team && entry->feature) {
      co_return rpc::Response<corvel::GetFeatureByKeyResponse>{corvel::GetFeatureByKeyResponse{*entry->feature}, {}};
    }
  }
  // Forwarded once, without anything of the child's metadata.
  const auto& client = state_->backend.backend_client->handle();
  co_return co_await rpc::get_feature_by_key(*client, std::move(request.message));
}

asio::awaitable<CallResult<corvel::PushEvaluationEventsResponse>> RelayService::push_evaluation_events(
    rpc::Request<corvel::PushEvaluationEventsRequest> request) {
  const auto& client = state_->backend.backend_client->handle();
  // Passes the message through to the backend as it is, and the backend's result, status included,
  // becomes this call's result.
  co_return co_await rpc::push_evaluation_events(*client, std::move(request.message));
}

asio::awaitable<CallResult<corvel::TrackMetricResponse>> RelayService::track_metrics(
    rpc::Request<corvel::TrackMetricRequest> request) {
  const auto& client = state_->backend.backend_client->handle();
  co_return co_await rpc::track_metrics(*client, std::move(request.message));
}

asio::awaitable<CallResult<corvel::Ack>> RelayService::push_user_assignments(
    rpc::RequestHead, std::shared_ptr<rpc::InboundStream<corvel::UserFlagAssignment>> rows) {
  // The child's rows go upstream as they arrive; a child stream that breaks off ends the
  // forwarded stream normally.
  const auto& client = state_->backend.backend_client->handle();
  co_return co_await rpc::push_user_assignments_streaming(*client, std::move(rows));
}

asio::awaitable<CallResult<std::shared_ptr<rpc::FeatureUpdateStream>>> RelayService::stream_updates(
    rpc::RequestHead head, std::shared_ptr<rpc::InboundStream<corvel::StreamRequest>> requests) {
  using Answer = std::shared_ptr<rpc::FeatureUpdateStream>;
  const std::shared_ptr<state::RelayState> relay = state_->backend.relay;
  if (!relay) co_return refused<Answer>(relay_off_status());
  std::string peer = render_peer_address(head.peer);

  // The first message must be a Subscribe. A status, such as the stream ending or failing before a
  // message arrives, is returned as the refusal.
  auto first = co_await requests->next();
  if (first.is_status()) co_return refused<Answer>(std::move(first.status()));
  const corvel::SubscribeRequest* subscribe =
      first.is_message() ? std::get_if<corvel::SubscribeRequest>(&first.message().payload) : nullptr;
  if (!subscribe) co_return refused<Answer>(first_message_not_subscribe_status());

  if (!relay->registration.borrow().registered) co_return refused<Answer>(not_registered_status());
  // This is an early capacity check before the costlier credential check. insert_child_entry
  // checks capacity again, since other children may fill the slots while this call waits on
  // credentials.
  if (state::child_count(*relay->children) >= relay->max_children) {
    co_return refused<Answer>(relay_full_status(relay->max_children));
  }
  auto verdict = co_await require_child_credentials(state_, subscribe->client_id, subscribe->client_secret);
  if (!verdict.client) co_return refused<Answer>(std::move(*verdict.status));
  head.connection.credentials_proven();

  std::optional<std::set<std::string>> filter;
  if (!subscribe->feature_keys.empty()) filter.emplace(subscribe->feature_keys.begin(), subscribe->feature_keys.end());

  // Taken before the remaining checks, so that a change during admission still reaches the stream.
  auto registration_rx = relay->registration.subscribe();
  auto team_rx = relay->team_changed.subscribe();
  auto updates_rx = relay->updates.subscribe();

  // Registration is checked again because it may have been dropped while the credential check was
  // waiting.
  if (!relay->registration.borrow().registered) co_return refused<Answer>(not_registered_status());
  const std::optional<std::string> team = state_->stores.team_binding->team();
  if (!team) co_return refused<Answer>(relay_not_loaded_status());
  // A child is served only when the relay is bound to the same team as the child's client.
  if (*team != verdict.client->info.team_id) co_return refused<Answer>(another_team_status());
  if (subscribe->role == 1) co_return refused<Answer>(relay_chains_unsupported_status());
  if (!state_->signals.status->has_loaded_config()) co_return refused<Answer>(relay_not_loaded_status());

  state::ChildEntry entry;
  entry.client_id = subscribe->client_id;
  entry.node_id = subscribe->node_id;
  entry.peer_addr = std::move(peer);
  entry.last_seen_unix_ms = state::unix_now_ms(state_->settings.time->wall_now());
  entry.config_age_ms = -1;
  // Returns no registration when the children table is already at max_children, and that case is
  // refused as full.
  auto registration = state::insert_child_entry(relay->children, std::move(entry), relay->max_children);
  if (!registration) co_return refused<Answer>(relay_full_status(relay->max_children));
  relay_log()->info("Relay child connected: client={} node='{}'", subscribe->client_id, subscribe->node_id);

  ChildSetup setup{state_,
                   relay,
                   *team,
                   subscribe->client_id,
                   subscribe->client_secret,
                   subscribe->node_id,
                   std::move(filter),
                   views_,
                   update_encodings_};
  // start_child_stream takes ownership of the child's registration, the three receivers and the
  // request stream, all of which move into it here.
  auto stream = start_child_stream(std::move(setup), std::move(*registration), std::move(updates_rx), executor_, time_,
                                   std::move(registration_rx), std::move(team_rx), std::move(requests));
  co_return rpc::Response<Answer>{std::move(stream), {}};
}

}  // namespace quennet::relay
