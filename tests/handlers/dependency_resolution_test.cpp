// Evaluating through the dependency flags attached from the feature store, and what the threads and
// workers remember of the attached trees.

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "evaluation_test_support.hpp"
#include "evaluator/json_writer.hpp"
#include "handlers/detail/evaluation.hpp"
#include "handlers/detail/ofrep.hpp"
#include "handlers/flag_conversion.hpp"
#include "state/app_state.hpp"
#include "state/flag_dependencies.hpp"

namespace quennet::handlers {
namespace {

using evaluator::FlagDefinitionHandle;

// Tests that flags stored in the feature cache are evaluated through their attached dependency
// trees, and that the per-thread memory of resolved trees and the per-worker TeamDigestCache both
// follow every change of the store. Flags are stored through EvaluationTestState and their
// dependencies attached with load_flag_with_dependencies. Answers are written by
// write_recorded_evaluation and parsed back into OfrepSuccess. The StoreChange table drives the
// memory tests: each case builds a fresh state with store_dependant, resolves or serves once,
// applies one change, and compares the result with what a fresh resolution of the same store
// gives. While the store is unchanged, two calls of with_dependencies are expected to return the
// very same handle.
FlagDefinitionHandle with_dependencies(testing::EvaluationTestState& edge, FlagDefinitionHandle stored) {
  return state::load_flag_with_dependencies(*edge.state->stores.feature_cache, std::move(stored));
}

// An OFREP answer as the endpoints write it, read back.
struct OfrepSuccess {
  boost::json::value value;
  // Stays UNKNOWN when the written reason names none of the four reasons that record_evaluation
  // maps back.
  evaluator::EvaluationReason reason = evaluator::EvaluationReason::UNKNOWN;
  // Left empty when the written answer has no variant member; the same holds for metadata.
  std::optional<std::string> variant;
  std::optional<boost::json::object> metadata;
};

// Writes the answer into a string, parses it and picks out its members. at() throws when value or
// reason is absent, so every answer given to it must carry both.
OfrepSuccess record_evaluation(std::string_view flag_key, std::string_view environment_id,
                               std::string_view targeting_key, const boost::json::object& attributes,
                               state::AppState& state, const evaluator::FlagDefinition& definition,
                               EvaluationOrigin origin) {
  std::string written;
  write_recorded_evaluation(written, flag_key, environment_id, targeting_key, attributes, state, definition, origin);
  const boost::json::object answer = boost::json::parse(written).as_object();
  OfrepSuccess success;
  success.value = answer.at("value");
  const std::string_view reason = answer.at("reason").as_string();
  // Only these four names are mapped back to a reason. Any other name leaves the UNKNOWN default,
  // which then fails the tests' reason checks.
  for (auto candidate : {evaluator::EvaluationReason::STATIC, evaluator::EvaluationReason::TARGETING_MATCH,
                         evaluator::EvaluationReason::SPLIT, evaluator::EvaluationReason::DISABLED}) {
    if (evaluator::evaluation_reason_name(candidate) == reason) success.reason = candidate;
  }
  if (auto found = answer.find("variant"); found != answer.end()) {
    success.variant = std::string(found->value().as_string());
  }
  if (auto found = answer.find("metadata"); found != answer.end()) success.metadata = found->value().as_object();
  return success;
}

// Each test gets a fresh EvaluationTestState, so flags stored by one test never reach another.
class DependencyResolution : public ::testing::Test {
 protected:
  // Stores a team-a flag with the given id and the key "key-" plus that id. It returns the model
  // the cache holds for the id, without its dependencies attached.
  FlagDefinitionHandle store(std::string id, std::vector<std::string> dependencies = {}) {
    // Dependencies pass when they evaluate to true.
    auto feature = testing::make_flag(id, "key-" + id, "team-a", "true");
    // Each dependency entry pairs the owning flag's id with the id it depends on, e.g. {"a",
    // "ghost"}.
    for (auto& dependency : dependencies) feature.dependencies.push_back({id, std::move(dependency)});
    edge.store(feature);
    return edge.state->stores.feature_cache->get_model_by_id(id);
  }
  // Resolves the tree afresh on every call, then evaluates under env-1 with targeting key "user"
  // and no attributes.
  OfrepSuccess evaluate(const FlagDefinitionHandle& stored) {
    auto definition = with_dependencies(edge, stored);
    boost::json::object attributes;
    return record_evaluation(definition->key, "env-1", "user", attributes, *edge.state, *definition,
                             EvaluationOrigin::single);
  }
  static std::string metadata_text(const OfrepSuccess& success) {
    return success.metadata ? evaluator::to_json_text(boost::json::value(*success.metadata)) : "<none>";
  }

