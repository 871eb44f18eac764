/*
 * Tests for the relay's state: a registry of child connections, the broadcast of feature updates
 * to the children listening, and the builders of marker and snapshot updates. Admission goes
 * through insert_child_entry, which hands back a registration whose lifetime keeps the child's
 * entry; heartbeats and paged copies then find the entry by that registration's id. Updates go out
 * through broadcast_relay_update to receivers taken from relay.updates, and a receiver that falls
 * past the broadcast's capacity gets a lag record before the oldest update still kept.
 */
#include "state/relay_state.hpp"

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proto/codec.hpp"

namespace quennet::state {
namespace {

using namespace std::chrono_literals;
using corvel::FeatureUpdateAction;

// A child record with a fixed peer address and last-seen time, so tests compare only the texts
// they pass in.
ChildEntry child(std::string client_id, std::string node_id = "node") {
  ChildEntry entry;
  entry.client_id = std::move(client_id);
  entry.node_id = std::move(node_id);
  entry.peer_addr = "127.0.0.1:5000";
  entry.last_seen_unix_ms = 1'700'000'000'000;
  return entry;
}

// Only the capacity varies between tests; it becomes the number of slots of relay.updates, as the
// lag test checks with 8.
RelayState make_relay(std::uint64_t capacity = 8192) {
  return RelayState(capacity, relay_broadcast_byte_budget(0), "127.0.0.1:50061", 10'000, true);
}

TEST(ChildRegistryTest, AdmissionCleansTheNodeIdAndDroppingTheRegistrationRemovesTheChild) {
  auto registry = std::make_shared<ChildRegistry>();
  // A node id of a NUL, two spaces and 300 bytes is expected back as 264 bytes of 'n': the leading
  // junk removed and the rest cut short.
  auto first = insert_child_entry(registry, child("client-a", std::string("\0  ", 3) + std::string(300, 'n')), 2);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id(), 0u);
  {
    std::lock_guard lock(registry->mutex);
    EXPECT_EQ(registry->entries.at(0).node_id, std::string(264, 'n'));
    EXPECT_EQ(registry->entries.at(0).client_id, "client-a");
  }
  auto second = insert_child_entry(registry, child("client-b"), 2);
  ASSERT_TRUE(second);
  // Full: refused without using up an id.
  EXPECT_FALSE(insert_child_entry(registry, child("client-c"), 2));
  EXPECT_EQ(child_count(*registry), 2u);

  // A moved registration removes its child once, when its last holder goes.
  std::optional<ChildRegistration> moved(std::move(*first));
  // first now holds a moved-from registration, so dropping it must leave the child in place; only
  // dropping moved, the live holder, removes it.
  first.reset();
  EXPECT_EQ(child_count(*registry), 2u);
  moved.reset();
  EXPECT_EQ(child_count(*registry), 1u);

  auto third = insert_child_entry(registry, child("client-c"), 2);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->id(), 2u) << "ids are never reused, and the refusal took none";
}

TEST(ChildRegistryTest, HeartbeatsUpdateTheEntryWithCleanedTexts) {
  auto registry = std::make_shared<ChildRegistry>();
  auto registration = insert_child_entry(registry, child("client-a"), 10);
  ASSERT_TRUE(registration);

  corvel::Heartbeat heartbeat;
  heartbeat.ts_unix_ms = 5;  // not used: the relay's own clock counts
  heartbeat.config_age_ms = 1234;
  // Leading spaces are trimmed, and the later checks expect config_source cut to 32 bytes and
  // edge_version to 64.
  heartbeat.config_source = "  stream";
  heartbeat.edge_version = std::string(70, 'v');
  heartbeat.pure_relay = true;
  // The last argument is the time stored as last_seen_unix_ms, in place of the heartbeat's own
  // timestamp.
  EXPECT_TRUE(record_child_heartbeat(*registry, registration->id(), heartbeat, 1'700'000'000'999));
  {
    std::lock_guard lock(registry->mutex);
    const ChildEntry& entry = registry->entries.at(registration->id());
    EXPECT_EQ(entry.config_source, "stream");
    EXPECT_EQ(entry.edge_version, std::string(64, 'v'));
    EXPECT_EQ(entry.last_seen_unix_ms, 1'700'000'000'999);
    EXPECT_EQ(entry.config_age_ms, 1234);
    EXPECT_TRUE(entry.pure_relay);
  }
  heartbeat.config_source = std::string(40, 's');
  EXPECT_TRUE(record_child_heartbeat(*registry, registration->id(), heartbeat, 1));
  {
    std::lock_guard lock(registry->mutex);
    EXPECT_EQ(registry->entries.at(registration->id()).config_source, std::string(32, 's'));
  }
  const std::uint64_t id = registration->id();
  registration.reset();
  // Once the registration is gone its id finds no entry, so the heartbeat is refused.
  EXPECT_FALSE(record_child_heartbeat(*registry, id, heartbeat, 2));
}

// One paged walk: how many children to admit and how long their node ids are, the cursor to start
// after, both limits, and what the part must hold.
struct WalkCase {
  const char* name;
  std::size_t entries;
  std::size_t node_id_bytes;
  std::optional<std::uint64_t> cursor;
  std::uint64_t max_children;
  std::uint64_t max_bytes;
  std::size_t expected_count;
  std::optional<std::uint64_t> expected_first;
  // The part's next is the id of the last child copied when more remain past it, and nothing when
  // the walk reached the end; in the first case 10'001 children with a limit of 10'000 give ids 0
  // to 9'999 and next 9'999.
  std::optional<std::uint64_t> expected_next;
};

TEST(ChildRegistryTest, CopyEntriesAfterKeyWalksInIdOrderWithinBothLimits) {
  const WalkCase cases[] = {
      {"one more than a part", 10'001, 4, std::nullopt, 10'000, 2'097'152, 10'000, 0, 9'999},
      {"exactly a part reaches the end", 10'000, 4, std::nullopt, 10'000, 2'097'152, 10'000, 0, std::nullopt},
      {"the rest after a cursor", 10'001, 4, 9'999, 10'000, 2'097'152, 1, 10'000, std::nullopt},
      {"cursor at the largest id", 5, 4, 4, 10'000, 2'097'152, 0, std::nullopt, std::nullopt},
      {"empty registry", 0, 4, std::nullopt, 10'000, 2'097'152, 0, std::nullopt, std::nullopt},
      // Each record is 200 bytes of node id plus a few: two fit in 500 bytes, a third does not.
      {"byte limit", 5, 200, std::nullopt, 10'000, 500, 2, 0, 1},
      {"a first entry over the byte limit is still copied", 3, 200, 0, 10'000, 10, 1, 1, 1},
  };
  for (const WalkCase& test : cases) {
    SCOPED_TRACE(test.name);
    auto registry = std::make_shared<ChildRegistry>();
    std::vector<ChildRegistration> registrations;
    for (std::size_t i = 0; i < test.entries; ++i) {
      registrations.push_back(*insert_child_entry(
          registry, child(std::string("c").append(std::to_string(i)), std::string(test.node_id_bytes, 'n')), 20'000));
    }
    RegistryPart part = copy_entries_after_key(*registry, test.cursor, test.max_children, test.max_bytes);
    EXPECT_EQ(part.children.size(), test.expected_count);
    // The first client id is checked only when something was copied, since an empty part has no
    // front.
    if (test.expected_first && !part.children.empty()) {
      EXPECT_EQ(part.children.front().client_id, "c" + std::to_string(*test.expected_first));
    }
    EXPECT_EQ(part.next, test.expected_next);
  }
}

TEST(ChildRegistryTest, ReportedRecordsCarryTheEightFieldsAndTheirSizeCountsPrefixAndTag) {
  auto registry = std::make_shared<ChildRegistry>();
  ChildEntry entry = child("client-a", "node-a");
  entry.edge_version = "2.0.1";
  entry.config_source = "local";
  entry.config_age_ms = -1;
  entry.pure_relay = true;
  auto first = insert_child_entry(registry, entry, 10);
  auto second = insert_child_entry(registry, entry, 10);
  RegistryPart all = copy_entries_after_key(*registry, std::nullopt, 10, 1 << 20);
  ASSERT_EQ(all.children.size(), 2u);
  const corvel::ChildNode& node = all.children.front();
  EXPECT_EQ(node.client_id, "client-a");
  EXPECT_EQ(node.node_id, "node-a");
  EXPECT_EQ(node.peer_addr, "127.0.0.1:5000");
  EXPECT_EQ(node.last_seen_unix_ms, 1'700'000'000'000);
  EXPECT_EQ(node.config_age_ms, -1);
  EXPECT_TRUE(node.pure_relay);
  EXPECT_EQ(node.edge_version, "2.0.1");
  EXPECT_EQ(node.config_source, "local");

  // A limit of exactly two records (length, one byte of length prefix, one of tag) takes both;
  // one byte less takes one.
  const std::uint64_t record = corvel::encoded_len(node) + 2;
  EXPECT_EQ(copy_entries_after_key(*registry, std::nullopt, 10, 2 * record).children.size(), 2u);
  EXPECT_EQ(copy_entries_after_key(*registry, std::nullopt, 10, 2 * record - 1).children.size(), 1u);
}

TEST(RelayBroadcastTest, PublishesOnlyToListeningChildrenWithAFreshIdPerUpdate) {
  corvel::FeatureUpdate update;
  update.action = static_cast<std::int32_t>(FeatureUpdateAction::DELETE);
  update.feature_key = "flag-a";
  // Without a relay state nothing is sent.
  EXPECT_FALSE(broadcast_relay_update(nullptr, update));

  RelayState relay = make_relay();
  // With no receiver subscribed the update has nowhere to go and the call reports false.
  EXPECT_FALSE(broadcast_relay_update(&relay, update)) << "nobody listens";

  auto receiver = relay.updates.subscribe();
  EXPECT_TRUE(broadcast_relay_update(&relay, update));
  EXPECT_TRUE(broadcast_relay_update(&relay, update));
  update.message_id = "given";
  EXPECT_TRUE(broadcast_relay_update(&relay, update));

  // An update sent with an empty message id gets a new random UUID of version 4, which is why the
  // first two differ although they are the same update.
  const auto uuid_v4 = ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  auto first = receiver.try_receive();
  auto second = receiver.try_receive();
  auto third = receiver.try_receive();
  ASSERT_TRUE(first && second && third);
  EXPECT_THAT(first->update->message_id, uuid_v4);
  EXPECT_THAT(second->update->message_id, uuid_v4);
  EXPECT_NE(first->update->message_id, second->update->message_id);
  EXPECT_EQ(first->update->feature_key, "flag-a");
  // A message id already set is sent as it is.
  EXPECT_EQ(third->update->message_id, "given");
  EXPECT_FALSE(receiver.try_receive());
}

TEST(RelayBroadcastTest, AChildFallingBehindLearnsHowManyUpdatesItLost) {
  RelayState relay = make_relay(8);
  ASSERT_EQ(relay.updates.capacity(), 8u);
  auto slow = relay.updates.subscribe();
  auto fast = relay.updates.subscribe();
  // Eleven updates into eight slots: the fast receiver takes each at once, while the slow one
  // takes nothing until the end.
  for (int i = 0; i < 11; ++i) {
    corvel::FeatureUpdate update;
    update.feature_key = "k" + std::to_string(i);
    ASSERT_TRUE(broadcast_relay_update(&relay, update));
    // One receiver keeps up.
    auto taken = fast.try_receive();
    ASSERT_TRUE(taken && taken->update);
    EXPECT_EQ(taken->missed, 0u);
  }
  auto lag = slow.try_receive();
  ASSERT_TRUE(lag);
  EXPECT_EQ(lag->update, nullptr);
  // The lag record carries no update, only the count lost: 11 published less the 8 kept is 3, so
  // k0 to k2 are gone.
  EXPECT_EQ(lag->missed, 3u);
  // It goes on with the oldest update kept.
  auto next = slow.try_receive();
  ASSERT_TRUE(next && next->update);
  EXPECT_EQ(next->update->feature_key, "k3");
}

TEST(RelayUpdatesTest, MarkersCarryTheServedConfiguration) {
  auto clock = std::make_shared<runtime::ManualTimeSource>(runtime::SteadyTime(1h), WallTime(1'700'000'000s));
  StatusRecord status(clock);
  // Nothing loaded yet: a negative server time is sent as 0, the age as -1 and the source as none.
  corvel::FeatureUpdate unknown = marker_update(status, -5, FeatureUpdateAction::SYNC_MARKER);
  EXPECT_EQ(unknown.action, static_cast<std::int32_t>(FeatureUpdateAction::SYNC_MARKER));
  EXPECT_EQ(unknown.server_time_unix_ms, 0);
  EXPECT_EQ(unknown.config_age_ms, -1);
  EXPECT_EQ(unknown.config_source, "none");
  EXPECT_FALSE(unknown.message_id.empty());
  EXPECT_FALSE(unknown.feature);
  EXPECT_TRUE(unknown.feature_key.empty());

  // The snapshot is dated 2500 ms before the manual clock's wall time, and the marker's config age
  // is that gap.
  status.set_snapshot_loaded(ConfigSource::local, clock->wall_now() - 2500ms);
  corvel::FeatureUpdate loaded = marker_update(status, 1'700'000'000'123, FeatureUpdateAction::SNAPSHOT_COMPLETE);
  EXPECT_EQ(loaded.action, static_cast<std::int32_t>(FeatureUpdateAction::SNAPSHOT_COMPLETE));
  EXPECT_EQ(loaded.server_time_unix_ms, 1'700'000'000'123);
  EXPECT_EQ(loaded.config_age_ms, 2500);
  EXPECT_EQ(loaded.config_source, "local");
  EXPECT_NE(loaded.message_id, unknown.message_id);

  // The lag marker carries no server time, only the error text.
  corvel::FeatureUpdate lagged = lag_marker_update();
  EXPECT_EQ(lagged.action, static_cast<std::int32_t>(FeatureUpdateAction::ERROR_MARKER));
  EXPECT_EQ(lagged.error, "lagged");
  EXPECT_EQ(lagged.server_time_unix_ms, 0);

  corvel::FeatureFull feature;
  feature.key = "flag-a";
  feature.id = "id-a";
  // A snapshot item carries the whole feature along with its key; a deletion carries only the key.
  corvel::FeatureUpdate item = snapshot_item_update(feature);
  EXPECT_EQ(item.action, static_cast<std::int32_t>(FeatureUpdateAction::SNAPSHOT_ITEM));
  EXPECT_EQ(item.feature_key, "flag-a");
  EXPECT_EQ(item.feature, feature);
  corvel::FeatureUpdate removal = snapshot_delete_update("flag-b");
  EXPECT_EQ(removal.action, static_cast<std::int32_t>(FeatureUpdateAction::DELETE));
  EXPECT_EQ(removal.feature_key, "flag-b");
  EXPECT_FALSE(removal.feature);

  EXPECT_EQ(unix_now_ms(WallTime(1'700'000'000'123ms)), 1'700'000'000'123);
  // A wall time before the epoch is given as 0 ms.
  EXPECT_EQ(unix_now_ms(WallTime(-5ms)), 0);
}

}  // namespace
}  // namespace quennet::state
