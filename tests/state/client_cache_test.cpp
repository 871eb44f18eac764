/*
 * Tests the client credential cache, which keeps fresh verdicts for a ttl, refusals for thirty
 * seconds, and a stale-if-error store keyed by a MAC made under a local key, plus credentials
 * restored from an earlier snapshot or a bootstrap export. The fixture builds each cache on a
 * manual clock, so a test moves steady and wall time by hand and checks lifetimes at their exact
 * edges. The shared key comes from credential_cache_key over the client id and secret. Other
 * checks cover fresh winning over stale, that stored keys hold a digest of the secret but never
 * the secret, and that forgetting a client ends its lookups.
 */
#include "state/client_cache.hpp"

#include <gtest/gtest.h>

#include "crypto/crypto.hpp"
#include "state_test_support.hpp"

namespace quennet::state {
namespace {

using namespace std::chrono_literals;

// The one client id and secret behind the fixture key; the secret must never show up in anything
// the cache stores.
constexpr std::string_view client = "client-1";
constexpr std::string_view secret = "s3cret-value";

// An enabled client-info answer for the fixed client; the name tells a test which insert a lookup
// returned, and the team lets bootstrap restore filter by team.
corvel::GetClientInfoResponse info(std::string name, std::string team = "team-a") {
  corvel::GetClientInfoResponse response;
  response.id = std::string(client);
  response.team_id = std::move(team);
  response.name = std::move(name);
  response.enabled = true;
  return response;
}

class ClientCacheTest : public ::testing::Test {
 protected:
  // Its time source is handed to each cache: advance moves both clocks, advance_wall only the wall
  // clock.
  testing::Clocks clocks;

  // ttl_secs is the fresh lifetime and stale_secs the stale-if-error lifetime; a stale_secs of 0
  // leaves the cache with no stale store at all.
  std::unique_ptr<ClientInfoCache> make(std::uint64_t ttl_secs = 300, std::uint64_t stale_secs = 86400) {
    ClientCacheSettings settings;
    settings.ttl_secs = ttl_secs;
    settings.max_capacity = 100;
    settings.stale_if_error_secs = stale_secs;
    settings.local_key = local_key;
    settings.time = clocks.time;
    return std::make_unique<ClientInfoCache>(settings);
  }