  testing::EvaluationTestState edge;
};

// ghost is never stored, so it stands as a placeholder whose key equals its id and whose reason is
// STATIC. The dependant is turned off with DEPENDENCY_DISABLED.
TEST_F(DependencyResolution, AMissingDependencyIsReportedDisabled) {
  auto stored = store("a", {"ghost"});
  OfrepSuccess answer = evaluate(stored);
  EXPECT_EQ(answer.value, false);
  EXPECT_EQ(answer.reason, evaluator::EvaluationReason::DISABLED);
  const std::string metadata = metadata_text(answer);
  EXPECT_NE(metadata.find(R"("code":"DEPENDENCY_DISABLED")"), std::string::npos) << metadata;
  EXPECT_NE(metadata.find(R"("dependencyId":"ghost")"), std::string::npos) << metadata;
  EXPECT_NE(metadata.find(R"("dependencyKey":"ghost")"), std::string::npos) << metadata;
  EXPECT_NE(metadata.find(R"("dependencyReason":"STATIC")"), std::string::npos) << metadata;
}

// a and b depend on each other. Evaluating from either root must end in DEPENDENCY_CHAIN_BLOCKED,
// naming the other flag, rather than loop.
TEST_F(DependencyResolution, ACycleIsReportedByTheEngine) {
  auto a = store("a", {"b"});
  auto b = store("b", {"a"});
  for (const auto& [root, other] : {std::pair{a, std::string("b")}, std::pair{b, std::string("a")}}) {
    OfrepSuccess answer = evaluate(root);
    EXPECT_EQ(answer.reason, evaluator::EvaluationReason::DISABLED);
    const std::string metadata = metadata_text(answer);
    EXPECT_NE(metadata.find(R"("code":"DEPENDENCY_CHAIN_BLOCKED")"), std::string::npos) << metadata;
    EXPECT_NE(metadata.find(R"("dependencyId":")" + other + "\""), std::string::npos) << metadata;
  }
}

// d is reached along both b and c. Meeting it twice must not count as a cycle, so a evaluates to
// its "on" variant by TARGETING_MATCH.
TEST_F(DependencyResolution, ADiamondPassesThroughTheCommonDependency) {
  auto a = store("a", {"b", "c"});
  store("b", {"d"});
  store("c", {"d"});
  store("d");
  OfrepSuccess answer = evaluate(a);
  EXPECT_EQ(answer.reason, evaluator::EvaluationReason::TARGETING_MATCH);
  EXPECT_EQ(answer.variant, "on");
}

// Builds the chain n0 → n1 → … → n49999. Walking it recursively would take one stack frame per
// link.
TEST_F(DependencyResolution, ALongChainIsWrittenDigestedAndEvaluatedWithoutRecursion) {
  auto config = testing::evaluation_test_config();
  // Set above the chain's length, so all 50,000 flags fit in the cache at once.
  config.cache.max_capacity = 60'000;
  testing::EvaluationTestState large(config);
  constexpr int length = 50'000;
  for (int index = 0; index < length; ++index) {
    auto feature = testing::make_flag(std::string("n").append(std::to_string(index)),
                                      std::string("k").append(std::to_string(index)), "team-a", "true");
    // n49999 gets no dependency and ends the chain.
    if (index + 1 < length)
      feature.dependencies.push_back({feature.id, std::string("n").append(std::to_string(index + 1))});
    large.store(feature);
  }
  auto root = large.state->stores.feature_cache->get_model_by_id("n0");
  auto resolved = with_dependencies(large, root);
  // The canonical text, the digest cache's comparison and the engine walk it without recursion.
  EXPECT_GT(feature_to_canonical_json(*resolved).size(), static_cast<std::size_t>(length) * 100);
  // A second resolution of the same root gives an equal tree, so the second digest call is
  // answered from memory and recomputations stays at 1.
  TeamDigestCache digests;
  const std::string first = digests.digest("team-a", {resolved});
  EXPECT_EQ(digests.digest("team-a", {with_dependencies(large, root)}), first);
  EXPECT_EQ(digests.recomputations(), 1u);
  // The root's key is k0, matching the id n0 under the naming used above.
  OfrepSuccess answer = record_evaluation("k0", "env-1", "user", boost::json::object(), *large.state, *resolved,
                                          EvaluationOrigin::single);
  EXPECT_EQ(answer.variant, "on");
}

// Each thread remembers the trees it resolved, and each worker its teams' served definitions, for
// one version of the store: every kind of change must leave them behind, or a request would be
// answered from a tree of before the change. The dependant stays the same stored definition
// throughout; only what it depends on changes.
struct StoreChange {
  // Printed by SCOPED_TRACE, so a failure names its case.
  std::string name;
  // Applies one kind of change after the dependant has been resolved or served once.
  std::function<void(testing::EvaluationTestState&)> change;
  // What the dependant's tree is after the change.
  std::function<void(testing::EvaluationTestState&, const FlagDefinitionHandle&)> check;
};

// Each of the five changes touches only b or the bound team, never the stored dependant a.
std::vector<StoreChange> store_changes() {
  // Builds a new b of team-b with the given on value, as a const handle ready for the cache.
  auto dependency = [](std::string on_value) {
    return std::make_shared<const corvel::FeatureFull>(testing::make_flag("b", "key-b", "team-b", std::move(on_value)));
  };
  // After b is deleted, its place in the tree is taken by a disabled definition with key b.
  auto is_placeholder_b = [](testing::EvaluationTestState&, const FlagDefinitionHandle& resolved) {
    ASSERT_EQ(resolved->dependencies.size(), 1u);
    EXPECT_EQ(resolved->dependencies[0]->key, "b");
    EXPECT_FALSE(resolved->dependencies[0]->enabled);
  };
  // The tree must hold the very handle the store now has for b, not an older copy.
  auto is_stored_b = [](testing::EvaluationTestState& edge, const FlagDefinitionHandle& resolved) {
    ASSERT_EQ(resolved->dependencies.size(), 1u);
    EXPECT_EQ(resolved->dependencies[0], edge.state->stores.feature_cache->get_model_by_id("b"));
  };
  return {
      {"the dependency replaced",
       [dependency](auto& edge) { edge.state->stores.feature_cache->cache_feature(dependency("false")); }, is_stored_b},
      {"the dependency deleted",
       [](auto& edge) { (void)edge.state->stores.feature_cache->remove_cached_feature("key-b"); }, is_placeholder_b},
      {"the dependency's own dependencies recorded",
       [](auto& edge) {
         // b now records a dependency on c, which is never stored.
         auto feature = testing::make_flag("b", "key-b", "team-b", "true");
         feature.dependencies.push_back({"b", "c"});
         edge.state->stores.feature_cache->cache_feature(std::make_shared<const corvel::FeatureFull>(feature));
       },
       [](auto& edge, const FlagDefinitionHandle& resolved) {
         // The attached b must carry the stored rules and b's own new dependency, so the
         // remembered tree is rebuilt one level deeper too.
         ASSERT_EQ(resolved->dependencies.size(), 1u);
         EXPECT_EQ(resolved->dependencies[0]->rules, edge.state->stores.feature_cache->get_model_by_id("b")->rules);
         ASSERT_EQ(resolved->dependencies[0]->dependencies.size(), 1u);
         EXPECT_EQ(resolved->dependencies[0]->dependencies[0]->key, "c");
       }},
      {"a snapshot's flags applied",
       [dependency](auto& edge) {
         // Stores b through build_model and cache_built_feature instead of cache_feature, so that
         // path must also leave remembered trees behind.
         state::MappedFeatureCache& store = *edge.state->stores.feature_cache;
         auto feature = dependency("false");
         store.cache_built_feature(feature, store.build_model(*feature));
       },
       is_stored_b},
      {"the team switched",
       [](auto& edge) {
         // switch_team runs through edge.run and must report Replaced. The check then expects a to
         // keep its stored definition with no dependency attached.
         EXPECT_EQ(edge.run([&]() { return state::switch_team(edge.state, "team-c"); }),
                   state::TeamBindOutcome::Replaced);
       },
       [](auto&, const FlagDefinitionHandle& resolved) {
         // Nothing is recorded for the dependant any more: it stands as it was stored.
         EXPECT_TRUE(resolved->dependencies.empty());
       }},
  };
}

// The dependant "a" of team-a, stored, and what it depends on, "b" of another team.
void store_dependant(testing::EvaluationTestState& edge) {
  // a of team-a depends on b of team-b, so the dependency lies outside a's own team.
  auto dependant = testing::make_flag("a", "key-a", "team-a", "true");
  dependant.dependencies.push_back({"a", "b"});
  edge.store(dependant);
  edge.state->stores.feature_cache->cache_feature(
      std::make_shared<const corvel::FeatureFull>(testing::make_flag("b", "key-b", "team-b", "true")));
}

// For each change: resolve twice to show the second call is remembered, apply the change, then
// resolve twice again. The new tree is checked, and it must itself be remembered.
TEST(RememberedResolutions, FollowEveryChangeOfTheStore) {
  for (const StoreChange& test : store_changes()) {
    SCOPED_TRACE(test.name);
    testing::EvaluationTestState edge;
    store_dependant(edge);
    const FlagDefinitionHandle stored = edge.state->stores.feature_cache->get_model_by_id("a");
    const FlagDefinitionHandle before = with_dependencies(edge, stored);
    ASSERT_EQ(before->dependencies.size(), 1u);
    // The same handle, not merely equal content: the second call is answered from the thread's
    // memory.
    EXPECT_EQ(with_dependencies(edge, stored), before);

    test.change(edge);
    const FlagDefinitionHandle after = with_dependencies(edge, stored);
    test.check(edge, after);
    // The tree after the change is remembered in its turn.
    EXPECT_EQ(with_dependencies(edge, stored), after);
  }
}

// What a worker's memory serves for the team, copied out of its loan.
struct ServedCopy {
  std::vector<FlagDefinitionHandle> definitions;
  std::string digest;
};
// use_served lends its Served entry only for the callback, so the definitions and the digest are
// copied out before it returns.
ServedCopy served_copy(TeamDigestCache& digests, const state::AppState& state, std::string_view team) {
  return digests.use_served(state, team, [](const TeamDigestCache::Served& served) {
    return ServedCopy{served.definitions, served.digest};
  });
}

// Each change must cost exactly one more store read. What the worker then serves must equal a
// fresh resolution of team-a's models sorted by key, with a digest different from before.
TEST(RememberedResolutions, TheBulkServesItsTeamFromTheStoreOncePerChange) {
  for (const StoreChange& test : store_changes()) {
    SCOPED_TRACE(test.name);
    testing::EvaluationTestState edge;
    store_dependant(edge);
    // A second team-a flag without dependencies, so the team holds two definitions.
    edge.store(testing::make_flag("p", "key-p", "team-a"));
    TeamDigestCache digests;
    const std::string before = served_copy(digests, *edge.state, "team-a").digest;
    EXPECT_EQ(served_copy(digests, *edge.state, "team-a").digest, before);
    // Two calls, one read: the second is served from the worker's memory.
    EXPECT_EQ(digests.store_reads(), 1u);

    test.change(edge);
    const ServedCopy after = served_copy(digests, *edge.state, "team-a");
    EXPECT_EQ(digests.store_reads(), 2u);
    // What the same store gives a worker that remembers nothing.
    std::vector<FlagDefinitionHandle> fresh = edge.state->stores.feature_cache->team_models("team-a");
    for (auto& definition : fresh) definition = with_dependencies(edge, definition);
    // Sorted by key, the order in which the served definitions are compared index by index.
    std::sort(fresh.begin(), fresh.end(), [](const auto& left, const auto& right) { return left->key < right->key; });
    EXPECT_EQ(after.digest, definitions_digest(fresh));
    EXPECT_NE(after.digest, before);
    ASSERT_EQ(after.definitions.size(), fresh.size());
    for (std::size_t index = 0; index < fresh.size(); ++index) {
      EXPECT_EQ(feature_to_canonical_json(*after.definitions[index]), feature_to_canonical_json(*fresh[index]));
    }
    // Keys key-a and key-p sort with key-a first, so the dependant is the definition checked. The
    // check is skipped when the team serves nothing.
    if (!after.definitions.empty()) test.check(edge, after.definitions[0]);
  }
}

// Storing x of team-b makes the worker read the store again (reads 2). team-a's definitions are
// unchanged, though, so the digest is reused (recomputations 1).
TEST(RememberedResolutions, AChangeElsewhereInTheStoreKeepsTheTeamsDigest) {
  testing::EvaluationTestState edge;
  edge.store(testing::make_flag("a", "key-a", "team-a", "true"));
  TeamDigestCache digests;
  const std::string before = served_copy(digests, *edge.state, "team-a").digest;
  edge.state->stores.feature_cache->cache_feature(
      std::make_shared<const corvel::FeatureFull>(testing::make_flag("x", "key-x", "team-b")));
  EXPECT_EQ(served_copy(digests, *edge.state, "team-a").digest, before);
  EXPECT_EQ(digests.store_reads(), 2u);
  EXPECT_EQ(digests.recomputations(), 1u);
  // Another store, even with the same flags and as many changes, is never taken for this one.
  testing::EvaluationTestState other;
  // a's value is false here, so team-a's digest differs. The worker must read this store (reads 3)
  // and not reuse its entry for the first store.
  other.store(testing::make_flag("a", "key-a", "team-a", "false"));
  other.state->stores.feature_cache->cache_feature(
      std::make_shared<const corvel::FeatureFull>(testing::make_flag("x", "key-x", "team-b")));
  EXPECT_NE(served_copy(digests, *other.state, "team-a").digest, before);
  EXPECT_EQ(digests.store_reads(), 3u);
}

TEST(RememberedResolutions, TheBulkDropsAKeyRemovedAfterItsIdMovedToAnother) {
  // The update stream stores a renamed flag under its new key before it removes the old one.
  testing::EvaluationTestState edge;
  // Both flags share id a. After the second store, old-key still counts in the served team, which
  // gives 2 definitions.
  edge.store(testing::make_flag("a", "old-key"));
  edge.store(testing::make_flag("a", "new-key"));
  TeamDigestCache digests;
  EXPECT_EQ(served_copy(digests, *edge.state, "team-a").definitions.size(), 2u);
  // remove_cached_feature reports false here, yet the worker's next serve must no longer include
  // old-key.
  EXPECT_FALSE(edge.state->stores.feature_cache->remove_cached_feature("old-key"));
  const ServedCopy after = served_copy(digests, *edge.state, "team-a");
  ASSERT_EQ(after.definitions.size(), 1u);
  EXPECT_EQ(after.definitions[0]->key, "new-key");
}

TEST(RememberedResolutions, TheBulkLetsGoOfTheOldTeamAtItsNextCallAfterATeamChange) {
  testing::EvaluationTestState edge;
  edge.store(testing::make_flag("a", "key-a", "team-a"));
  TeamDigestCache digests;
  // The weak_ptr shows when the last reference to team-a's served definition is released.
  std::weak_ptr<const evaluator::FlagDefinition> watch = served_copy(digests, *edge.state, "team-a").definitions.at(0);
  ASSERT_EQ(edge.run([&] { return state::switch_team(edge.state, "team-b"); }), state::TeamBindOutcome::Replaced);
  EXPECT_FALSE(watch.expired());  // the worker's memory of team-a still holds it
  // Serving team-b replaces the worker's team-a entry, which releases the definition watched
  // above.
  EXPECT_TRUE(served_copy(digests, *edge.state, "team-b").definitions.empty());
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace quennet::handlers
