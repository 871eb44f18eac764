/*
 * Exercises the flag store and its negative cache through their public calls only. Flags are
 * stored and served by key only to their owning team, indexed by id together with their dependency
 * lists, and scanned per team. Every change moves a version, emptying also moves a separate epoch,
 * and reads move neither. Negative entries follow the test clock and belong to one team. A fetched
 * answer lands only if its key ticket is still current, and each index stays within the store's
 * capacity.
 */
#include "state/feature_store.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "state_test_support.hpp"

namespace quennet::state {

// Removes one entry from the id index directly, as an eviction of that index alone would, so a
// test can see how removal behaves when only the key and dependency entries remain.
struct FeatureStoreTestAccess {
  static void evict_id_index(MappedFeatureCache& store, std::string_view id) { store.feature_keys_by_id_.remove(id); }
};

namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;
using testing::make_feature;

// The store and the standalone negative cache take the same test clock, so clocks.advance() ages
// both; the store has room for 100 entries.
class FeatureStoreTest : public ::testing::Test {
 protected:
  testing::Clocks clocks;
  MappedFeatureCache store{100, nullptr, clocks.time};
  NegativeFeatureCache negative{clocks.time};

  // As a fetch that the backend answered "unknown" records it.
  void remember_missing(std::string_view key, std::string team) {
    // The ticket is taken immediately before the record, so nothing can change the key in between
    // and the record must be applied; a refusal here fails the test at once.
    ASSERT_TRUE(store.remember_fetched_missing(store.key_ticket(key), std::string(key), std::move(team)));
  }
};

// Team matching is exact: case differs for "A", a trailing space differs for "a ", and a flag
// stored with an empty team is served only to an empty team.
TEST_F(FeatureStoreTest, ServesAFlagOnlyToItsOwnerTeam) {
  auto model = store.cache_feature(make_feature("id-1", "flag", "a"));
  ASSERT_TRUE(model);
  EXPECT_EQ(model->id, "id-1");
  EXPECT_EQ(model->key, "flag");
  EXPECT_EQ(store.get_cached_feature("flag", "b"), nullptr);
  EXPECT_EQ(store.get_cached_feature("flag", "a"), model);  // a mismatch left the entry in place
  EXPECT_EQ(store.get_cached_feature("flag", "A"), nullptr);
  EXPECT_EQ(store.get_cached_feature("flag", "a "), nullptr);

  store.cache_feature(make_feature("id-2", "teamless", ""));
  EXPECT_NE(store.get_cached_feature("teamless", ""), nullptr);
  EXPECT_EQ(store.get_cached_feature("teamless", "a"), nullptr);
}

// A second store of id-1 replaces the dependency list as a whole: {"dep-1", "", "dep-1"} is gone
// and only "dep-2" remains, with nothing merged or deduplicated.
TEST_F(FeatureStoreTest, StoringReplacesAndIndexesById) {
  store.cache_feature(make_feature("id-1", "flag", "a", {"dep-1", "", "dep-1"}));
  auto second = make_feature("id-1", "flag", "a", {"dep-2"}, false);
  auto model = store.cache_feature(second);
  EXPECT_FALSE(model->enabled);
  EXPECT_EQ(store.get_entry("flag")->feature, second);
  EXPECT_EQ(store.get_model_by_id("id-1"), model);
  EXPECT_THAT(*store.get_dependency_ids("id-1"), ElementsAre("dep-2"));

  store.cache_feature(make_feature("id-3", "with-repeats", "a", {"dep-1", "", "dep-1"}));
  // A stored list is kept exactly as given, so the empty id and the repeated "dep-1" both survive.
  EXPECT_THAT(*store.get_dependency_ids("id-3"), ElementsAre("dep-1", "", "dep-1"));
  // No dependencies: an empty list, not nothing.
  store.cache_feature(make_feature("id-4", "plain", "b"));
  // A stored flag always has a list, possibly empty; only an unknown id gives no list at all.
  ASSERT_TRUE(store.get_dependency_ids("id-4"));
  EXPECT_TRUE(store.get_dependency_ids("id-4")->empty());
  EXPECT_FALSE(store.get_dependency_ids("unknown"));
  // The model by id is served whatever its team.
  EXPECT_NE(store.get_model_by_id("id-4"), nullptr);
  EXPECT_EQ(store.get_model_by_id("unknown"), nullptr);
}

TEST_F(FeatureStoreTest, EveryChangeMovesTheVersionAndReadsLeaveIt) {
  store.cache_feature(make_feature("id-1", "flag", "a", {"dep-1"}));
  // Each expect_moved call compares against the previous snapshot and then replaces it, so every
  // step is judged on its own.
  MappedFeatureCache::Version last = store.version();
  auto expect_moved = [&](bool moved, std::string_view what) {
    const MappedFeatureCache::Version now = store.version();
    EXPECT_EQ(now != last, moved) << what;
    last = now;
  };
  (void)store.get_cached_feature("flag", "a");
  (void)store.get_entry("flag");
  (void)store.get_model_by_id("id-1");
  (void)store.get_dependency_ids("id-1");
  (void)store.team_models("a");
  // Recording a key as missing and reserving room are not changes to stored flags, so the version
  // stays put.
  remember_missing("unknown", "a");
  store.reserve(50);
  expect_moved(false, "reads, the negative cache and a reservation");
  store.cache_feature(make_feature("id-2", "other", "b"));
  expect_moved(true, "a flag stored");
  store.cache_feature(make_feature("id-1", "flag", "a", {"dep-2"}));
  expect_moved(true, "a flag's dependencies replaced");
  auto applied = make_feature("id-3", "applied", "a");
  store.cache_built_feature(applied, store.build_model(*applied));
  expect_moved(true, "a built flag stored");
  // Removing a key that was never stored changes nothing, and so it does not count as a change.
  EXPECT_FALSE(store.remove_cached_feature("never-stored"));
  expect_moved(false, "a removal of nothing");
  EXPECT_TRUE(store.remove_cached_feature("other"));
  expect_moved(true, "a flag removed");
  store.invalidate_all();
  expect_moved(true, "everything dropped");

  // Two stores never share a version, whatever their changes.
  MappedFeatureCache another{100, nullptr, clocks.time};
  // Both fresh stores report the same change count yet unequal versions, so a version also tells
  // one store from another.
  MappedFeatureCache third{100, nullptr, clocks.time};
  EXPECT_NE(another.version(), third.version());
  EXPECT_EQ(another.version().changes, third.version().changes);
}

// "four" belongs to team "ab", which is not team "a": team scans match the whole team name, not a
// prefix.
TEST_F(FeatureStoreTest, TeamScansYieldOnlyTheTeamsEntries) {
  auto one = make_feature("1", "one", "a");
  auto two = make_feature("2", "two", "a");
  store.cache_feature(one);
  store.cache_feature(two);
  store.cache_feature(make_feature("3", "three", "b"));
  store.cache_feature(make_feature("4", "four", "ab"));
  EXPECT_THAT(store.team_feature_keys("a"), UnorderedElementsAre("one", "two"));
  EXPECT_THAT(store.team_features("a"), UnorderedElementsAre(one, two));
  EXPECT_EQ(store.team_models("a").size(), 2u);
  EXPECT_EQ(store.count_team("a"), 2u);
  EXPECT_EQ(store.count_team("b"), 1u);
  EXPECT_TRUE(store.team_feature_keys("c").empty());
}

TEST_F(FeatureStoreTest, RemovalReturnsTheIdOnlyWhenTheIndexesBelongToTheKey) {
  EXPECT_EQ(store.remove_cached_feature("absent"), std::nullopt);

  // Re-keyed flag: id I under K1, then under K2.
  store.cache_feature(make_feature("I", "K1", "a", {"d"}));
  store.cache_feature(make_feature("I", "K2", "a", {"d"}));
  // Removing the stale key drops its entry but returns no id, because the id index points at "K2";
  // I's dependencies are also kept for "K2".
  EXPECT_EQ(store.remove_cached_feature("K1"), std::nullopt);
  EXPECT_FALSE(store.get_entry("K1"));
  EXPECT_EQ(store.feature_keys_by_id().get(std::string_view("I")), "K2");
  EXPECT_TRUE(store.get_dependency_ids("I"));
  // Only the key the id index names returns the id, and that removal also clears I's id index
  // entry and dependency list.
  EXPECT_EQ(store.remove_cached_feature("K2"), "I");
  EXPECT_FALSE(store.feature_keys_by_id().get(std::string_view("I")));
  EXPECT_FALSE(store.get_dependency_ids("I"));

  // An evicted (here: removed) id entry does not keep the removal from returning the id.
  store.cache_feature(make_feature("J", "L", "a", {"d"}));
  FeatureStoreTestAccess::evict_id_index(store, "J");
  // Even with the id index entry gone, removing "L" still returns "J" and still clears J's
  // dependency list.
  EXPECT_EQ(store.remove_cached_feature("L"), "J");
  EXPECT_FALSE(store.get_dependency_ids("J"));
}

// A key known only as missing has no stored entry, so removing it returns nothing and leaves its
// negative record in place.
TEST_F(FeatureStoreTest, RemovalNeverTouchesTheNegativeCache) {
  remember_missing("ghost", "a");
  EXPECT_EQ(store.remove_cached_feature("ghost"), std::nullopt);
  EXPECT_TRUE(store.negative().contains("ghost", "a"));
}

// Traced on the clock: the key is inserted at 0s and re-inserted at 59s. It is still present at
// 118s, 59s after the re-insert, and gone at 119s, exactly 60s after it. Each insert restarts the
// 60s lifetime, and the boundary itself already counts as expired.
TEST_F(FeatureStoreTest, NegativeKeysLastSixtySecondsFromTheirLatestInsertion) {
  negative.insert("missing", "a");
  clocks.advance(59s);
  EXPECT_TRUE(negative.contains("missing", "a"));
  negative.insert("missing", "a");
  clocks.advance(59s);
  EXPECT_TRUE(negative.contains("missing", "a"));
  clocks.advance(1s);
  EXPECT_FALSE(negative.contains("missing", "a"));

  // A store of the key takes it out of the negative cache.
  remember_missing("late", "a");
  EXPECT_TRUE(store.negative().contains("late", "a"));
  // Storing the flag erases its key's negative record, so a later lookup cannot be told "unknown"
  // for a flag that now exists.
  store.cache_feature(make_feature("x", "late", "a"));
  EXPECT_FALSE(store.negative().contains("late", "a"));
}

// The team must match exactly, as for stored flags; an empty team and "a " both miss.
TEST_F(FeatureStoreTest, NegativeKeysAnswerOnlyForTheTeamTheyWereRecordedFor) {
  negative.insert("missing", "a");
  EXPECT_TRUE(negative.contains("missing", "a"));
  EXPECT_FALSE(negative.contains("missing", "b"));
  EXPECT_FALSE(negative.contains("missing", ""));
  EXPECT_FALSE(negative.contains("missing", "a "));
  // A later record of the key for another team replaces the first.
  negative.insert("missing", "b");
  EXPECT_TRUE(negative.contains("missing", "b"));
  EXPECT_FALSE(negative.contains("missing", "a"));
  // One entry per key: the record for team "b" overwrote the one for team "a" instead of sitting
  // beside it.
  EXPECT_EQ(negative.entry_count(), 1u);
  negative.remove("missing");
  EXPECT_FALSE(negative.contains("missing", "b"));
}

TEST_F(FeatureStoreTest, NegativeCacheHoldsTenThousandKeys) {
  // The loop makes 10,001 inserts but only 10,000 remain, and the newest key is among them.
  for (int i = 0; i <= 10'000; ++i) negative.insert("key-" + std::to_string(i), "a");
  EXPECT_EQ(negative.entry_count(), 10'000u);
  EXPECT_TRUE(negative.contains("key-10000", "a"));
}

// Four caches are counted: features, the id index, the dependency lists and the negative cache;
// invalidate_all leaves each of them at zero.
TEST_F(FeatureStoreTest, InvalidateAllEmptiesEveryCache) {
  store.cache_feature(make_feature("1", "one", "a", {"d"}));
  remember_missing("gone", "a");
  const std::uint64_t epoch = store.emptied_epoch();
  store.invalidate_all();
  EXPECT_EQ(store.features().entry_count() + store.feature_keys_by_id().entry_count() +
                store.dependency_ids_by_id().entry_count() + store.negative().entry_count(),
            0u);
  // Only an emptying moves the epoch that per-thread memories follow.
  EXPECT_EQ(store.emptied_epoch(), epoch + 1);
  // An ordinary store or removal leaves the epoch at epoch + 1.
  store.cache_feature(make_feature("1", "one", "a"));
  EXPECT_TRUE(store.remove_cached_feature("one"));
  EXPECT_EQ(store.emptied_epoch(), epoch + 1);
}

// A thread's handles of stored models are let go of at its next read once the store was emptied.
TEST_F(FeatureStoreTest, AReadAfterAnEmptyingLetsGoOfTheThreadsHandlesOfTheOldModels) {
  // The weak pointer watches the stored model without keeping it alive, so its expiry shows when
  // the last strong handle goes.
  std::weak_ptr<const evaluator::FlagDefinition> watch;
  {
    store.cache_feature(make_feature("1", "one", "a"));
    auto model = store.get_cached_feature("one", "a");
    ASSERT_TRUE(model);
    watch = store.features().get(std::string_view("one"))->model;
  }
  store.invalidate_all();
  EXPECT_FALSE(watch.expired());  // this thread's kept handle holds it until the thread reads again
  // The read is of an unrelated key and team and returns nothing, yet it is still the read that
  // drops the thread's old handles.
  EXPECT_FALSE(store.get_cached_feature("two", "b"));
  EXPECT_TRUE(watch.expired());
}

// A key that a fixed table of 1,024 change counters, chosen by the key's standard hash, would give
// the same counter as `key`: a change of one must not pass for a change of the other.
std::string key_sharing_a_counter_with(std::string_view key) {
  // The counter is the standard hash modulo 1024. The loop tries "other-0", "other-1", and so on
  // until one of them lands on the same counter; it ends only on such a match.
  const std::size_t counter = std::hash<std::string_view>{}(key) % 1024;
  for (int index = 0;; ++index) {
    std::string other = "other-" + std::to_string(index);
    if (std::hash<std::string_view>{}(other) % 1024 == counter) return other;
  }
}

// A fetch takes its ticket before it asks the backend; the answer may come back after the update
// stream changed the key. The answer (a flag, or "unknown") is applied only when nothing changed the
// key, emptied the store or began replacing its contents since: else the store's state stands.
TEST_F(FeatureStoreTest, AFetchedAnswerIsAppliedOnlyWhenItsKeyDidNotChangeSinceTheTicket) {
  // meanwhile runs between taking the ticket and applying the answer. applied is the expected
  // outcome for both kinds of answer: a fetched flag and a fetched "unknown".
  struct Case {
    std::string name;
    std::function<void(MappedFeatureCache&)> meanwhile;
    bool applied;
  };
  const std::vector<Case> cases{
      {"nothing", [](MappedFeatureCache&) {}, true},
      {"reads, another key stored, removed or unknown",
       [](MappedFeatureCache& store) {
         store.cache_feature(make_feature("id-o", "other", "a"));
         (void)store.get_cached_feature("other", "a");
         (void)store.get_cached_feature("flag", "a");
         EXPECT_TRUE(store.remove_cached_feature("other"));
         EXPECT_TRUE(store.remember_fetched_missing(store.key_ticket("unknown"), "unknown", "a"));
         // Changes to other keys, reads of this key and reservations must not make the ticket
         // stale.
         store.reserve(50);
       },
       true},
      {"a key of the same counter stored and removed, or removed though never stored",
       [](MappedFeatureCache& store) {
         // Sharing a change counter with "flag" must not count as a change to "flag", so staleness
         // is judged per key.
         const std::string neighbour = key_sharing_a_counter_with("flag");
         EXPECT_FALSE(store.remove_cached_feature(neighbour));
         store.cache_feature(make_feature("id-n", neighbour, "a"));
         EXPECT_TRUE(store.remove_cached_feature(neighbour));
       },
       true},
      {"another fetch storing its flag, of the same counter",
       [](MappedFeatureCache& store) {
         const std::string neighbour = key_sharing_a_counter_with("flag");
         const MappedFeatureCache::KeyTicket other = store.key_ticket(neighbour);
         EXPECT_TRUE(store.cache_fetched_feature(other, make_feature("id-n", neighbour, "a")));
       },
       true},
      {"another fetch of the key began and ended, then the key removed",
       [](MappedFeatureCache& store) {
         { const MappedFeatureCache::KeyTicket other = store.key_ticket("flag"); }
         EXPECT_FALSE(store.remove_cached_feature("flag"));
       },
       false},
      {"another fetch of the key storing it",
       [](MappedFeatureCache& store) {
         // A newer ticket for the same key is applied first, so the older answer loses and the
         // newer flag, with enabled false, stays.
         const MappedFeatureCache::KeyTicket other = store.key_ticket("flag");
         EXPECT_TRUE(store.cache_fetched_feature(other, make_feature("id-1", "flag", "a", {}, false)));
       },
       false},
      {"the key stored",
       [](MappedFeatureCache& store) { store.cache_feature(make_feature("id-1", "flag", "a", {}, false)); }, false},
      {"the key stored from a built model",
       [](MappedFeatureCache& store) {
         auto feature = make_feature("id-1", "flag", "a", {}, false);
         store.cache_built_feature(feature, store.build_model(*feature));
       },
       false},
      {"the key removed, though never stored",
       [](MappedFeatureCache& store) { EXPECT_FALSE(store.remove_cached_feature("flag")); }, false},
      {"the key stored and removed",
       [](MappedFeatureCache& store) {
         store.cache_feature(make_feature("id-1", "flag", "a", {}, false));
         EXPECT_TRUE(store.remove_cached_feature("flag"));
       },
       false},
      {"the store emptied", [](MappedFeatureCache& store) { store.invalidate_all(); }, false},
      {"the contents being replaced", [](MappedFeatureCache& store) { store.begin_contents_replacement(); }, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    {
      // Each case builds its own store, once for a fetched flag and again for a fetched "unknown",
      // so no case sees another's changes.
      MappedFeatureCache fetching{100, nullptr, clocks.time};
      const MappedFeatureCache::KeyTicket ticket = fetching.key_ticket("flag");
      test.meanwhile(fetching);
      // The snapshot is taken before the fetched answer, so a refused answer can be checked to
      // leave the entry exactly as meanwhile left it.
      const std::optional<CachedFeature> before = fetching.get_entry("flag");
      auto fetched = make_feature("id-1", "flag", "a");
      const evaluator::FlagDefinitionHandle stored = fetching.cache_fetched_feature(ticket, fetched);
      EXPECT_EQ(stored != nullptr, test.applied);
      const std::optional<CachedFeature> after = fetching.get_entry("flag");
      if (test.applied) {
        ASSERT_TRUE(after);
        EXPECT_EQ(after->feature, fetched);
        EXPECT_EQ(after->model, stored);
        EXPECT_EQ(fetching.get_model_by_id("id-1"), stored);
      } else {
        // What the change left, and nothing of the fetched flag.
        EXPECT_EQ(after.has_value(), before.has_value());
        if (after) {
          EXPECT_EQ(after->feature, before->feature);
        }
      }
    }
    {
      // Same case, answered "unknown": the negative record appears exactly when a fetched flag
      // would have been applied.
      MappedFeatureCache fetching{100, nullptr, clocks.time};
      const MappedFeatureCache::KeyTicket ticket = fetching.key_ticket("flag");
      test.meanwhile(fetching);
      EXPECT_EQ(fetching.remember_fetched_missing(ticket, "flag", "a"), test.applied);
      EXPECT_EQ(fetching.negative().contains("flag", "a"), test.applied);
    }
  }
}

// Cold fetches of many keys at once, while the update stream changes other keys: every answer is
// applied, whichever counters a fixed table would have given the keys.
TEST_F(FeatureStoreTest, ManyFetchesInFlightAllApplyWhileOtherKeysChange) {
  // Each Fetch takes its ticket as it is built, so all 200 tickets are outstanding before any
  // stream change happens.
  struct Fetch {
    Fetch(MappedFeatureCache& store, std::string name) : key(std::move(name)), ticket(store.key_ticket(key)) {}
    std::string key;
    MappedFeatureCache::KeyTicket ticket;
  };
  MappedFeatureCache fetching{1000, nullptr, clocks.time};
  std::deque<Fetch> fetches;
  for (int index = 0; index < 200; ++index) fetches.emplace_back(fetching, "coll-" + std::to_string(index));
  // 30 stream keys are stored and the even ones removed, giving 15 removals. None of them is a
  // "coll-" key, so every one of the 200 answers must still land.
  for (int index = 0; index < 30; ++index) {
    const std::string other = "stream-" + std::to_string(index);
    fetching.cache_feature(make_feature("id-" + other, other, "a"));
    if (index % 2 == 0) {
      EXPECT_TRUE(fetching.remove_cached_feature(other));
    }
  }
  std::size_t applied = 0;
  for (const Fetch& fetch : fetches) {
    if (fetching.cache_fetched_feature(fetch.ticket, make_feature("id-" + fetch.key, fetch.key, "a"))) ++applied;
  }
  EXPECT_EQ(applied, fetches.size());
}

// With capacity 300 and 1,000 distinct flags, the features, id index and dependency lists each
// hold exactly 300 entries. No clock is passed here.
TEST(FeatureStoreBound, EachCacheKeepsItsCapacity) {
  MappedFeatureCache store(300, nullptr);
  for (int i = 0; i < 1000; ++i) {
    store.cache_feature(make_feature("id-" + std::to_string(i), "key-" + std::to_string(i), "a"));
  }
  EXPECT_EQ(store.features().entry_count(), 300u);
  EXPECT_EQ(store.feature_keys_by_id().entry_count(), 300u);
  EXPECT_EQ(store.dependency_ids_by_id().entry_count(), 300u);
}

}  // namespace
}  // namespace quennet::state