  // Every byte set to 7; stale-store MACs are made under this key, and the restore test uses 9 so
  // its key differs.
  LocalKey local_key = [] {
    LocalKey key{};
    key.fill(7);
    return key;
  }();
  const std::string key = credential_cache_key(client, secret);
};

TEST(CredentialFunctions, KeyMacAndRemainingLifetime) {
  // The expected string fixes the whole format: the client id, a colon, then a hex digest that
  // stands for the secret.
  EXPECT_EQ(credential_cache_key("c", "secret"), "c:2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b");
  LocalKey key{};
  // The MAC keeps the boundary between its two fields: "ab"+"c" and "a"+"bc" join to the same text
  // yet must differ.
  EXPECT_NE(credential_mac(key, "ab", "c"), credential_mac(key, "a", "bc"));
  EXPECT_EQ(credential_mac(key, "a", "b"), credential_mac(key, "a", "b"));

  const WallTime now(std::chrono::seconds(1000));
  struct Case {
    WallTime verified_at;
    std::chrono::nanoseconds lifetime;
    std::optional<std::chrono::nanoseconds> remaining;
  } cases[] = {
      {now, 60s, 60s},
      {now - 60s, 60s, 0s},
      {now - 60s - 1ns, 60s, std::nullopt},
      {now + 1ns, 60s, std::nullopt},
      {now - 10s, 0s, std::nullopt},
      {now, 0s, 0s},
      {WallTime{}, std::chrono::nanoseconds::max(), std::chrono::nanoseconds::max() - (now - WallTime{})},
  };
  // Each case checks remaining = verified_at + lifetime - now: the exact end gives 0 s, not
  // nothing; one nanosecond past it, or a verification in the future, gives nullopt; a maximal
  // lifetime from the epoch gives max minus 1000 s without overflowing.
  for (const auto& c : cases) EXPECT_EQ(remaining_lifetime(c.verified_at, now, c.lifetime), c.remaining);
}

TEST_F(ClientCacheTest, FreshVerdictsLiveTheTtl) {
  // A 300 s ttl: the entry is found at 299 s and gone once a full 300 s have passed.
  auto cache = make(300);
  cache->remember_client_info(key, info("fresh"), clocks.now(), client, secret);
  clocks.advance(299s);
  ASSERT_TRUE(cache->lookup_cached_credentials(key));
  EXPECT_EQ(cache->lookup_cached_credentials(key)->info.name, "fresh");
  clocks.advance(1s);
  EXPECT_FALSE(cache->lookup_cached_credentials(key));

  // A ttl of 0 is a lifetime of zero, not an unbounded one.
  auto zero = make(0);
  zero->remember_client_info(key, info("fresh"), clocks.now(), client, secret);
  EXPECT_FALSE(zero->lookup_cached_credentials(key));
}

TEST_F(ClientCacheTest, RefusalsLiveThirtySeconds) {
  auto cache = make();
  // A refusal lasts 30 s whatever the ttl: present after 29 s, gone at 30 s.
  cache->rejections.insert(key, 7);
  clocks.advance(29s);
  EXPECT_EQ(cache->rejections.get(std::string_view(key)), 7);
  clocks.advance(1s);
  EXPECT_FALSE(cache->rejections.get(std::string_view(key)));
}

TEST_F(ClientCacheTest, AStaleVerdictIsCachedOnlyWhenItOutlivesOneTtl) {
  // A stale entry verified 100 s ago keeps 86300 s of its 86400 s stale life, far more than the
  // 300 s ttl, so it is cached.
  auto roomy = make(300, 86400);
  roomy->cache_insert_with_expiry(key, CredentialEntry{info("stale"), clocks.now() - 100s, true});
  EXPECT_TRUE(roomy->lookup_cached_credentials(key));

  auto tight = make(300, 350);  // 250 s remain, less than the ttl
  tight->cache_insert_with_expiry(key, CredentialEntry{info("stale"), clocks.now() - 100s, true});
  EXPECT_FALSE(tight->lookup_cached_credentials(key));

  // A stale lifetime of 0 leaves nothing to cache even for an entry verified right now.
  auto without = make(300, 0);
  without->cache_insert_with_expiry(key, CredentialEntry{info("stale"), clocks.now(), true});
  EXPECT_FALSE(without->lookup_cached_credentials(key));
}

TEST_F(ClientCacheTest, FreshVerdictsWinOverStaleOnes) {
  auto cache = make();
  // Inserted in either order, the fresh entry (last field false) is the one served.
  cache->cache_insert_with_expiry(key, CredentialEntry{info("fresh"), clocks.now(), false});
  cache->cache_insert_with_expiry(key, CredentialEntry{info("stale"), clocks.now(), true});
  EXPECT_EQ(cache->lookup_cached_credentials(key)->info.name, "fresh");

  const std::string other = credential_cache_key("client-2", secret);
  cache->cache_insert_with_expiry(other, CredentialEntry{info("stale"), clocks.now(), true});
  cache->cache_insert_with_expiry(other, CredentialEntry{info("fresh"), clocks.now(), false});
  EXPECT_EQ(cache->lookup_cached_credentials(other)->info.name, "fresh");
}

TEST_F(ClientCacheTest, AStaleVerdictEndsExactlyAfterTheStaleLifetime) {
  auto cache = make(300, 86400);
  // 300 s of stale life remain: exactly one ttl, so it is cached.
  cache->cache_insert_with_expiry(key, CredentialEntry{info("stale"), clocks.now() - 86100s, true});
  // The wall clock alone moves (the cache's own lifetime has not run out): the age is now exactly
  // the stale lifetime.
  clocks.advance_wall(300s);
  EXPECT_TRUE(cache->lookup_cached_credentials(key));
  clocks.advance_wall(1ns);
  EXPECT_FALSE(cache->lookup_cached_credentials(key));
  EXPECT_EQ(cache->credentials.entry_count(), 0u);  // removed on the way
}

// A 3600 s stale window: verified exactly 3600 s ago still hits with 0 s remaining, and one
// nanosecond later it misses.
TEST_F(ClientCacheTest, StaleIfErrorWindowEdges) {
  auto cache = make(300, 3600);
  // Verified exactly one lifetime ago: still inside, nothing left.
  cache->cache_insert_client(key, info("edge"), clocks.now() - 3600s, false, std::nullopt);
  auto hit = cache->cache_get_client(key, client, secret);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->remaining, 0s);
  EXPECT_EQ(hit->info.name, "edge");
  clocks.advance(1ns);
  EXPECT_FALSE(cache->cache_get_client(key, client, secret));

