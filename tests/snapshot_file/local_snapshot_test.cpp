// The local snapshot file: what the edge writes, what it restores, and every file it refuses.

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/crypto.hpp"
#include "snapshot_file/local_restore.hpp"
#include "snapshot_file/local_snapshot.hpp"
#include "snapshot_file/snapshot_codec.hpp"
#include "snapshot_test_support.hpp"
#include "non_regular_files.hpp"
#include "state/local_snapshot_key.hpp"

namespace quennet::snapshot_file {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::EdgeSettings;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

// RestoreTakesOnlyWhatBelongsToThisEdge asserts that the fixture's wall clock reads this time.
// Ages in the log lines, such as "generated 5s ago", are measured from it.
constexpr std::int64_t start_ms = 1'700'000'000'000;

// A minimal active flag of type "Simple", owned by the given team.
corvel::FeatureFull feature(std::string id, std::string key, std::string team) {
  corvel::FeatureFull flag;
  flag.id = std::move(id);
  flag.key = std::move(key);
  flag.team_id = std::move(team);
  flag.feature_type = "Simple";
  flag.active = true;
  return flag;
}

// Client info that is enabled, for a client of the given team.
corvel::GetClientInfoResponse client_info(std::string id, std::string team) {
  corvel::GetClientInfoResponse info;
  info.id = std::move(id);
  info.team_id = std::move(team);
  info.enabled = true;
  return info;
}

// Copies the MAC bytes into a string, the form that secret_digest takes in the document.
std::string digest_text(const state::CredentialMac& mac) {
  return std::string(reinterpret_cast<const char*>(mac.data()), mac.size());
}

// A document as the edge of "edge-client" writes it for team "team-a".
corvel::EdgeSnapshot edge_document() {
  // Generated 5s before the fixture time and synced with the backend 6s before it.
  corvel::EdgeSnapshot document;
  document.team_id = "team-a";
  document.generated_at_unix_ms = start_ms - 5'000;
  document.source = "edge";
  document.features.push_back(feature("f1", "checkout", "team-a"));
  document.client_id = "edge-client";
  document.backend_synced_at_unix_ms = start_ms - 6'000;
  return document;
}

// The key that seals and verifies this client's file. It is derived from the client id and the
// secret, so changing either gives another key.
state::LocalKey edge_key() { return state::derive_local_snapshot_key("edge-client", "edge-secret"); }

// The key id is always left empty.
std::string envelope_bytes(std::string payload, std::string alg, std::string signature) {
  return encode_signed_edge_snapshot(
      corvel::SignedEdgeSnapshot{std::move(payload), std::move(alg), "", std::move(signature)});
}

// An HMAC-SHA256 tag of the payload under the key, as raw bytes: the seal a valid file carries.
std::string seal(const std::string& payload, const state::LocalKey& key) {
  const auto tag = crypto::hmac_sha256(key, crypto::as_bytes(payload));
  return std::string(reinterpret_cast<const char*>(tag.data()), tag.size());
}

class LocalSnapshotTest : public testing::SnapshotFixture {
 protected:
  // capacity is handed to restore_local_snapshot. The oversize case passes 100 so that the limit
  // stays at the 64 MiB floor.
  bool restore(const std::shared_ptr<state::AppState>& state, std::uint64_t capacity = 10000) {
    return run(restore_local_snapshot(state, directory_.string(), capacity));
  }
  SnapshotWriteOutcome write(const std::shared_ptr<state::AppState>& state, bool requested = false) {
    // should_write_local_snapshot decides whether to write. requested forces a write when nothing
    // is marked changed, as GuardedWriteGoesAheadOnlyForALiveChangedState shows.
    return run(write_local_snapshot(state, path_of(), edge_key(), &should_write_local_snapshot, requested));
  }
  // A state that serves team-a live from the stream, with changes not yet written.
  std::shared_ptr<state::AppState> live_edge(const EdgeSettings& settings = {}) {
    auto state = build(settings);
    state::check_reported_team(*state->stores.team_binding, "team-a", false);
    make_live(*state);
    // Marking the store changed lets the first unrequested write go ahead.
    state->signals.store_changed.mark();
    return state;
  }
};

TEST(LocalSnapshotSizeLimit, IsSixtyFourMebibytesOrWhatAFullStoreNeeds) {
  // A capacity of 0 gives the 64 MiB floor, and larger capacities raise the limit above it. The
  // largest capacity is capped at 2^40 MiB rather than overflowing.
  EXPECT_EQ(local_snapshot_size_limit(0), 64u << 20);
  EXPECT_EQ(local_snapshot_size_limit(10'000), 157u << 20);
  EXPECT_EQ(local_snapshot_size_limit(1'000'000), 15'625ull << 20);
  EXPECT_EQ(local_snapshot_size_limit(UINT64_MAX), (1ull << 40) << 20);
}

// One refused file: how its bytes are made, the reason the error line must give, and an optional
// team to bind first.
struct RefusedFile {
  std::string name;
  std::function<std::string()> bytes;
  std::string error;
  std::string bound_team = "";  // a team bound before the restore
};

TEST_F(LocalSnapshotTest, RefusedFilesLoadNothingAndSayWhy) {
  const std::string good_payload = encode_edge_snapshot(edge_document());
  // A correctly sealed envelope that several cases change in one way each.
  const std::string good = envelope_bytes(good_payload, "hmac-sha256", seal(good_payload, edge_key()));
  // Seals a changed document under this edge's key, so the signature passes and only the
  // document's own checks can refuse it.
  auto sealed = [](corvel::EdgeSnapshot document) {
    const std::string payload = encode_edge_snapshot(document);
    return envelope_bytes(payload, "hmac-sha256", seal(payload, edge_key()));
  };
  const std::vector<RefusedFile> cases = {
      {"empty file", [] { return std::string(); }, "not a valid snapshot file"},
      {"random bytes", [] { return std::string("\xff\x13\x80\x01garbage", 11); }, "not a valid snapshot file"},
      {"wrong seal",
       [&] {
         std::string tampered = good_payload;
         // Turns the last letter of "team-a" in the encoded payload into "b" but keeps the seal of
         // the original payload, so only the signature check can notice.
         tampered[tampered.find("team-a") + 5] = 'b';
         return envelope_bytes(tampered, "hmac-sha256", seal(good_payload, edge_key()));
       },
       "signature does not match"},
      {"another client's key: same client id, another secret",
       [&] {
         // The same client id with another secret derives another key, so the seal no longer
         // matches.
         return envelope_bytes(good_payload, "hmac-sha256",
                               seal(good_payload, state::derive_local_snapshot_key("edge-client", "other-secret")));
       },
       "signature does not match"},
      {"another client's file: its seal is checked before its client id",
       [&] {
         // Sealed with the other client's own key. It fails on the signature, whereas the
         // correctly sealed "another client's document" case below fails on the client id.
         auto document = edge_document();
         document.client_id = "other-client";
         const std::string payload = encode_edge_snapshot(document);
         return envelope_bytes(payload, "hmac-sha256",
                               seal(payload, state::derive_local_snapshot_key("other-client", "edge-secret")));
       },
       "signature does not match"},
      {"signature of 31 bytes",
       [&] { return envelope_bytes(good_payload, "hmac-sha256", seal(good_payload, edge_key()).substr(1)); },
       "signature does not match"},
      {"truncated", [&] { return good.substr(0, good.size() - 1); }, "not a valid snapshot file"},
      {"trailing bytes", [&] { return good + "\xff"; }, "not a valid snapshot file"},
      {"algorithm in upper case",
       [&] { return envelope_bytes(good_payload, "HMAC-SHA256", seal(good_payload, edge_key())); },
       "unexpected signature algorithm"},
      {"another algorithm", [&] { return envelope_bytes(good_payload, "ed25519", seal(good_payload, edge_key())); },
       "unexpected signature algorithm"},
      {"no algorithm", [&] { return envelope_bytes(good_payload, "", seal(good_payload, edge_key())); },
       "unexpected signature algorithm"},
      {"undecodable document",
       [] {
         // The payload is sealed correctly, so the refusal comes from decoding the document after
         // the signature passed.
         const std::string payload("\x12\x01\x00", 3);  // field 2 with wire type 2
         return envelope_bytes(payload, "hmac-sha256", seal(payload, edge_key()));
       },
       "not a valid snapshot file"},
      {"another client's document",
       [&] {
         // Sealed with this edge's key but naming another client: the signature passes and the
         // client id check refuses it.
         auto document = edge_document();
         document.client_id = "other-client";
         return sealed(document);
       },
       "written for another client"},
      {"empty team",
       [&] {
         // An empty team fails validation even though the seal is right.
         auto document = edge_document();
         document.team_id.clear();
         return sealed(document);
       },
       "not a valid snapshot file"},
      {"zero generation time",
       [&] {
         auto document = edge_document();
         // A zero generation time is refused as invalid, as is the negative one below.
         document.generated_at_unix_ms = 0;
         return sealed(document);
       },
       "not a valid snapshot file"},
      {"negative generation time",
       [&] {
         auto document = edge_document();
         document.generated_at_unix_ms = -5;
         return sealed(document);
       },
       "not a valid snapshot file"},
      {"another team is served", [&] { return good; }, "belongs to another team", "team-b"},
  };
  // Each case gets a fresh state and its own log capture, so nothing from one case leaks into the
  // next.
  for (const RefusedFile& refused : cases) {
    SCOPED_TRACE(refused.name);
    CapturedLog log;
    auto state = build();
    // Only the last case binds a team before the restore.
    if (!refused.bound_team.empty()) state::check_reported_team(*state->stores.team_binding, refused.bound_team, true);
    write_file(path_of(), refused.bytes());
    EXPECT_FALSE(restore(state));
    // Exactly one ERROR line, giving the path and the case's reason.
    EXPECT_THAT(log.lines_starting("ERROR"),
                ElementsAre("ERROR quennet Ignoring local snapshot " + path_of().string() + ": " + refused.error));
    // The binding is untouched by a refusal: still empty when nothing was bound, still the bound
    // team otherwise.
    EXPECT_EQ(state->stores.team_binding->team(),
              refused.bound_team.empty() ? std::nullopt : std::optional<std::string>(refused.bound_team));
    EXPECT_EQ(state->stores.feature_cache->features().entry_count(), 0u);
    EXPECT_FALSE(state->signals.status->has_loaded_config());
    EXPECT_EQ(state->signals.loaded_snapshot_generated_ms.load(), 0);
    EXPECT_TRUE(fs::exists(path_of())) << "a refused file stays in place";
  }
}

TEST_F(LocalSnapshotTest, FilesThatCannotBeReadAreReportedWithTheirError) {
  auto state = build();
  {
    CapturedLog log;
    // A missing file is reported at INFO, not as an error.
    EXPECT_FALSE(restore(state));
    EXPECT_THAT(log.lines(), ElementsAre("INFO quennet No local snapshot at " + path_of().string()));
  }
  {
    // A file beyond the limit is refused before it is read: a sparse one takes no disk.
    CapturedLog log;
    { std::ofstream(path_of()) << "x"; }
    // One byte over 64 MiB. Capacity 100 keeps the limit at the floor, as the "larger than 64 MiB"
    // message confirms.
    fs::resize_file(path_of(), (64u << 20) + 1);
    EXPECT_FALSE(restore(state, 100));
    EXPECT_THAT(log.lines(),
                ElementsAre("ERROR quennet Ignoring local snapshot " + path_of().string() + ": larger than 64 MiB"));
    fs::remove(path_of());
  }
  {
    CapturedLog log;
    // A directory at the snapshot path is refused with the system's error text.
    fs::create_directories(path_of());
    EXPECT_FALSE(restore(state));
    EXPECT_THAT(log.lines(),
                ElementsAre("ERROR quennet Ignoring local snapshot " + path_of().string() + ": Is a directory"));
    fs::remove(path_of());
  }
  // The rest of what is not a regular file is refused without waiting: a FIFO without a writer
  // would otherwise hold start-up for ever.
  for (const auto& special : quennet::testing::special_file_cases()) {
    SCOPED_TRACE(special.name);
    CapturedLog log;
    // special_file_cases lists the kinds of non-regular file, and make_special_file creates one at
    // the snapshot path.
    ASSERT_TRUE(quennet::testing::make_special_file(path_of(), special.kind));
    EXPECT_FALSE(restore(state));
    EXPECT_THAT(log.lines(),
                ElementsAre("ERROR quennet Ignoring local snapshot " + path_of().string() + ": not a regular file"));
    // symlink_status is used so that a dangling symlink still counts as present.
    EXPECT_TRUE(fs::exists(fs::symlink_status(path_of()))) << "left in place";
    fs::remove(path_of());
  }
  // None of the failed restores marked configuration as loaded.
  EXPECT_FALSE(state->signals.status->has_loaded_config());
}

TEST_F(LocalSnapshotTest, WrittenStateIsRestoredWhole) {
  // The relay is on, so the relay registration is written and restored.
  auto writer = live_edge({.relay = true});
  for (const char* key : {"zeta", "alpha", "mid"}) {
    writer->stores.feature_cache->cache_feature(
        std::make_shared<const corvel::FeatureFull>(feature(std::string("id-") + key, key, "team-a")));
  }
  // A team-b flag in the cache is not written: the document holds only the three team-a flags.
  writer->stores.feature_cache->cache_feature(
      std::make_shared<const corvel::FeatureFull>(feature("id-other", "other", "team-b")));
  // Verified 10s before the fixture time, so the file records start_ms - 10'000.
  writer->stores.client_cache->remember_client_info(state::credential_cache_key("sdk-1", "s1"),
                                                    client_info("sdk-1", "team-a"), time_->wall_now() - 10s, "sdk-1",
                                                    "s1");
  writer->backend.relay->registration.send(state::RelayRegistration{true, "registered by test"});
  // The last server time is written as backend_synced_at_unix_ms.
  writer->signals.last_server_time_ms = start_ms - 2'000;

  ASSERT_EQ(write(writer), SnapshotWriteOutcome::Written);
  // A successful write clears the change mark.
  EXPECT_FALSE(writer->signals.store_changed.marked());
  struct stat file_status {};
  ASSERT_EQ(::stat(path_of().c_str(), &file_status), 0);
  EXPECT_EQ(file_status.st_mode & 0777, 0600u);

  // The file: the envelope of the local format around the document.
  const std::string bytes = read_file(path_of());
  auto envelope = decode_signed_edge_snapshot(bytes);
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(envelope->alg, "hmac-sha256");
  EXPECT_EQ(envelope->key_id, "");
  EXPECT_EQ(envelope->signature, seal(envelope->payload, edge_key()));
  // Re-encoding the decoded envelope gives the same bytes.
  EXPECT_EQ(encode_signed_edge_snapshot(*envelope), bytes);
  auto document = decode_edge_snapshot(envelope->payload);
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(document->team_id, "team-a");
  EXPECT_EQ(document->generated_at_unix_ms, start_ms);  // the live stream reported no age
  EXPECT_EQ(document->source, "edge");
  ASSERT_EQ(document->features.size(), 3u);
  // Flags come out sorted by key, although they were cached as zeta, alpha, mid.
  EXPECT_EQ(document->features[0].key, "alpha");
  EXPECT_EQ(document->features[1].key, "mid");
  EXPECT_EQ(document->features[2].key, "zeta");
  EXPECT_EQ(document->relay_status, (corvel::RelayStatus{true, "registered by test"}));
  EXPECT_EQ(document->node_id, "node-1");
  ASSERT_EQ(document->credentials.size(), 1u);
  EXPECT_EQ(document->credentials[0].client_id, "sdk-1");
  // The file holds the MAC of id and secret under the edge key, not the secret.
  EXPECT_EQ(document->credentials[0].secret_digest, digest_text(state::credential_mac(edge_key(), "sdk-1", "s1")));
  EXPECT_EQ(document->credentials[0].verified_at_unix_ms, start_ms - 10'000);
  EXPECT_EQ(document->client_id, "edge-client");
  EXPECT_EQ(document->backend_synced_at_unix_ms, start_ms - 2'000);
  // The edge's own write exports no clients list.
  EXPECT_THAT(document->clients, IsEmpty());

  // The next process of the same client, 12.5 seconds later.
  time_->set_wall(time_->wall_now() + 12'500ms);
  CapturedLog log;
  auto restored = build({.relay = true});
  ASSERT_TRUE(restore(restored));
  EXPECT_THAT(log.lines_starting("INFO quennet Loaded"),
              ElementsAre("INFO quennet Loaded 3 feature(s) and 1 credential(s) of team 'team-a' from local snapshot " +
                          path_of().string() + ", generated 12.5s ago"));
  EXPECT_EQ(restored->stores.team_binding->read(), std::make_pair(std::optional<std::string>("team-a"), true));
  EXPECT_EQ(restored->stores.feature_cache->count_team("team-a"), 3u);
  EXPECT_TRUE(restored->stores.feature_cache->get_cached_feature("alpha", "team-a"));
  // A lookup with the right id and secret finds the restored credential.
  auto hit = restored->stores.client_cache->cache_get_client(state::credential_cache_key("sdk-1", "s1"), "sdk-1", "s1");
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->info, client_info("sdk-1", "team-a"));
  // Another secret for the same client misses, since entries are matched by the MAC of id and
  // secret.
  EXPECT_FALSE(
      restored->stores.client_cache->cache_get_client(state::credential_cache_key("sdk-1", "s2"), "sdk-1", "s2"));
  EXPECT_EQ(restored->backend.relay->registration.borrow(), (state::RelayRegistration{true, "registered by test"}));
  EXPECT_EQ(restored->signals.last_server_time_ms.load(), start_ms - 2'000);
  // This follows the file's backend sync time. In RestoreTakesOnlyWhatBelongsToThisEdge, whose
  // file has a zero sync time, it follows the generation time instead.
  EXPECT_EQ(restored->signals.loaded_snapshot_generated_ms.load(), start_ms - 2'000);
  EXPECT_EQ(restored->signals.status->effective_config_source(), state::ConfigSource::local);
  EXPECT_EQ(restored->signals.status->config_age(), 12'500ms);

  // Serving from the file, the edge never writes it back.
  restored->signals.stream_connected = true;
  restored->signals.store_changed.mark();
  // A state whose configuration came from the file is skipped even when a write is requested and
  // the store is marked changed.
  EXPECT_EQ(write(restored, true), SnapshotWriteOutcome::Skipped);
}

// A store large enough that its models are built several flags at a time: every flag comes back
// with its own model, and the flags go into the store in the file's order, so that a smaller store
// keeps exactly the flags that loading them one by one would keep.
TEST_F(LocalSnapshotTest, ALargeStoreIsRestoredFlagByFlagInFileOrder) {
  auto document = edge_document();
  document.features.clear();
  // Every index with remainder 7 mod 100 goes to team-b: 25 of the 2,500, leaving 2,475 team-a
  // flags.
  for (int index = 0; index < 2'500; ++index) {
    char key[32];  // room for any int, so that the key is never cut
    std::snprintf(key, sizeof key, "flag-%05d", index);
    document.features.push_back(feature("id-" + std::to_string(index), key, index % 100 == 7 ? "team-b" : "team-a"));
    // Even indexes set kill_switch_enabled, which the checks below expect to show up as the
    // model's enabled.
    document.features.back().kill_switch_enabled = index % 2 == 0;
  }
  const std::string payload = encode_edge_snapshot(document);
  write_file(path_of(), envelope_bytes(payload, "hmac-sha256", seal(payload, edge_key())));

  // A capacity of 10,000 holds every team-a flag; 1,000 forces the store to drop some.
  for (const std::uint64_t capacity : {10'000u, 1'000u}) {
    SCOPED_TRACE(capacity);
    auto state = build({.max_capacity = capacity});
    ASSERT_TRUE(restore(state, capacity));
    // A reference store fed the same team-a flags one at a time, in file order.
    auto one_by_one = build({.max_capacity = capacity});
    for (const corvel::FeatureFull& flag : document.features) {
      if (flag.team_id == "team-a") {
        one_by_one->stores.feature_cache->cache_feature(std::make_shared<const corvel::FeatureFull>(flag));
      }
    }
    auto keys = state->stores.feature_cache->team_feature_keys("team-a");
    auto expected_keys = one_by_one->stores.feature_cache->team_feature_keys("team-a");
    std::sort(keys.begin(), keys.end());
    std::sort(expected_keys.begin(), expected_keys.end());
    EXPECT_EQ(keys, expected_keys);
    // All 2,475 flags at capacity 10,000, and 1,000 at capacity 1,000.
    EXPECT_EQ(keys.size(), std::min<std::size_t>(capacity, 2'475));
    for (const std::string& key : keys) {
      const auto model = state->stores.feature_cache->get_cached_feature(key, "team-a");
      ASSERT_TRUE(model) << key;
      // The key's five-character "flag-" prefix is skipped to read back the index.
      const int index = std::stoi(key.substr(5));
      EXPECT_EQ(model->key, key);
      EXPECT_EQ(model->id, "id-" + std::to_string(index));
      EXPECT_EQ(model->enabled, index % 2 == 0) << key;
      // The id index is bounded on its own: it keeps what loading one by one keeps.
      const auto by_id = state->stores.feature_cache->get_model_by_id("id-" + std::to_string(index));
      // A flag is in the id index of the restored store exactly when it is in the reference
      // store's.
      EXPECT_EQ(by_id != nullptr,
                one_by_one->stores.feature_cache->get_model_by_id("id-" + std::to_string(index)) != nullptr);
      if (by_id) {
        EXPECT_EQ(by_id, model);
      }
    }
  }
}

TEST_F(LocalSnapshotTest, RestoreTakesOnlyWhatBelongsToThisEdge) {
  auto document = edge_document();
  // A "bootstrap" source makes the restored configuration count as bootstrap rather than local.
  document.source = "bootstrap";
  document.features.push_back(feature("f2", "foreign", "team-b"));
  const state::WallTime now = time_->wall_now();
  auto credential = [&](std::string id, std::string secret, std::int64_t verified_ms, bool with_info = true) {
    corvel::VerifiedCredential entry;
    entry.client_id = id;
    entry.secret_digest = digest_text(state::credential_mac(edge_key(), id, secret));
    if (with_info) entry.client_info = client_info(id, "team-a");
    entry.verified_at_unix_ms = verified_ms;
    return entry;
  };
  // Of these, only "fresh" is restored. "future" is verified after now and "too-old" is 1ms past
  // one hour, so both are dropped, and "no-info" lacks client info.
  document.credentials = {
      credential("fresh", "s", start_ms - 1'000),
      credential("future", "s", start_ms + 1'000),
      credential("too-old", "s", start_ms - 3'600'001),
      credential("no-info", "s", start_ms - 1'000, false),
  };
  document.credentials.push_back(credential("no-digest", "s", start_ms - 1'000));
  // An empty digest makes this credential unusable, so it is not restored either.
  document.credentials.back().secret_digest.clear();
  // A relay status from node-2 while this is node-1: ignored with a warning.
  document.relay_status = corvel::RelayStatus{true, "of another node"};
  document.node_id = "node-2";
  corvel::ExportedClient exported;
  exported.client_info = client_info("exported", "team-a");
  // An exported client is kept among the restored clients, apart from the credentials.
  exported.api_key_hash = crypto::sha256_hex("exported-secret");
  document.clients.push_back(exported);
  // A zero sync time leaves last_server_time_ms at 0 and makes the loaded time fall back to the
  // generation time.
  document.backend_synced_at_unix_ms = 0;
  const std::string payload = encode_edge_snapshot(document);
  write_file(path_of(), envelope_bytes(payload, "hmac-sha256", seal(payload, edge_key())));
  // The fixture clock is at start_ms, so a generation time of start_ms - 5'000 reads as "5s ago".
  ASSERT_EQ(now, state::wall_time_from_unix_ms(start_ms));

  CapturedLog log;
  auto state = build({.relay = true});
  ASSERT_TRUE(restore(state));
  EXPECT_THAT(
      log.lines_starting("WARN"),
      ElementsAre("WARN quennet Local snapshot " + path_of().string() + ": skipping feature 'foreign' of another team",
                  "WARN quennet Ignoring the relay status of local snapshot " + path_of().string() +
                      ": it belongs to node 'node-2', this is node 'node-1'"));
  // One feature after skipping the foreign one. The log counts the 5 credentials in the file,
  // although only one is kept.
  EXPECT_THAT(log.lines_starting("INFO quennet Loaded"),
              ElementsAre("INFO quennet Loaded 1 feature(s) and 5 credential(s) of team 'team-a' from local snapshot " +
                          path_of().string() + ", generated 5s ago"));
  EXPECT_EQ(state->stores.feature_cache->features().entry_count(), 1u);
  auto restored = state->stores.client_cache->restored_credentials_copy();
  ASSERT_TRUE(restored.has_value());
  // The restored credentials keep the key they were made under, so later exports can tell whether
  // their digests still match.
  EXPECT_EQ(restored->key, edge_key());
  ASSERT_EQ(restored->entries.size(), 1u);
  EXPECT_EQ(restored->entries.begin()->second.client_id, "fresh");
  EXPECT_EQ(state->stores.client_cache->restored_clients_copy().entries.count("exported"), 1u);
  EXPECT_EQ(state->backend.relay->registration.borrow(), state::RelayRegistration{});
  EXPECT_EQ(state->signals.status->effective_config_source(), state::ConfigSource::bootstrap);
  EXPECT_EQ(state->signals.loaded_snapshot_generated_ms.load(), start_ms - 5'000);
  EXPECT_EQ(state->signals.last_server_time_ms.load(), 0);

  // Without a stale lifetime the credentials of the file are not taken.
  auto without = build({.relay = true, .stale_if_error_secs = 0});
  ASSERT_TRUE(restore(without));
  EXPECT_FALSE(without->stores.client_cache->restored_credentials_copy().has_value());
}

TEST_F(LocalSnapshotTest, OrphanTempFilesOfThisClientAloneAreRemoved) {
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  // Both names start with this client's temp prefix "local-edge-client.ksn.tmp.", so both are
  // removed whatever follows it.
  const std::vector<std::string> ours = {"local-edge-client.ksn.tmp.4242." + hex32, "local-edge-client.ksn.tmp.x"};
  // Kept: another client's temp file, a name with no dot after "tmp", a name with an extra leading
  // character, and an unrelated file.
  const std::vector<std::string> kept = {"local-other.ksn.tmp.4242." + hex32, "local-edge-client.ksn.tmpx",
                                         "xlocal-edge-client.ksn.tmp.1." + hex32, "unrelated"};
  for (const auto& name : ours) write_file(directory_ / name, "partial");
  for (const auto& name : kept) write_file(directory_ / name, "keep");

  auto state = build();
  CapturedLog log;
  // The cleanup runs even though there is no snapshot, and the restore still returns false.
  EXPECT_FALSE(restore(state));
  auto lines = log.lines();
  // The per-file lines come in directory order, so the first two are sorted before being compared.
  std::sort(lines.begin(), lines.begin() + 2);
  EXPECT_THAT(
      lines,
      ElementsAre("INFO quennet::snapshot_file Removed orphan snapshot temp file " + (directory_ / ours[0]).string(),
                  "INFO quennet::snapshot_file Removed orphan snapshot temp file " + (directory_ / ours[1]).string(),
                  "INFO quennet Removed 2 orphan snapshot temp file(s) in " + directory_.string(),
                  "INFO quennet No local snapshot at " + path_of().string()));
  for (const auto& name : ours) EXPECT_FALSE(fs::exists(directory_ / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(directory_ / name)) << name;
}

TEST_F(LocalSnapshotTest, GuardedWriteGoesAheadOnlyForALiveChangedState) {
  CapturedLog log;
  auto state = build();
  state->signals.store_changed.mark();
  // No stream: nothing is written, and the change stays to be written.
  EXPECT_EQ(write(state, true), SnapshotWriteOutcome::Skipped);
  // Live, but no team is bound yet.
  make_live(*state);
  EXPECT_EQ(write(state, true), SnapshotWriteOutcome::Skipped) << "no team bound";
  // The binding is made, and the stream is dropped to show that a connected stream is needed too.
  state::check_reported_team(*state->stores.team_binding, "team-a", false);
  state->signals.stream_connected = false;
  EXPECT_EQ(write(state, true), SnapshotWriteOutcome::Skipped) << "stream not connected";
  state->signals.stream_connected = true;
  // The skipped writes leave the change mark, so nothing is lost.
  EXPECT_TRUE(state->signals.store_changed.marked());
  EXPECT_FALSE(fs::exists(path_of()));

  EXPECT_EQ(write(state), SnapshotWriteOutcome::Written);
  // Without a change or a request, a second write is skipped.
  EXPECT_EQ(write(state), SnapshotWriteOutcome::Skipped) << "nothing changed since";
  fs::remove(path_of());
  // A request writes even with nothing marked, which brings back the removed file.
  EXPECT_EQ(write(state, true), SnapshotWriteOutcome::Written) << "asked for";
  EXPECT_TRUE(fs::exists(path_of()));
  // Both writes hold 0 features: the state has no flags cached.
  EXPECT_THAT(log.lines_starting("DEBUG quennet Wrote"),
              ElementsAre("DEBUG quennet Wrote local snapshot " + path_of().string() + " (0 features)",
                          "DEBUG quennet Wrote local snapshot " + path_of().string() + " (0 features)"));

  // The stream's end writes only what changed, and only while the stream's configuration is live.
  EXPECT_EQ(run(write_local_snapshot_now(state)), SnapshotWriteOutcome::Skipped);
  state->signals.store_changed.mark();
  state->signals.stream_connected = false;
  // A disconnected stream does not stop this write, as long as its configuration has not been
  // marked lost.
  EXPECT_EQ(run(write_local_snapshot_now(state)), SnapshotWriteOutcome::Written);
  state->signals.store_changed.mark();
  // Once the stream is marked lost, a marked change is no longer written.
  state->signals.status->mark_stream_lost();
  EXPECT_EQ(run(write_local_snapshot_now(state)), SnapshotWriteOutcome::Skipped);
}

TEST_F(LocalSnapshotTest, FailedWriteKeepsThePreviousFileAndIsRetried) {
  auto state = live_edge();
  ASSERT_EQ(write(state), SnapshotWriteOutcome::Written);
  const std::string previous = read_file(path_of());

  // The rename cannot replace a directory: the write fails after the temporary file was written.
  fs::rename(path_of(), directory_ / "kept");
  // A directory with content at the target path: the final rename cannot replace it.
  fs::create_directories(path_of() / "in-the-way");
  state->stores.feature_cache->cache_feature(
      std::make_shared<const corvel::FeatureFull>(feature("f9", "new", "team-a")));
  state->signals.store_changed.mark();
  CapturedLog log;
  EXPECT_EQ(write(state), SnapshotWriteOutcome::Failed);
  EXPECT_THAT(
      log.lines_starting("WARN"),
      ElementsAre(::testing::StartsWith("WARN quennet Could not write local snapshot " + path_of().string() + ": ")));
  EXPECT_TRUE(state->signals.store_changed.marked()) << "the next attempt writes again";
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory_)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("kept", "local-edge-client.ksn")) << "no temporary file is left";
  EXPECT_EQ(read_file(directory_ / "kept"), previous);

  // With the directory gone the retry succeeds, and the file now includes the new flag.
  fs::remove_all(path_of());
  EXPECT_EQ(write(state), SnapshotWriteOutcome::Written);
  EXPECT_NE(read_file(path_of()), previous);
}

TEST_F(LocalSnapshotTest, ExportsCredentialsVerifiedWithinTheStaleLifetime) {
  auto state = live_edge({.stale_if_error_secs = 100});
  auto& clients = *state->stores.client_cache;
  const state::WallTime now = time_->wall_now();
  auto remember = [&](const std::string& id, state::WallTime verified_at) {
    clients.remember_client_info(state::credential_cache_key(id, "s"), client_info(id, "team-a"), verified_at, id, "s");
  };
  // After the clock moves 2ms, this is exactly 100s old and still exported. The next one is 100s +
  // 1ms old and dropped.
  remember("at-the-limit", now - 100s + 2ms);
  remember("past-the-limit", now - 100s + 1ms);
  // "tie" is both remembered live and restored, with the same verification time. The export's
  // team-a shows that the live entry wins.
  remember("tie", now - 50s);
  state::RestoredCredentials restored;
  restored.key = edge_key();
  restored.entries[state::credential_mac(edge_key(), "tie", "s")] =
      state::RestoredCredential{"tie", client_info("tie", "restored-info"), now - 50s};
  restored.entries[state::credential_mac(edge_key(), "future", "s")] =
      state::RestoredCredential{"future", client_info("future", "team-a"), now + 2ms + 1ms};
  restored.entries[state::credential_mac(edge_key(), "restored", "s")] =
      state::RestoredCredential{"restored", client_info("restored", "team-a"), now - 60s};
  clients.replace_restored_credentials(restored);
  time_->set_wall(time_->wall_now() + 2ms);

  // With no generation time given, the document is built from the state's current contents.
  const corvel::EdgeSnapshot document = build_local_snapshot(std::nullopt, *state);
  std::map<std::string, std::string> exported;
  for (const auto& credential : document.credentials) {
    exported[credential.client_id] = credential.client_info ? credential.client_info->team_id : "";
  }
  EXPECT_EQ(exported, (std::map<std::string, std::string>{
                          {"at-the-limit", "team-a"}, {"restored", "team-a"}, {"tie", "team-a"}}));

  // Digests made under another key would never match after a restart.
  restored.key = state::derive_local_snapshot_key("edge-client", "previous-secret");
  clients.replace_restored_credentials(restored);
  EXPECT_EQ(build_local_snapshot(std::nullopt, *state).credentials.size(), 2u);

  auto without = live_edge({.stale_if_error_secs = 0});
  without->stores.client_cache->remember_client_info(state::credential_cache_key("a", "s"), client_info("a", "team-a"),
                                                     now, "a", "s");
  // With a stale lifetime of 0, no credentials are exported.
  EXPECT_THAT(build_local_snapshot(std::nullopt, *without).credentials, IsEmpty());
  // A generation time that is given is used as it is.
  EXPECT_EQ(build_local_snapshot(std::int64_t{42}, *without).generated_at_unix_ms, 42);
}

}  // namespace
}  // namespace quennet::snapshot_file
