/*
 * Checks how load_flag_with_dependencies builds a flag's dependency tree from the definitions held
 * in the store. A flag with nothing to resolve comes back as the same handle. A missing id becomes
 * a disabled placeholder, and a cycle is cut with a disabled copy that has no dependencies. A
 * shared dependency becomes a single shared node, and a 50,000-long chain resolves completely.
 * Resolving builds new nodes and leaves the stored definitions unchanged. Definitions built
 * outside the store for one id replace one another in the thread's memory.
 */
#include "state/flag_dependencies.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "state_test_support.hpp"

namespace quennet::state {
namespace {

using evaluator::FlagDefinitionHandle;
using testing::make_feature;

class FlagDependencies : public ::testing::Test {
 protected:
  // Each flag is stored under key "key-" + id for team "team-a" and then read back by id, so the
  // test receives the store's own handle.
  FlagDefinitionHandle stored(std::string id, std::vector<std::string> dependencies = {}) {
    store.cache_feature(make_feature(id, "key-" + id, "team-a", std::move(dependencies)));
    return store.get_model_by_id(id);
  }
  FlagDefinitionHandle resolved(const FlagDefinitionHandle& root) { return load_flag_with_dependencies(store, root); }

  // A capacity of 60,000 keeps the 50,000-flag chain from being evicted partway.
  MappedFeatureCache store{60'000, nullptr};
};

TEST_F(FlagDependencies, AFlagWithoutDependenciesIsTheStoredDefinition) {
  auto a = stored("a");
  EXPECT_EQ(resolved(a), a);
}

TEST_F(FlagDependencies, AMissingDependencyStandsInAsADisabledPlaceholder) {
  auto a = stored("a", {"ghost"});
  auto tree = resolved(a);
  ASSERT_EQ(tree->dependencies.size(), 1u);
  EXPECT_EQ(tree->dependencies[0]->id, "ghost");
  EXPECT_EQ(tree->dependencies[0]->key, "ghost");
  // The placeholder uses the missing id as both id and key, has type "Simple", and is inactive and
  // disabled.
  EXPECT_EQ(tree->dependencies[0]->feature_type, "Simple");
  EXPECT_FALSE(tree->dependencies[0]->active);
  EXPECT_FALSE(tree->dependencies[0]->enabled);
  // The stored definition is left alone.
  EXPECT_TRUE(a->dependencies.empty());
}

// For a→b→a, the inner copy of a is disabled and has no dependencies, so the walk stops there.
TEST_F(FlagDependencies, ACycleIsCutWithADisabledCopy) {
  auto a = stored("a", {"b"});
  stored("b", {"a"});
  auto tree = resolved(a);
  ASSERT_EQ(tree->dependencies.size(), 1u);
  const auto& inner_b = tree->dependencies[0];
  EXPECT_EQ(inner_b->id, "b");
  ASSERT_EQ(inner_b->dependencies.size(), 1u);
  EXPECT_EQ(inner_b->dependencies[0]->id, "a");
  EXPECT_FALSE(inner_b->dependencies[0]->enabled);
  EXPECT_TRUE(inner_b->dependencies[0]->dependencies.empty());
}

TEST_F(FlagDependencies, ADiamondSharesTheCommonDependency) {
  auto a = stored("a", {"b", "c"});
  stored("b", {"d"});
  stored("c", {"d"});
  stored("d");
  auto tree = resolved(a);
  ASSERT_EQ(tree->dependencies.size(), 2u);
  ASSERT_EQ(tree->dependencies[0]->dependencies.size(), 1u);
  ASSERT_EQ(tree->dependencies[1]->dependencies.size(), 1u);
  // This compares pointers: d is resolved once and the same node sits under both b and c.
  EXPECT_EQ(tree->dependencies[0]->dependencies[0], tree->dependencies[1]->dependencies[0]);
  EXPECT_EQ(tree->dependencies[0]->dependencies[0]->id, "d");
}

// The chain runs n0→n1→…→n49999. Following the first dependency from n0 crosses 49,999 edges, a
// depth at which a recursive walk could exhaust the stack.
TEST_F(FlagDependencies, ALongChainIsWalkedWithoutRecursion) {
  constexpr int length = 50'000;
  for (int index = 0; index < length; ++index) {
    std::vector<std::string> next;
    if (index + 1 < length) next.push_back("n" + std::to_string(index + 1));
    stored("n" + std::to_string(index), std::move(next));
  }
  auto tree = resolved(store.get_model_by_id("n0"));
  int depth = 0;
  for (const evaluator::FlagDefinition* node = tree.get(); !node->dependencies.empty();
       node = node->dependencies[0].get()) {
    ++depth;
  }
  EXPECT_EQ(depth, length - 1);
}

TEST_F(FlagDependencies, DefinitionsOfOneIdFetchedAgainWithoutBeingStoredReplaceEachOther) {
  // A flag of a team the edge does not serve is fetched per request: the thread's memory must not
  // keep every copy it was handed.
  std::weak_ptr<const evaluator::FlagDefinition> first_watch;
  {
    const FlagDefinitionHandle first = store.build_model(*make_feature("x", "key-x", "team-z"));
    first_watch = first;
    EXPECT_EQ(resolved(first), first);
  }
  EXPECT_FALSE(first_watch.expired());  // remembered with its resolution
  // A second build of id "x" takes the first one's place in the thread's memory, so the first
  // definition loses its last holder and expires.
  const FlagDefinitionHandle second = store.build_model(*make_feature("x", "key-x", "team-z", {}, false));
  EXPECT_EQ(resolved(second), second);
  EXPECT_TRUE(first_watch.expired());
}

}  // namespace
}  // namespace quennet::state