  // A verification time in the future is never fresh, so it is not stored.
  auto future = make(300, 3600);
  // Verified one second ahead of the clock: cache_get_client misses and the stale store stays
  // empty.
  future->cache_insert_client(key, info("future"), clocks.now() + 1s, false, std::nullopt);
  EXPECT_FALSE(future->cache_get_client(key, client, secret));
  EXPECT_TRUE(future->stale_entries().empty());
}

TEST_F(ClientCacheTest, TheStaleStoreOnlyMovesForward) {
  auto cache = make();
  const WallTime newer = clocks.now() - 10s;
  const WallTime older = clocks.now() - 20s;
  cache->remember_client_info(key, info("newer"), newer, client, secret);
  // The stale store refuses this older verification and keeps the newer one, while the fresh store
  // simply holds whichever insert came last.
  cache->remember_client_info(key, info("older"), older, client, secret);
  auto hit = cache->cache_get_client(key, client, secret);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->info.name, "newer");
  EXPECT_EQ(hit->stored_at, newer);
  EXPECT_EQ(cache->lookup_cached_credentials(key)->info.name, "older");  // the last insert
}

// Both remember calls reach the stale store, so it ends with two entries; each entry's MAC must
// equal credential_mac of its client id and the secret under the fixture's local key.
TEST_F(ClientCacheTest, NoSecretIsEverStored) {
  auto cache = make();
  cache->remember_client_info(key, info("fresh"), clocks.now(), client, secret);
  cache->remember_stale_client_info(credential_cache_key("client-2", secret), info("stale"), clocks.now(), "client-2",
                                    secret);
  cache->rejections.insert(credential_cache_key("client-3", secret), 16);
  const std::string digest = crypto::sha256_hex(secret);
  auto check_key = [&](const std::string& stored) {
    EXPECT_EQ(stored.find(secret), std::string::npos) << stored;
    EXPECT_NE(stored.find(digest), std::string::npos) << stored;
  };
  // Keys in every store must hold the secret's sha256 digest and never the raw secret.
  cache->credentials.for_each([&](const std::string& stored, const auto&) { check_key(stored); });
  cache->rejections.for_each([&](const std::string& stored, const auto&) { check_key(stored); });
  auto stale = cache->stale_entries();
  ASSERT_EQ(stale.size(), 2u);
  for (const auto& [stored, entry] : stale) {
    check_key(stored);
    ASSERT_TRUE(entry->credential);
    EXPECT_EQ(entry->credential->mac, credential_mac(local_key, entry->credential->client_id, secret));
  }
}

TEST_F(ClientCacheTest, RestoredCredentialsAnswerWithTheirOwnKey) {
  auto cache = make(300, 3600);
  RestoredCredentials restored;
  restored.key.fill(9);  // made under an earlier process's key
  restored.entries[credential_mac(restored.key, client, secret)] =
      RestoredCredential{std::string(client), info("restored"), clocks.now() - 60s};
  // Entries are keyed by a MAC under the restored key, not the cache's own, so a lookup has to
  // recompute the MAC with that key.
  cache->replace_restored_credentials(restored);
  auto hit = cache->cache_get_client(key, client, secret);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->info.name, "restored");
  // Verified 60 s ago in a 3600 s window: 3540 s remain.
  EXPECT_EQ(hit->remaining, 3540s);
  EXPECT_FALSE(cache->cache_get_client(credential_cache_key(client, "wrong"), client, "wrong"));

  // A wrong secret can neither read nor forget the entry; the right one forgets it, and afterwards
  // the lookup misses.
  EXPECT_FALSE(cache->forget_verified_client(client, "wrong"));
  EXPECT_TRUE(cache->forget_verified_client(client, secret));
  EXPECT_FALSE(cache->cache_get_client(key, client, secret));
}

