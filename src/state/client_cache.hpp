#pragma once

// What the edge knows about SDK clients: verdicts on (client id, secret) pairs, recent refusals,
// the last good client information for stale-if-error answers, and two maps restored from snapshot
// files. Every store is keyed by credential_cache_key (client id and the SHA-256 of the secret); no
// client secret is ever kept. What must outlive the process carries credential_mac instead.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cache/concurrent_cache.hpp"
#include "proto/messages.hpp"
#include "runtime/time_source.hpp"
#include "state/hashed_text.hpp"
#include "state/wall_time.hpp"

namespace quennet::state {

using LocalKey = std::array<std::uint8_t, 32>;
using CredentialMac = std::array<std::uint8_t, 32>;

// The client id, ":" and the 64 lower-case hexadecimal digits of SHA-256 of the secret.
std::string credential_cache_key(std::string_view client_id, std::string_view secret);
// HMAC-SHA256 under `key` over the first bytes, one zero byte, then the second bytes.
CredentialMac credential_mac(const LocalKey& key, std::string_view first, std::string_view second);
// How much longer something verified at `verified_at` may be served under `lifetime` at `now`: none
// when `now` is earlier than `verified_at` or the age exceeds the lifetime; zero at an age equal to
// the lifetime. Exact to the nanosecond.
std::optional<std::chrono::nanoseconds> remaining_lifetime(WallTime verified_at, WallTime now,
                                                           std::chrono::nanoseconds lifetime);

// A key of the credential caches with its hash: the request path keeps both with the SDK key they
// were made from, so that looking a known client up hashes nothing.
using HashedCredentialKey = HashedText;

template <class Value>
using CredentialKeyCache = cache::ConcurrentCache<std::string, Value, HashedTextHash, HashedTextEqual>;

struct CredentialEntry {
  corvel::GetClientInfoResponse info;
  WallTime verified_at{};  // when the description was last verified, not when it was cached
  bool stale = false;      // a stale-if-error answer, served only within the stale lifetime
};

struct StoredCredential {
  std::string client_id;
  CredentialMac mac{};  // credential_mac under the local key over client id and secret
};

struct StaleClientEntry {
  corvel::GetClientInfoResponse info;
  std::optional<StoredCredential> credential;
  WallTime stored_at{};  // the verification time of `info`
};

struct StaleHit {
  corvel::GetClientInfoResponse info;
  std::chrono::nanoseconds remaining{0};
  WallTime stored_at{};
};

struct RestoredCredential {
  std::string client_id;
  corvel::GetClientInfoResponse info;
  WallTime verified_at{};
};

// Credentials restored from the local snapshot, keyed by their MAC under `key`.
struct RestoredCredentials {
  std::map<CredentialMac, RestoredCredential> entries;
  LocalKey key{};
};

// One client of a bootstrap snapshot.
struct ExportedClient {
  std::string api_key_hash;  // hexadecimal SHA-256 of the client's secret (lower-cased once restored)
  std::optional<corvel::GetClientInfoResponse> client_info;
};

// Clients restored from a bootstrap snapshot, keyed by client id.
struct RestoredClients {
  std::unordered_map<std::string, ExportedClient, cache::TextHash, std::equal_to<>> entries;
  std::optional<WallTime> restored_at;  // the snapshot's generation time
};

struct ClientCacheSettings {
  std::uint64_t ttl_secs = 300;
  std::uint64_t max_capacity = 1000;
  std::uint64_t stale_if_error_secs = 86400;  // 0: no stale-if-error serving, no stale store
  std::optional<LocalKey> local_key;
  // Steady time for the caches' lifetimes, wall time for verification times; null: the
  // process's time source.
  std::shared_ptr<const runtime::TimeSource> time;
};

class ClientInfoCache {
 public:
  static constexpr std::uint64_t rejection_capacity = 10'000;
  static constexpr std::chrono::seconds rejection_lifetime{30};

