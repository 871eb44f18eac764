/*
 * Decides whether a client id and secret are accepted, using the backend's GetClientInfo answer,
 * the client info cache and its store of refusals. fetch_client_info makes the retried call and
 * turns the outcome into a verdict. lookup_client_info stores fresh answers and refusals, and for
 * stale or failed answers prefers this edge's own last good entry. authenticate_client_cached
 * answers from the caches first. While the stream is connected, verify_client_credentials
 * re-checks a stale cached entry in a detached task, waiting only recheck_wait for it. Cache keys
 * are the client id, a colon and the secret's SHA-256 in hex, remembered per thread.
 */
#include "grpc_client/credentials.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "cache/coalesced_loading.hpp"
#include "crypto/crypto.hpp"
#include "grpc_client/backend_calls.hpp"
#include "grpc_client/retry_policy.hpp"
#include "logging/logging.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/rate_limited_report.hpp"
#include "runtime/select.hpp"
#include "runtime/spawn.hpp"
#include "runtime/thread_memo.hpp"
#include "text/text.hpp"

namespace quennet::grpc_client {
namespace {

constexpr std::string_view log_target = "quennet::grpc_client";

// This function-local static is built on first use. The overloads that take no settings pass a
// reference to it, which stays valid for the whole program.
const CredentialCheckSettings& default_settings() {
  static const CredentialCheckSettings settings;
  return settings;
}

// A verdict holds a status here, or a client lookup in the overload below; the other member stays
// empty.
CredentialVerdict verdict_of(rpc::CallStatus status) {
  CredentialVerdict verdict;
  verdict.status = std::move(status);
  return verdict;
}

CredentialVerdict verdict_of(ClientLookupHandle lookup) {
  CredentialVerdict verdict;
  verdict.client = std::move(lookup);
  return verdict;
}

// A status made by the edge itself, with empty details and metadata.
rpc::CallStatus edge_status(rpc::StatusCode code, std::string message) {
  return rpc::CallStatus{code, std::move(message), {}, {}};
}

// Re-wraps this edge's own cached entry with stale set and with its stored time as the verified
// time.
ClientLookupHandle stale_lookup(const state::StaleHit& hit) {
  return std::make_shared<const ClientLookup>(ClientLookup{hit.info, hit.stored_at, true});
}

// `verified_age_ms` milliseconds before now, held at the Unix epoch.
state::WallTime verified_time(state::WallTime now, std::int64_t age_ms) {
  // Negative ages count as zero, and a result before the epoch is held at the epoch. For example,
  // 10 s after the epoch with an age of 15000 ms gives the epoch, while an age of 4000 ms gives
  // now − 4 s.
  const std::chrono::nanoseconds back = state::saturating_milliseconds(std::max<std::int64_t>(age_ms, 0));
  if (back >= now.time_since_epoch()) return state::WallTime{};
  return now - back;
}

// What a re-check task hands to the caller that started it.
struct RecheckResult {
  CredentialVerdict verdict;
  // When set, `verdict` is default-constructed and carries neither a status nor a client.
  std::optional<std::string> task_failure;  // the task failed instead of returning a verdict
};

using RecheckCell = runtime::OneShot<RecheckResult>;

// Clears the in-flight mark when the task ends, whatever the way, then hands the result to the
// caller (a task dropped before it finished hands over a failure).
class RecheckGuard {
 public:
  RecheckGuard(std::shared_ptr<state::ClientInfoCache> clients, std::string key, std::shared_ptr<RecheckCell> cell)
      : clients_(std::move(clients)), key_(std::move(key)), cell_(std::move(cell)) {}
  RecheckGuard(const RecheckGuard&) = delete;
  RecheckGuard& operator=(const RecheckGuard&) = delete;
  // If the coroutine frame is destroyed before finish runs, the waiter still gets a failure and
  // the in-flight mark is cleared.
  ~RecheckGuard() { finish(RecheckResult{{}, std::string("task was dropped before it finished")}); }

  void finish(RecheckResult result) {
    // finish resets cell_, so only the first call has any effect; the destructor's later call does
    // nothing.
    if (!cell_) return;
    // The mark is cleared before the cell is set. A caller woken by the result can therefore start
    // a new re-check of the same key.
    clients_->end_recheck(key_);
    cell_->set(std::move(result));
    cell_.reset();
  }