TEST_F(ClientCacheTest, RestoredBootstrapClientsFollowTheirRules) {
  auto cache = make(300, 3600);
  std::string upper_hash = crypto::sha256_hex(secret);
  for (char& c : upper_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto exported = [&](std::string name, std::string team, std::string hash) {
    auto description = info(std::move(name), std::move(team));
    return ExportedClient{std::move(hash), description};
  };
  // Only one entry survives: "second" replaces "first" under the same id, and the other team's
  // client, the one with no client info and the one with an empty hash are all dropped.
  std::vector<ExportedClient> clients = {
      exported("first", "team-a", upper_hash),
      exported("second", "team-a", upper_hash),  // same id: the later one wins
      exported("other team", "team-b", upper_hash),
      ExportedClient{upper_hash, std::nullopt},
      exported("no hash", "team-a", ""),
  };
  clients[2].client_info->id = "client-b";
  clients[4].client_info->id = "client-c";
  cache->restore_verified_clients(clients, clocks.now() - 10s, "team-a");
  auto restored = cache->restored_clients_copy();
  EXPECT_EQ(restored.entries.size(), 1u);
  // The upper-case hash still matches the secret, and stored_at is the snapshot's time.
  auto hit = cache->cache_get_client(key, client, secret);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->info.name, "second");
  EXPECT_EQ(hit->stored_at, clocks.now() - 10s);
  EXPECT_FALSE(cache->cache_get_client(credential_cache_key(client, "wrong"), client, "wrong"));
  EXPECT_FALSE(cache->forget_verified_client(client, "wrong"));

  // A snapshot from the future clears what an earlier one restored.
  cache->restore_verified_clients(clients, clocks.now() + 1s, "team-a");
  restored = cache->restored_clients_copy();
  EXPECT_TRUE(restored.entries.empty());
  EXPECT_EQ(restored.restored_at, clocks.now() + 1s);
  EXPECT_FALSE(cache->cache_get_client(key, client, secret));
}

TEST_F(ClientCacheTest, WithoutAStaleLifetimeNothingStaleIsServed) {
  auto cache = make(300, 0);
  // With no stale lifetime there is no stale store, restore changes nothing, and only the fresh
  // path answers.
  EXPECT_FALSE(cache->stale_store);
  cache->restore_verified_clients({ExportedClient{crypto::sha256_hex(secret), info("x")}}, clocks.now(), "team-a");
  EXPECT_FALSE(cache->restored_clients_copy().restored_at);  // left untouched
  cache->remember_client_info(key, info("fresh"), clocks.now(), client, secret);
  EXPECT_TRUE(cache->lookup_cached_credentials(key));
  EXPECT_FALSE(cache->cache_get_client(key, client, secret));
}

TEST_F(ClientCacheTest, ForgetClientClearsEveryStore) {
  auto cache = make();
  cache->remember_client_info(key, info("fresh"), clocks.now(), client, secret);
  // The first forget reports that something was removed; a second one finds nothing and returns
  // false.
  EXPECT_TRUE(cache->forget_client(key, client, secret));
  EXPECT_FALSE(cache->lookup_cached_credentials(key));
  EXPECT_FALSE(cache->cache_get_client(key, client, secret));
  EXPECT_FALSE(cache->forget_client(key, client, secret));
}

TEST_F(ClientCacheTest, OneRecheckPerKeyAtATime) {
  auto cache = make();
  // begin_recheck claims the key and refuses a second claim until end_recheck releases it.
  EXPECT_TRUE(cache->begin_recheck(key));
  EXPECT_FALSE(cache->begin_recheck(key));
  cache->end_recheck(key);
  EXPECT_TRUE(cache->begin_recheck(key));
}

}  // namespace
}  // namespace quennet::state
