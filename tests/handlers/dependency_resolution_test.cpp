// Attaching dependency flags from the feature store and evaluating through them.

#include <string>

#include <gtest/gtest.h>

#include "evaluation_test_support.hpp"
#include "evaluator/json_writer.hpp"
#include "handlers/evaluation.hpp"
#include "handlers/ofrep.hpp"

namespace quennet::handlers {
namespace {

using evaluator::FlagDefinitionHandle;

class DependencyResolution : public ::testing::Test {
 protected:
  FlagDefinitionHandle store(std::string id, std::vector<std::string> dependencies = {}) {
    // Dependencies pass when they evaluate to true.
    auto feature = testing::make_flag(id, "key-" + id, "team-a", "true");
    for (auto& dependency : dependencies) feature.dependencies.push_back({id, std::move(dependency)});
    edge.store(feature);
    return edge.state->stores.feature_cache->get_model_by_id(id);
  }
  OfrepSuccess evaluate(const FlagDefinitionHandle& stored) {
    auto definition = load_flag_with_dependencies(*edge.state, stored);
    boost::json::object attributes;
    return record_evaluation(definition->key, "env-1", "user", attributes, *edge.state, *definition,
                             EvaluationOrigin::single);
  }
  static std::string metadata_text(const OfrepSuccess& success) {
    return success.metadata ? evaluator::to_json_text(boost::json::value(*success.metadata)) : "<none>";
  }

  testing::EvaluationTestState edge;
};

TEST_F(DependencyResolution, AFlagWithoutDependenciesIsTheStoredDefinition) {
  auto stored = store("a");
  EXPECT_EQ(load_flag_with_dependencies(*edge.state, stored), stored);
}

TEST_F(DependencyResolution, AMissingDependencyStandsInAsADisabledPlaceholder) {
  auto stored = store("a", {"ghost"});
  auto resolved = load_flag_with_dependencies(*edge.state, stored);
  ASSERT_EQ(resolved->dependencies.size(), 1u);
  EXPECT_EQ(resolved->dependencies[0]->id, "ghost");
  EXPECT_EQ(resolved->dependencies[0]->key, "ghost");
  EXPECT_EQ(resolved->dependencies[0]->feature_type, "Simple");
  EXPECT_FALSE(resolved->dependencies[0]->enabled);
  // The stored definition is left alone.
  EXPECT_TRUE(stored->dependencies.empty());

  OfrepSuccess answer = evaluate(stored);
  EXPECT_EQ(answer.value, false);
  EXPECT_EQ(answer.reason, evaluator::EvaluationReason::DISABLED);
  const std::string metadata = metadata_text(answer);
  EXPECT_NE(metadata.find(R"("code":"DEPENDENCY_DISABLED")"), std::string::npos) << metadata;
  EXPECT_NE(metadata.find(R"("dependencyId":"ghost")"), std::string::npos) << metadata;
  EXPECT_NE(metadata.find(R"("dependencyKey":"ghost")"), std::string::npos) << metadata;
  EXPECT_NE(metadata.find(R"("dependencyReason":"STATIC")"), std::string::npos) << metadata;
}

TEST_F(DependencyResolution, ACycleIsCutAndReportedByTheEngine) {
  auto a = store("a", {"b"});
  auto b = store("b", {"a"});
  auto resolved = load_flag_with_dependencies(*edge.state, a);
  ASSERT_EQ(resolved->dependencies.size(), 1u);
  const auto& inner_b = resolved->dependencies[0];
  EXPECT_EQ(inner_b->id, "b");
  ASSERT_EQ(inner_b->dependencies.size(), 1u);
  EXPECT_EQ(inner_b->dependencies[0]->id, "a");
  EXPECT_FALSE(inner_b->dependencies[0]->enabled);
  EXPECT_TRUE(inner_b->dependencies[0]->dependencies.empty());

  for (const auto& [root, other] : {std::pair{a, std::string("b")}, std::pair{b, std::string("a")}}) {
    OfrepSuccess answer = evaluate(root);
    EXPECT_EQ(answer.reason, evaluator::EvaluationReason::DISABLED);
    const std::string metadata = metadata_text(answer);
    EXPECT_NE(metadata.find(R"("code":"DEPENDENCY_CHAIN_BLOCKED")"), std::string::npos) << metadata;
    EXPECT_NE(metadata.find(R"("dependencyId":")" + other + "\""), std::string::npos) << metadata;
  }
}

TEST_F(DependencyResolution, ADiamondSharesTheCommonDependency) {
  auto a = store("a", {"b", "c"});
  store("b", {"d"});
  store("c", {"d"});
  store("d");
  auto resolved = load_flag_with_dependencies(*edge.state, a);
  ASSERT_EQ(resolved->dependencies.size(), 2u);
  ASSERT_EQ(resolved->dependencies[0]->dependencies.size(), 1u);
  ASSERT_EQ(resolved->dependencies[1]->dependencies.size(), 1u);
  EXPECT_EQ(resolved->dependencies[0]->dependencies[0], resolved->dependencies[1]->dependencies[0]);
  EXPECT_EQ(resolved->dependencies[0]->dependencies[0]->id, "d");
  OfrepSuccess answer = evaluate(a);
  EXPECT_EQ(answer.reason, evaluator::EvaluationReason::TARGETING_MATCH);
  EXPECT_EQ(answer.variant, "on");
}

TEST_F(DependencyResolution, ALongChainIsWalkedWithoutRecursion) {
  auto config = testing::evaluation_test_config();
  config.cache.max_capacity = 60'000;
  testing::EvaluationTestState large(config);
  constexpr int length = 50'000;
  for (int index = 0; index < length; ++index) {
    auto feature = testing::make_flag("n" + std::to_string(index), "k" + std::to_string(index), "team-a", "true");
    if (index + 1 < length) feature.dependencies.push_back({feature.id, "n" + std::to_string(index + 1)});
    large.store(feature);
  }
  auto root = large.state->stores.feature_cache->get_model_by_id("n0");
  auto resolved = load_flag_with_dependencies(*large.state, root);
  int depth = 0;
  for (const evaluator::FlagDefinition* node = resolved.get(); !node->dependencies.empty();
       node = node->dependencies[0].get()) {
    ++depth;
  }
  EXPECT_EQ(depth, length - 1);
  // The canonical text and the digest cache's comparison walk it without recursion too.
  EXPECT_GT(feature_to_canonical_json(*resolved).size(), static_cast<std::size_t>(length) * 100);
  TeamDigestCache digests;
  const std::string first = digests.digest("team-a", {resolved});
  EXPECT_EQ(digests.digest("team-a", {load_flag_with_dependencies(*large.state, root)}), first);
  EXPECT_EQ(digests.recomputations(), 1u);
  OfrepSuccess answer = record_evaluation("k0", "env-1", "user", boost::json::object(), *large.state, *resolved,
                                          EvaluationOrigin::single);
  EXPECT_EQ(answer.variant, "on");
}

}  // namespace
}  // namespace quennet::handlers
