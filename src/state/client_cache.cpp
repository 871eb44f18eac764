/*
 * Implements ClientInfoCache, which answers SDK credential checks from three layers: short-lived
 * verdicts in `credentials`, a stale store of the last good information per key, and two maps
 * restored from snapshots. cache_insert_client feeds both the stale store and `credentials`.
 * cache_get_client falls back through the stale store, then the MAC-keyed restored credentials,
 * then the bootstrap clients matched by the secret's hash. Each restored map has its own shared
 * mutex, and no function here holds both at once. A separate plain mutex guards the set of
 * re-checks in flight.
 */
#include "state/client_cache.hpp"

#include <algorithm>

#include "crypto/crypto.hpp"
#include "logging/logging.hpp"
#include "runtime/per_thread_handle.hpp"
#include "text/text.hpp"

namespace quennet::state {

namespace {

// Zero turns stale-if-error serving off, and the constructor then builds no stale store.
std::optional<std::chrono::nanoseconds> stale_lifetime_of(std::uint64_t seconds) {
  if (seconds == 0) return std::nullopt;
  return cache::saturating_seconds(seconds);
}

// Shared by the credential, rejection and stale caches: only their capacity, lifetime and time
// source differ, and every other setting stays at none or 0.
cache::CacheSettings lifetime_settings(std::uint64_t capacity, std::chrono::nanoseconds lifetime,
                                       std::shared_ptr<const runtime::TimeSource> time) {
  return cache::CacheSettings{capacity, lifetime, std::nullopt, std::move(time), 0, std::nullopt};
}

}  // namespace

// The reserve fits exactly: one byte for ':' and 64 for the hex digest. Because the digest always
// has 64 digits, the key still splits from its end when the client id itself holds ':'.
std::string credential_cache_key(std::string_view client_id, std::string_view secret) {
  std::string key;
  key.reserve(client_id.size() + 1 + 64);
  key.append(client_id);
  key.push_back(':');
  key.append(crypto::sha256_hex(secret));
  return key;
}

// The zero byte keeps ("ab", "c") and ("a", "bc") apart: they hash as "ab\0c" and "a\0bc".
CredentialMac credential_mac(const LocalKey& key, std::string_view first, std::string_view second) {
  std::string message;
  message.reserve(first.size() + 1 + second.size());
  message.append(first);
  message.push_back('\0');
  message.append(second);
  return crypto::hmac_sha256(key, crypto::as_bytes(message));
}

// A time in the future gives none rather than a negative age. With a lifetime of 300s, an age of
// 300s leaves 0 and an age of 301s gives none.
std::optional<std::chrono::nanoseconds> remaining_lifetime(WallTime verified_at, WallTime now,
                                                           std::chrono::nanoseconds lifetime) {
  if (now < verified_at) return std::nullopt;
  const std::chrono::nanoseconds age = saturating_difference(now, verified_at);
  if (age > lifetime) return std::nullopt;
  return lifetime - age;
}

// Members are built in declaration order, so `ttl` is already set when `credentials` takes it as
// its lifetime. Only `time_` falls back to the process's time source; the caches get
// `settings.time` as passed.
ClientInfoCache::ClientInfoCache(const ClientCacheSettings& settings)
    : ttl(cache::saturating_seconds(settings.ttl_secs)),
      stale_lifetime(stale_lifetime_of(settings.stale_if_error_secs)),
      max_capacity(settings.max_capacity),
      local_key(settings.local_key),
      credentials(lifetime_settings(settings.max_capacity, ttl, settings.time)),
      rejections(lifetime_settings(rejection_capacity, rejection_lifetime, settings.time)),
      time_(settings.time ? settings.time : runtime::system_time_source()) {
  logging::get("quennet")->info("Initializing ClientInfoCache with TTL={}s, max_capacity={}", settings.ttl_secs,
                                settings.max_capacity);
  // This keeps the rule that stale_store exists exactly when stale_lifetime does; its entries
  // expire after the stale lifetime.
  if (stale_lifetime) {
    stale_store = std::make_unique<cache::TextKeyCache<std::shared_ptr<const StaleClientEntry>>>(
        lifetime_settings(settings.max_capacity, *stale_lifetime, settings.time));
  }
}

std::shared_ptr<const CredentialEntry> ClientInfoCache::lookup_cached_credentials(std::string_view key) {
  return lookup_cached_credentials(hashed_text(key));
}

std::shared_ptr<const CredentialEntry> ClientInfoCache::lookup_cached_credentials(const HashedCredentialKey& key) {
  // Every request of a client looks its verdict up: the thread's own handle spares the shared count.
  auto entry = credentials.read(
      key, [](const std::shared_ptr<const CredentialEntry>& stored) { return runtime::per_thread_handle(stored); });
  if (!entry || !*entry) return nullptr;
  if (!(*entry)->stale) return std::move(*entry);
  // A stale entry is only inserted with at least one ttl of stale lifetime left, so the cache's
  // own expiry normally comes first. This wall-time check also covers clock jumps, and it covers
  // an entry kept after stale serving was found off.
  if (!stale_lifetime || !remaining_lifetime((*entry)->verified_at, time_->wall_now(), *stale_lifetime)) {
    credentials.remove(key);
    return nullptr;
  }
  return std::move(*entry);
}

void ClientInfoCache::cache_insert_with_expiry(std::string key, CredentialEntry entry) {
  // A fresh verdict is always stored, even over a stale one for the same key.
  if (!entry.stale) {
    credentials.insert(std::move(key), std::make_shared<const CredentialEntry>(std::move(entry)));
    return;
  }
  if (!stale_lifetime) return;
  // With a ttl of 300s and a stale lifetime of 86400s, an entry verified 86200s ago has 200s left,
  // which is less than the ttl, so it is not cached.
  auto remaining = remaining_lifetime(entry.verified_at, time_->wall_now(), *stale_lifetime);
  // A stale entry is cached only while it stays valid for at least one full ttl.
  if (!remaining || *remaining < ttl) return;
  auto current = credentials.get(std::string_view(key));
  if (current && *current && !(*current)->stale) return;  // a fresh verdict is never replaced by a stale one
  credentials.insert(std::move(key), std::make_shared<const CredentialEntry>(std::move(entry)));
}

void ClientInfoCache::cache_stale_hit(std::string key, const StaleHit& hit) {
  // The stale entry ages from the original verification time, not from now.
  cache_insert_with_expiry(std::move(key), CredentialEntry{hit.info, hit.stored_at, true});
}

void ClientInfoCache::cache_insert_client(std::string key, const corvel::GetClientInfoResponse& info,
                                          WallTime verified_at, bool stale,
                                          std::optional<StoredCredential> credential) {
  const WallTime now = time_->wall_now();
  // Only verifications that are not in the future and still within the stale lifetime reach the
  // stale store.
  if (stale_store && stale_lifetime && verified_at <= now &&
      saturating_difference(now, verified_at) <= *stale_lifetime) {
    auto current = stale_store->get(std::string_view(key));
    // The store only moves forward in verification time, except over an entry from the future.
    if (!current || !*current || (*current)->stored_at <= verified_at || (*current)->stored_at > now) {
      stale_store->insert(
          key, std::make_shared<const StaleClientEntry>(StaleClientEntry{info, std::move(credential), verified_at}));
    }
  }
  // The verdict is cached whether or not the stale store took the entry.
  cache_insert_with_expiry(std::move(key), CredentialEntry{info, verified_at, stale});
}

void ClientInfoCache::remember_client_info(std::string key, const corvel::GetClientInfoResponse& info,
                                           WallTime verified_at, std::string_view client_id, std::string_view secret) {
  std::optional<StoredCredential> credential;
  // With a local key, the pair survives only as its MAC. Without one, no credential is kept, so
  // forget_client cannot report a removed stale credential.
  if (local_key) credential = StoredCredential{std::string(client_id), credential_mac(*local_key, client_id, secret)};
  cache_insert_client(std::move(key), info, verified_at, false, std::move(credential));
}

void ClientInfoCache::remember_stale_client_info(std::string key, const corvel::GetClientInfoResponse& info,
                                                 WallTime verified_at, std::string_view client_id,
                                                 std::string_view secret) {
  std::optional<StoredCredential> credential;
  if (local_key) credential = StoredCredential{std::string(client_id), credential_mac(*local_key, client_id, secret)};
  cache_insert_client(std::move(key), info, verified_at, true, std::move(credential));
}

std::optional<StaleHit> ClientInfoCache::cache_get_client(std::string_view key, std::string_view client_id,
                                                          std::string_view secret) {
  // Without a stale lifetime, there is no fallback at all, not even to the restored maps.
  if (!stale_store || !stale_lifetime) return std::nullopt;
  const WallTime now = time_->wall_now();

  // The key embeds the secret's digest, so a hit here needs no further secret check.
  if (auto entry = stale_store->get(key); entry && *entry) {
    if (auto remaining = remaining_lifetime((*entry)->stored_at, now, *stale_lifetime)) {
      return StaleHit{(*entry)->info, *remaining, (*entry)->stored_at};
    }
  }

  {
    std::shared_lock lock(restored_credentials_mutex_);
    if (restored_credentials_ && !restored_credentials_->entries.empty()) {
      // The MAC is recomputed under the snapshot's own key, not under local_key, because the
      // entries are keyed under that key. Each entry ages from its own verification time.
      auto found = restored_credentials_->entries.find(credential_mac(restored_credentials_->key, client_id, secret));
      if (found != restored_credentials_->entries.end()) {
        if (auto remaining = remaining_lifetime(found->second.verified_at, now, *stale_lifetime)) {
          return StaleHit{found->second.info, *remaining, found->second.verified_at};
        }
      }
    }
  }

  // Bootstrap clients are checked by comparing the secret against the stored hex hash. All of them
  // age from the snapshot's generation time, and an entry without client information never
  // answers.
  std::shared_lock lock(restored_clients_mutex_);
  if (restored_clients_.restored_at && !restored_clients_.entries.empty()) {
    auto found = restored_clients_.entries.find(client_id);
    if (found != restored_clients_.entries.end() && crypto::sha256_hex_matches(secret, found->second.api_key_hash) &&
        found->second.client_info) {
      if (auto remaining = remaining_lifetime(*restored_clients_.restored_at, now, *stale_lifetime)) {
        return StaleHit{*found->second.client_info, *remaining, *restored_clients_.restored_at};
      }
    }
  }
  return std::nullopt;
}

bool ClientInfoCache::forget_client(std::string_view key, std::string_view client_id, std::string_view secret) {
  // Removing the verdict from `credentials` does not count toward the result.
  credentials.remove(key);
  bool removed_credential = false;
  if (stale_store) {
    auto removed = stale_store->remove(key);
    removed_credential = removed && *removed && (*removed)->credential.has_value();
  }
  // This runs even when the stale store already yielded something, so that every store forgets the
  // pair.
  const bool removed_restored = forget_verified_client(client_id, secret);
  return removed_credential || removed_restored;
}

bool ClientInfoCache::forget_verified_client(std::string_view client_id, std::string_view secret) {
  bool removed = false;
  {
    std::unique_lock lock(restored_clients_mutex_);
    if (restored_clients_.restored_at && !restored_clients_.entries.empty()) {
      auto found = restored_clients_.entries.find(client_id);
      if (found != restored_clients_.entries.end() && crypto::sha256_hex_matches(secret, found->second.api_key_hash)) {
        restored_clients_.entries.erase(found);
        removed = true;
      }
    }
  }
  {
    std::unique_lock lock(restored_credentials_mutex_);
    if (restored_credentials_) {
      // The erase comes before `|| removed`, so it runs even when the clients map already removed
      // an entry.
      removed =
          restored_credentials_->entries.erase(credential_mac(restored_credentials_->key, client_id, secret)) > 0 ||
          removed;
    }
  }
  return removed;
}

void ClientInfoCache::restore_verified_clients(std::vector<ExportedClient> clients, WallTime generated_at,
                                               std::string_view team) {
  // Without a stale lifetime, the previously restored clients stay as they were.
  if (!stale_lifetime) return;
  const WallTime now = time_->wall_now();
  RestoredClients restored;
  restored.restored_at = generated_at;
  // A snapshot from the future or past the stale lifetime leaves the map empty, though restored_at
  // is still set to its time.
  if (generated_at <= now && saturating_difference(now, generated_at) <= *stale_lifetime) {
    for (auto& client : clients) {
      if (!client.client_info || client.client_info->id.empty() || client.api_key_hash.empty() ||
          client.client_info->team_id != team) {
        continue;
      }
      std::string id = client.client_info->id;
      // The hash is lower-cased once here, so that every lookup compares against one form.
      client.api_key_hash = text::ascii_lower(client.api_key_hash);
      // When a client id repeats, the later client wins.
      restored.entries.insert_or_assign(std::move(id), std::move(client));
    }
  }
  // The map is built outside the lock and only swapped under it, so readers wait only for the
  // swap.
  std::unique_lock lock(restored_clients_mutex_);
  restored_clients_ = std::move(restored);
}

void ClientInfoCache::replace_restored_credentials(RestoredCredentials credentials_to_restore) {
  std::unique_lock lock(restored_credentials_mutex_);
  restored_credentials_ = std::move(credentials_to_restore);
}

void ClientInfoCache::clear_restored() {
  {
    std::unique_lock lock(restored_clients_mutex_);
    restored_clients_.entries.clear();
    restored_clients_.restored_at.reset();
  }
  std::unique_lock lock(restored_credentials_mutex_);
  // The restored credentials keep their key; only their entries go.
  if (restored_credentials_) restored_credentials_->entries.clear();
}

std::optional<RestoredCredentials> ClientInfoCache::restored_credentials_copy() const {
  // The result is returned as a copy, so the caller can read it without holding the lock.
  std::shared_lock lock(restored_credentials_mutex_);
  return restored_credentials_;
}

RestoredClients ClientInfoCache::restored_clients_copy() const {
  std::shared_lock lock(restored_clients_mutex_);
  return restored_clients_;
}

std::vector<std::pair<std::string, std::shared_ptr<const StaleClientEntry>>> ClientInfoCache::stale_entries() const {
  std::vector<std::pair<std::string, std::shared_ptr<const StaleClientEntry>>> entries;
  if (!stale_store) return entries;
  // The result is a snapshot: later changes to the store do not appear in the returned vector.
  stale_store->for_each([&](const std::string& key, const std::shared_ptr<const StaleClientEntry>& entry) {
    entries.emplace_back(key, entry);
  });
  return entries;
}

bool ClientInfoCache::begin_recheck(std::string key) {
  std::lock_guard lock(rechecks_mutex_);
  // This returns true only for a key not yet in flight; a second begin for the same key returns
  // false until end_recheck.
  return rechecks_.insert(std::move(key)).second;
}

void ClientInfoCache::end_recheck(std::string_view key) {
  std::lock_guard lock(rechecks_mutex_);
  // A key that is not marked is ignored.
  if (auto found = rechecks_.find(key); found != rechecks_.end()) rechecks_.erase(found);
}

}  // namespace quennet::state