  // Logs INFO "Initializing ClientInfoCache with TTL={}, max_capacity={}".
  explicit ClientInfoCache(const ClientCacheSettings& settings);

  ClientInfoCache(const ClientInfoCache&) = delete;
  ClientInfoCache& operator=(const ClientInfoCache&) = delete;

  // The verdict cached for the key; a stale one only while within the stale lifetime (otherwise it
  // is removed). Null when there is none.
  std::shared_ptr<const CredentialEntry> lookup_cached_credentials(std::string_view key);
  std::shared_ptr<const CredentialEntry> lookup_cached_credentials(const HashedCredentialKey& key);
  // Inserts a fresh entry; a stale one only when it stays valid for at least one full ttl and does
  // not replace a fresh entry.
  void cache_insert_with_expiry(std::string key, CredentialEntry entry);
  void cache_stale_hit(std::string key, const StaleHit& hit);
  // Moves the stale store forward in verification time, then caches the verdict.
  void cache_insert_client(std::string key, const corvel::GetClientInfoResponse& info, WallTime verified_at, bool stale,
                           std::optional<StoredCredential> credential);
  void remember_client_info(std::string key, const corvel::GetClientInfoResponse& info, WallTime verified_at,
                            std::string_view client_id, std::string_view secret);
  void remember_stale_client_info(std::string key, const corvel::GetClientInfoResponse& info, WallTime verified_at,
                                  std::string_view client_id, std::string_view secret);
  // The last good information for these credentials within the stale lifetime: the stale store,
  // then the restored credentials, then the restored bootstrap clients.
  std::optional<StaleHit> cache_get_client(std::string_view key, std::string_view client_id, std::string_view secret);

  // Forgets the pair everywhere; true when a stale entry with a credential or a restored entry went.
  bool forget_client(std::string_view key, std::string_view client_id, std::string_view secret);
  // Forgets the pair in the two restored maps; true when an entry went.
  bool forget_verified_client(std::string_view client_id, std::string_view secret);
  // Replaces the restored bootstrap clients by those of `clients` that belong to `team` when the
  // snapshot is within the stale lifetime (by an empty map otherwise); nothing at all without one.
  void restore_verified_clients(std::vector<ExportedClient> clients, WallTime generated_at, std::string_view team);
  // Replaces the restored local-snapshot credentials whole.
  void replace_restored_credentials(RestoredCredentials credentials);
  // Empties both restored maps (restored_clients loses its time; restored_credentials keeps its key).
  void clear_restored();
  std::optional<RestoredCredentials> restored_credentials_copy() const;
  RestoredClients restored_clients_copy() const;

  // The stale store's live entries, for the snapshot writer.
  std::vector<std::pair<std::string, std::shared_ptr<const StaleClientEntry>>> stale_entries() const;

  // Re-checks in flight: true when the key was not yet marked (the caller then runs the re-check and
  // must call end_recheck when it ends, whatever the outcome).
  bool begin_recheck(std::string key);
  void end_recheck(std::string_view key);

  const std::chrono::nanoseconds ttl;
  const std::optional<std::chrono::nanoseconds> stale_lifetime;
  const std::uint64_t max_capacity;
  const std::optional<LocalKey> local_key;

  CredentialKeyCache<std::shared_ptr<const CredentialEntry>> credentials;
  // Refusals by gRPC status code; written and read by the backend link only.
  CredentialKeyCache<std::int32_t> rejections;
  // Present exactly when stale_lifetime is set.
  std::unique_ptr<cache::TextKeyCache<std::shared_ptr<const StaleClientEntry>>> stale_store;

 private:
  std::shared_ptr<const runtime::TimeSource> time_;

  mutable std::shared_mutex restored_credentials_mutex_;
  std::optional<RestoredCredentials> restored_credentials_;
  mutable std::shared_mutex restored_clients_mutex_;
  RestoredClients restored_clients_;

  std::mutex rechecks_mutex_;
  std::unordered_set<std::string, cache::TextHash, std::equal_to<>> rechecks_;
};

}  // namespace quennet::state