 private:
  std::shared_ptr<state::ClientInfoCache> clients_;
  std::string key_;
  std::shared_ptr<RecheckCell> cell_;
};

// The re-check task: one lookup for the credentials, handed to the waiting caller.
boost::asio::awaitable<void> spawn_client_lookup(std::shared_ptr<state::AppState> state, std::string client_id,
                                                 std::string secret, std::string key, CredentialCheckSettings settings,
                                                 std::shared_ptr<RecheckCell> cell) {
  // The guard is created before any suspension, so it covers every way the task can end.
  RecheckGuard guard(state->stores.client_cache, std::move(key), std::move(cell));
  std::optional<RecheckResult> result;
  try {
    CredentialVerdict verdict = co_await lookup_client_info(state, client_id, secret, settings);
    result.emplace(RecheckResult{std::move(verdict), std::nullopt});
  } catch (const boost::system::system_error& error) {
    // An aborted operation is reported as cancellation; every other system error keeps its own
    // text.
    const bool cancelled = error.code() == boost::asio::error::operation_aborted;
    result.emplace(RecheckResult{{}, cancelled ? std::string("task was cancelled") : std::string(error.what())});
  } catch (const std::exception& error) {
    result.emplace(RecheckResult{{}, std::string(error.what())});
  } catch (...) {
    result.emplace(RecheckResult{{}, std::string("unknown failure")});
  }
  // Every branch above sets `result`, so dereferencing it here is always valid.
  guard.finish(std::move(*result));
}

}  // namespace

// These four codes mean the backend refused the credentials, and such refusals are cached. Every
// other code is treated as an outage.
bool is_refusal_code(rpc::StatusCode code) {
  switch (code) {
    case rpc::StatusCode::invalid_argument:
    case rpc::StatusCode::not_found:
    case rpc::StatusCode::permission_denied:
    case rpc::StatusCode::unauthenticated: return true;
    default: return false;
  }
}

namespace {

// The key is id, ':' and 64 lowercase hex digits, so the id "app" gives a 68-character key.
// Resizing then writing in place reuses the string's capacity.
void write_credential_key(std::string& key, std::string_view client_id, std::string_view secret) {
  const crypto::Sha256Digest digest = crypto::sha256(secret);
  key.resize(client_id.size() + 1 + 2 * digest.size());
  char* out = key.data();
  out = std::copy(client_id.begin(), client_id.end(), out);
  *out++ = ':';
  for (std::uint8_t byte : digest) {
    *out++ = text::lower_hex_digits[byte >> 4];
    *out++ = text::lower_hex_digits[byte & 0x0f];
  }
}

// The keys of the credential pairs a thread checked last, found by their exact texts: requests
// come again and again with the same few pairs, and a remembered key costs no SHA-256. Bounded: a
// fixed number of slots per thread, and pairs of unusual length are not kept.
const std::string& remembered_credential_key(std::string_view client_id, std::string_view secret) {
  // Pairs longer than 256 bytes in total skip the memo. Their key goes into one per-thread scratch
  // string, and the next long pair on that thread overwrites it.
  static constexpr std::size_t longest_pair = 256;
  if (client_id.size() + secret.size() > longest_pair) {
    thread_local std::string scratch;
    write_credential_key(scratch, client_id, secret);
    return scratch;
  }
  thread_local runtime::ThreadMemo<runtime::TextPairKey, std::string> keys;
  const runtime::TextPairView pair{client_id, secret};
  // The slot is picked by a combined hash, and hits compares the exact texts. Two pairs that share
  // a slot only cost a recompute.
  auto& slot = keys.slot(std::hash<std::string_view>{}(client_id)*31 + std::hash<std::string_view>{}(secret));
  if (slot.hits(pair, std::monostate{})) return slot.value();
  return slot.fill(pair, std::monostate{}, [&](std::string& key) { write_credential_key(key, client_id, secret); });
}

}  // namespace

// Returns a copy, so the result stays valid after later calls reuse the thread's slots or scratch
// string.
std::string credential_key(std::string_view client_id, std::string_view secret) {
  return remembered_credential_key(client_id, secret);
}

void cache_insert_client_lookup(state::ClientInfoCache& clients, std::string_view key, std::string_view client_id,
                                std::string_view secret, rpc::StatusCode code) {
  // Stored client info for the pair is dropped before the refusal code is recorded. A pair that is
  // now refused is then no longer answered from that stored info.
  clients.forget_client(key, client_id, secret);
  clients.rejections.insert(std::string(key), static_cast<std::int32_t>(code));
}

boost::asio::awaitable<CredentialVerdict> fetch_client_info(const std::shared_ptr<state::AppState>& state,
                                                            std::string_view client_id, std::string_view secret,
                                                            const CredentialCheckSettings& settings) {
  auto log = logging::get(log_target);
  // The policy is rebuilt from the retry settings on every call.
  BackendRetryPolicy policy = BackendRetryPolicy::from_config(state->settings.retry);
  std::shared_ptr<state::SharedBackendClient> backend = state->backend.backend_client;
  std::string id_text(client_id);
  std::string secret_text(secret);
  rpc::CallResult<corvel::GetClientInfoResponse> result = co_await get_client_info_with_retry(
      std::move(backend), std::move(id_text), std::move(secret_text), std::move(policy), state->settings.time);

  if (!result.has_value()) {
    rpc::CallStatus status = std::move(result).status();
    // A caller that went away (a relay child that disconnected) cancelled the call itself: nothing
    // failed.
    const boost::asio::cancellation_state cancellation = co_await boost::asio::this_coro::cancellation_state;
    // Both conditions must hold: a cancelled status and cancellation of this coroutine. A
    // cancelled status with no local cancellation is reported as a failure below.
    if (status.code == rpc::StatusCode::cancelled && cancellation.cancelled() != boost::asio::cancellation_type::none) {
      log->debug("GetClientInfo for client '{}' ended: its caller cancelled it", client_id);
      co_return verdict_of(std::move(status));
    }
    // Anyone may send wrong credentials as often as they like, and any caller may fill the log
    // with the failures of an unreachable backend.
    const auto code = static_cast<std::size_t>(status.code);
    if (is_refusal_code(status.code)) {
      state->reports.credential_refusals.say(
          code, [log, client_id = std::string(client_id), status_code = status.code,
                 message = status.message](std::uint64_t count) {
            log->warn("Backend rejected credentials of client '{}': code={} msg={}{}", client_id,
                      rpc::status_code_name(status_code), message, runtime::folded_note(count));
          });
    } else {
      state->reports.credential_check_failures.say(
          code, [log, client_id = std::string(client_id), text = status_display_text(status)](std::uint64_t count) {
            log->error("gRPC GetClientInfo error after retries for client '{}': {}{}", client_id, text,
                       runtime::folded_note(count));
          });
    }
    co_return verdict_of(std::move(status));
  }

  corvel::GetClientInfoResponse info = std::move(result.message());
  const std::int64_t age_ms = info.verified_age_ms;
  const bool stale = info.stale;
  // The age and stale flag are cleared from the stored info. They survive only as the lookup's
  // verified_at and stale fields.
  info.verified_age_ms = 0;
  info.stale = false;
  // A stale answer without a positive age cannot be dated, so it is refused as unavailable.
  if (stale && age_ms <= 0) {
    co_return verdict_of(
        edge_status(rpc::StatusCode::unavailable, "upstream answered a stale client lookup without its age"));
  }
  // For example, an age of 30000 ms makes the lookup verified 30 s before the current wall time.
  const state::WallTime verified_at = verified_time(state->settings.time->wall_now(), age_ms);
  log->info("Successfully fetched client info for: {}", client_id);
  co_return verdict_of(std::make_shared<const ClientLookup>(ClientLookup{std::move(info), verified_at, stale}));
}

boost::asio::awaitable<CredentialVerdict> lookup_client_info(const std::shared_ptr<state::AppState>& state,
                                                             std::string_view client_id, std::string_view secret,
                                                             const CredentialCheckSettings& settings) {
  auto log = logging::get(log_target);
  state::ClientInfoCache& clients = *state->stores.client_cache;
  CredentialVerdict fetched = co_await fetch_client_info(state, client_id, secret, settings);
  const std::string key = credential_key(client_id, secret);

  // A fresh answer is stored under the key, and store_changed is marked so listeners see the
  // change.
  if (fetched.client && !fetched.client->stale) {
    clients.remember_client_info(key, fetched.client->info, fetched.client->verified_at, client_id, secret);
    state->signals.store_changed.mark();
    co_return fetched;
  }

  if (fetched.client) {
    // The upstream relay answered from its own stale-if-error store.
    const ClientLookup& answer = *fetched.client;
    const state::WallTime now = state->settings.time->wall_now();
    // Without a configured stale lifetime, an upstream stale answer is never inside the window.
    const bool in_window = clients.stale_lifetime &&
                           state::remaining_lifetime(answer.verified_at, now, *clients.stale_lifetime).has_value();
    std::optional<state::StaleHit> own = clients.cache_get_client(key, client_id, secret);
    // This edge's own entry wins unless the upstream answer is inside the window and newer. For
    // example, if the own entry was stored at t and upstream verified at t+5 s within the window,
    // the upstream answer is served instead.
    if (own && !(in_window && own->stored_at < answer.verified_at)) {
      log->warn(
          "Upstream answered client '{}' from its stale-if-error store; serving this edge's own last good client info",
          client_id);
      clients.cache_stale_hit(key, *own);
      co_return verdict_of(stale_lookup(*own));
    }
    if (in_window) {
      log->warn("Upstream answered client '{}' from its stale-if-error store; serving it", client_id);
      clients.remember_stale_client_info(key, answer.info, answer.verified_at, client_id, secret);
      state->signals.store_changed.mark();
      co_return fetched;
    }
    // With no usable own entry and the upstream answer outside the window, the caller gets
    // unavailable.
    co_return verdict_of(
        edge_status(rpc::StatusCode::unavailable,
                    "upstream answered with a stale client lookup outside client_stale_if_error_secs"));
  }

  const rpc::CallStatus& status = *fetched.status;
  // Only refusals are cached as rejections; any other failure falls through to the last good
  // entry.
  if (is_refusal_code(status.code)) {
    cache_insert_client_lookup(clients, key, client_id, secret, status.code);
    co_return fetched;
  }
  if (std::optional<state::StaleHit> own = clients.cache_get_client(key, client_id, secret)) {
    log->warn("Backend unavailable for client '{}' ({}); serving its last good client info", client_id,
              rpc::status_code_name(status.code));
    clients.cache_stale_hit(key, *own);
    co_return verdict_of(stale_lookup(*own));
  }
  // An outage with no stored entry returns the backend's failure status unchanged.
  co_return fetched;
}

std::optional<CredentialVerdict> cached_credential_verdict(state::ClientInfoCache& clients, std::string_view client_id,
                                                           std::string_view secret) {
  return cached_credential_verdict_for_key(clients, state::hashed_text(remembered_credential_key(client_id, secret)));
}

std::optional<CredentialVerdict> cached_credential_verdict_for_key(state::ClientInfoCache& clients,
                                                                   const state::HashedCredentialKey& key) {
  // Stored client info is checked before the refusal store, so an accepted entry takes precedence.
  if (ClientLookupHandle cached = clients.lookup_cached_credentials(key)) return verdict_of(std::move(cached));
  if (std::optional<std::int32_t> refused = clients.rejections.get(key)) {
    // The refusal code was stored as int32 and is cast back, then returned with an edge-made
    // message.
    return verdict_of(edge_status(static_cast<rpc::StatusCode>(*refused), "client credentials rejected (cached)"));
  }
  return std::nullopt;
}

boost::asio::awaitable<CredentialVerdict> authenticate_client_cached(const std::shared_ptr<state::AppState>& state,
                                                                     std::string_view client_id,
                                                                     std::string_view secret,
                                                                     const CredentialCheckSettings& settings) {
  // A cache hit returns without any backend call; a miss always goes to lookup_client_info.
  if (auto cached = cached_credential_verdict(*state->stores.client_cache, client_id, secret))
    co_return std::move(*cached);
  co_return co_await lookup_client_info(state, client_id, secret, settings);
}

boost::asio::awaitable<CredentialVerdict> authenticate_client_cached(const std::shared_ptr<state::AppState>& state,
                                                                     std::string_view client_id,
                                                                     std::string_view secret) {
  return authenticate_client_cached(state, client_id, secret, default_settings());
}

boost::asio::awaitable<CredentialVerdict> verify_client_credentials(const std::shared_ptr<state::AppState>& state,
                                                                    std::string_view client_id, std::string_view secret,
                                                                    const CredentialCheckSettings& settings) {
  // While the stream is down, the plain cached path is used and no background re-check is started.
  if (!state->signals.stream_connected.load())
    co_return co_await authenticate_client_cached(state, client_id, secret, settings);

  state::ClientInfoCache& clients = *state->stores.client_cache;
  std::string key = credential_key(client_id, secret);
  ClientLookupHandle cached = clients.lookup_cached_credentials(key);
  // With no cached entry, or a fresh one, the normal cached path applies.
  if (!cached || !cached->stale) co_return co_await authenticate_client_cached(state, client_id, secret, settings);

  // If begin_recheck returns false, a re-check of this key is already in flight, so the stale
  // entry is served at once.
  if (!clients.begin_recheck(key)) co_return verdict_of(std::move(cached));

  auto log = logging::get(log_target);
  auto cell = std::make_shared<RecheckCell>();
  // The deadline is taken before the task is spawned, so recheck_wait bounds the caller's whole
  // wait.
  const auto deadline = state->settings.time->steady_now() + settings.recheck_wait;
  boost::asio::any_io_executor executor = settings.recheck_executor;
  // If the settings give no executor, the task runs on the caller's own executor.
  if (!executor) executor = co_await boost::asio::this_coro::executor;
  std::string id_text(client_id);
  std::string secret_text(secret);
  // The task is detached, so it keeps running after the caller gives up. Its lookup_client_info
  // still updates the cache when it finishes.
  runtime::spawn_detached(
      executor, spawn_client_lookup(state, std::move(id_text), std::move(secret_text), std::move(key), settings, cell),
      "client re-check");

  runtime::Deadline waited(state->settings.time, deadline);
  // select returns 0 when the cell is set first, and 1 when the deadline passes first.
  const bool finished = co_await runtime::select(*cell, waited) == 0;
  std::optional<RecheckResult> result = finished ? cell->value() : std::nullopt;
  if (!result) {
    log->debug("Re-check of client '{}' takes over {}; serving its stale lookup", client_id,
               text::duration_notation(settings.recheck_wait));
    co_return verdict_of(std::move(cached));
  }
  if (result->task_failure) {
    log->warn("Re-check of client '{}' failed: {}", client_id, *result->task_failure);
    co_return verdict_of(std::move(cached));
  }
  if (result->verdict.client) co_return std::move(result->verdict);
  // A transient failure keeps the stale entry in service; a refusal or other lasting failure is
  // returned to the caller.
  if (is_transient_status_code(static_cast<int>(result->verdict.status->code))) co_return verdict_of(std::move(cached));
  co_return std::move(result->verdict);
}

boost::asio::awaitable<CredentialVerdict> verify_client_credentials(const std::shared_ptr<state::AppState>& state,
                                                                    std::string_view client_id,
                                                                    std::string_view secret) {
  return verify_client_credentials(state, client_id, secret, default_settings());
}

boost::asio::awaitable<std::shared_ptr<const CredentialVerdict>> check_client_credentials_cached(
    const std::shared_ptr<state::AppState>& state, std::string_view client_id, std::string_view secret,
    const CredentialCheckSettings& settings) {
  // The lambda captures by reference and is awaited only inside this coroutine, so the views it
  // reads stay alive.
  auto load = [&]() -> boost::asio::awaitable<std::shared_ptr<const CredentialVerdict>> {
    state::ClientInfoCache& clients = *state->stores.client_cache;
    CredentialVerdict fetched = co_await fetch_client_info(state, client_id, secret, settings);
    if (fetched.client && !fetched.client->stale) {
      clients.remember_client_info(credential_key(client_id, secret), fetched.client->info, fetched.client->verified_at,
                                   client_id, secret);
      state->signals.store_changed.mark();
    } else if (fetched.client) {
      // Unlike lookup_client_info, this path does not accept an upstream stale answer; it becomes
      // unavailable.
      fetched = verdict_of(edge_status(rpc::StatusCode::unavailable,
                                       "upstream answered the credential check from its stale-if-error store"));
    } else if (is_refusal_code(fetched.status->code)) {
      cache_insert_client_lookup(clients, credential_key(client_id, secret), client_id, secret, fetched.status->code);
    }
    co_return std::make_shared<const CredentialVerdict>(std::move(fetched));
  };
  // Without a relay, every call runs its own load.
  if (!state->backend.relay) co_return co_await load();
  std::string key = credential_key(client_id, secret);
  // Loads go through the relay's expiring_entries under the credential key, and callers get back
  // the shared verdict they produce.
  co_return co_await cache::get_with(state->backend.relay->expiring_entries, std::move(key), load);
}

boost::asio::awaitable<std::shared_ptr<const CredentialVerdict>> check_client_credentials_cached(
    const std::shared_ptr<state::AppState>& state, std::string_view client_id, std::string_view secret) {
  return check_client_credentials_cached(state, client_id, secret, default_settings());
}

}  // namespace quennet::grpc_client
