/*
 * Tests for flag evaluation rules in the prod environment. Flags built with the flag_builders
 * helpers are prepared, then evaluated for a flag key, a targeting key and optional attributes.
 * The tests cover criteria without groups, AND and OR groups including empty ones, and how a
 * selected variant name maps to a value. They also cover list order against priority, regex
 * preparation, and weighted splits whose bucket comes from the flag key and the targeting key.
 * evaluate_rules is also called directly on a prepared stage.
 */
#include "evaluator/evaluate.hpp"
#include "evaluator/json_writer.hpp"
#include "evaluator/prepared_rules.hpp"
#include "evaluator/regex_cache.hpp"
#include "evaluator/rules.hpp"

#include "flag_builders.hpp"

#include <gtest/gtest.h>

namespace quennet::evaluator {
namespace {

using namespace testing;
using Op = ConditionOperator;

// Always evaluates in prod, the environment every stage below uses. The split hashes the flag key
// passed here, not the key stored in the definition.
EvaluationResult evaluate(const FlagDefinitionHandle& definition, std::string_view flag_key,
                          std::string_view targeting_key, const boost::json::object* attributes) {
  return evaluate_flag(EvaluationInput{flag_key, targeting_key, "prod", attributes}, *definition);
}

// What a successful evaluation should yield. The value is compared as JSON text, so 2.0 and 2
// count as different.
struct Outcome {
  std::string value;  // JSON text
  std::optional<std::string> variant;
  EvaluationReason reason;
};

// Every expected outcome is also a success: neither an error code nor details may be set.
void expect_outcome(const EvaluationResult& result, const Outcome& expected, const char* label) {
  EXPECT_EQ(to_json_text(result.value), expected.value) << label;
  EXPECT_EQ(result.variant, expected.variant) << label;
  EXPECT_EQ(result.reason, expected.reason) << label;
  EXPECT_FALSE(result.error_code) << label;
  EXPECT_FALSE(result.details) << label;
}

// With no criteria the value is true, with no variant and the STATIC reason, whether or not
// attributes are given.
TEST(Rules, StageWithoutCriteriaIsStaticTrue) {
  const auto definition = prepared(flag("plain"));
  const auto attributes = json(R"({"a":1})").as_object();
  expect_outcome(evaluate(definition, "plain", "", nullptr), {"true", std::nullopt, EvaluationReason::STATIC}, "none");
  expect_outcome(evaluate(definition, "plain", "u", &attributes), {"true", std::nullopt, EvaluationReason::STATIC},
                 "attrs");
}

TEST(Rules, SpecificVariantWithoutGroupsMatchesEveryContext) {
  // A criterion with no condition groups matches even with null attributes. The variant's object
  // value comes back as written, with 2.0 kept a double.
  const auto definition = prepared(flag("f", {stage("prod", true, {specific_variant("blue")})},
                                        {variant("red", R"("#f00")"), variant("blue", R"({"hex":"#00f","n":2.0})")}));
  const auto attributes = json(R"({"country":"NL"})").as_object();
  const Outcome blue{R"({"hex":"#00f","n":2.0})", "blue", EvaluationReason::TARGETING_MATCH};
  expect_outcome(evaluate(definition, "f", "", nullptr), blue, "no attributes");
  expect_outcome(evaluate(definition, "f", "u", &attributes), blue, "attributes");
}

TEST(Rules, SelectedVariantValueFallsBackToTrue) {
  struct Case {
    std::optional<std::string> selected;
    std::vector<FlagVariant> variants;
    Outcome outcome;
  };
  // No selected name gives true and no variant. A name with no matching variant is still reported,
  // but its value falls back to true. Duplicate names take the first. Names are case-sensitive, so
  // a is found past A and its null value is kept.
  const Case cases[] = {
      {std::nullopt, {variant("a", "1")}, {"true", std::nullopt, EvaluationReason::TARGETING_MATCH}},
      {"missing", {variant("a", "1")}, {"true", "missing", EvaluationReason::TARGETING_MATCH}},
      {"a", {variant("a", "1"), variant("a", "2")}, {"1", "a", EvaluationReason::TARGETING_MATCH}},
      {"a", {variant("A", "1"), variant("a", "null")}, {"null", "a", EvaluationReason::TARGETING_MATCH}},
  };
  for (const auto& test_case : cases) {
    const auto definition =
        prepared(flag("f", {stage("prod", true, {specific_variant(test_case.selected)})}, test_case.variants));
    expect_outcome(evaluate(definition, "f", "", nullptr), test_case.outcome,
                   test_case.selected.value_or("<none>").c_str());
  }
}

TEST(Rules, FindPairValue) {
  const std::vector<FlagVariant> variants = {variant("a", R"("first")"), variant("b", "[1]"),
                                             variant("a", R"("second")")};
  // find_pair_value takes the first variant with the name. It falls back to true for a missing
  // name, no name, or an empty list.
  EXPECT_EQ(to_json_text(find_pair_value(variants, "a")), R"("first")");
  EXPECT_EQ(to_json_text(find_pair_value(variants, "b")), "[1]");
  EXPECT_EQ(to_json_text(find_pair_value(variants, "c")), "true");
  EXPECT_EQ(to_json_text(find_pair_value(variants, std::nullopt)), "true");
  EXPECT_EQ(to_json_text(find_pair_value({}, "a")), "true");
}

TEST(Rules, CriteriaAreTriedInListOrderIgnoringPriority) {
  auto low = specific_variant("second", {all_of({condition("plan", Op::EQUALS, R"("pro")")})});
  low.priority = 1;
  auto high = specific_variant("first", {all_of({condition("plan", Op::EQUALS, R"("pro")")})});
  high.priority = 5;
  auto fallback = specific_variant("third");
  fallback.priority = 3;
  // high is listed first with priority 5, low second with priority 1, and the group-less fallback
  // third with 3. Both pro criteria match the pro context, which gets first. The free plan falls
  // through to the fallback.
  const auto definition = prepared(flag("f", {stage("prod", true, {high, low, fallback})}));
  const auto pro = json(R"({"plan":"pro"})").as_object();
  const auto free = json(R"({"plan":"free"})").as_object();
  EXPECT_EQ(evaluate(definition, "f", "u", &pro).variant, "first");
  EXPECT_EQ(evaluate(definition, "f", "u", &free).variant, "third");
}

TEST(Rules, GroupLogic) {
  struct Case {
    const char* label;
    std::vector<ConditionGroup> groups;
    const char* attributes;
    bool matched;
  };
  const auto plan_pro = condition("plan", Op::EQUALS, R"("pro")");
  const auto country_nl = condition("country", Op::EQUALS, R"("NL")");
  // Groups in one criterion are ORed: any group matching is enough. all_of needs every condition
  // and any_of needs one. An empty group of either kind never matches, yet a later group can still
  // match after it. A miss selects nothing, so the flag gives false with UNKNOWN.
  const Case cases[] = {
      {"AND both", {all_of({plan_pro, country_nl})}, R"({"plan":"pro","country":"NL"})", true},
      {"AND one", {all_of({plan_pro, country_nl})}, R"({"plan":"pro","country":"DE"})", false},
      {"OR one", {any_of({plan_pro, country_nl})}, R"({"plan":"free","country":"NL"})", true},
      {"OR none", {any_of({plan_pro, country_nl})}, R"({"plan":"free","country":"DE"})", false},
      {"second group", {all_of({plan_pro}), all_of({country_nl})}, R"({"country":"NL"})", true},
      {"empty AND group", {all_of({})}, R"({"plan":"pro"})", false},
      {"empty OR group", {any_of({})}, R"({"plan":"pro"})", false},
      {"only empty groups", {all_of({}), any_of({})}, R"({"plan":"pro"})", false},
      {"empty group then match", {all_of({}), any_of({plan_pro})}, R"({"plan":"pro"})", true},
      {"no attributes", {any_of({condition("x", Op::NOT_IN, "[]")})}, R"({})", false},
  };
  for (const auto& test_case : cases) {
    const auto definition = prepared(flag("f", {stage("prod", true, {specific_variant("on", test_case.groups)})}));
    const auto attributes = json(test_case.attributes).as_object();
    const auto result = evaluate(definition, "f", "u", &attributes);
    EXPECT_EQ(result.reason, test_case.matched ? EvaluationReason::TARGETING_MATCH : EvaluationReason::UNKNOWN)
        << test_case.label;
    EXPECT_EQ(to_json_text(result.value), test_case.matched ? "true" : "false") << test_case.label;
  }
}

TEST(Rules, WithoutAttributesOnlyCriteriaWithoutGroupsMatch) {
  const auto definition =
      prepared(flag("f", {stage("prod", true,
                                {specific_variant("targeted", {any_of({condition("x", Op::NOT_EQUALS, R"("y")")})}),
                                 specific_variant("everyone")})}));
  // An empty object and null attributes behave alike: the criterion with a group is skipped, and
  // the one without any matches.
  const boost::json::object empty;
  EXPECT_EQ(evaluate(definition, "f", "u", &empty).variant, "everyone");
  EXPECT_EQ(evaluate(definition, "f", "u", nullptr).variant, "everyone");
}

TEST(Rules, LaterPatternsOfAGroupArePreparedEvenBehindAFalseCondition) {
  // The pattern must not be in the regex cache yet, so it is one no other case here uses.
  const std::string pattern = "^late-pattern-[0-9]+$";
  ASSERT_FALSE(regex_cache_holds(pattern));
  // Only preparation runs. The first condition fails, yet the regex after it in the same all_of
  // group is still compiled and cached.
  prepared(flag("f", {stage("prod", true,
                            {specific_variant("on", {all_of({condition("missing", Op::EQUALS, R"("x")"),
                                                             condition("a", Op::REGEX, "\"" + pattern + "\"")})})})}));
  EXPECT_TRUE(regex_cache_holds(pattern));
}

TEST(Rules, NothingMatchesGivesUnknownFalse) {
  // A criterion whose only group fails leaves no match: the value is false, with no variant and
  // reason UNKNOWN.
  const auto definition = prepared(
      flag("f", {stage("prod", true, {specific_variant("on", {all_of({condition("a", Op::EQUALS, R"("x")")})})})}));
  const auto attributes = json(R"({"a":"y"})").as_object();
  expect_outcome(evaluate(definition, "f", "u", &attributes), {"false", std::nullopt, EvaluationReason::UNKNOWN},
                 "none");
}

// Buckets of these keys: new-ui:bob 34.28, dependency-flag:user-1 70.62, checkout:user-1 16.57.
TEST(Rules, WeightedSplitLaysAllocationsOutInNameOrder) {
  // Every split flag stores the key stored-key and three variants. The flag key passed to evaluate
  // differs and is what picks the bucket.
  const auto definition = [](std::vector<SplitAllocation> allocations) {
    return prepared(flag("stored-key", {stage("prod", true, {weighted_split(std::move(allocations))})},
                         {variant("a", R"("value-a")"), variant("b", R"("value-b")"), variant("c", R"("value-c")")}));
  };
  // Sorted by name, a covers buckets below 50 and b covers 50 and up. So 34.28 lands in a and
  // 70.62 in b, though b is stored first.
  const auto b_then_a = definition({{"b", 50}, {"a", 50}});
  expect_outcome(evaluate(b_then_a, "new-ui", "bob", nullptr), {R"("value-a")", "a", EvaluationReason::TARGETING_MATCH},
                 "34 -> a");
  expect_outcome(evaluate(b_then_a, "dependency-flag", "user-1", nullptr),
                 {R"("value-b")", "b", EvaluationReason::TARGETING_MATCH}, "70 -> b");

  // Weights adding up to 30 with a bucket of 70: the last allocation in name order.
  const auto short_weights = definition({{"c", 10}, {"a", 10}, {"b", 10}});
  // Sorted a, b, c, the running sums are 10, 20 and 30. 70.62 passes them all and takes c.
  EXPECT_EQ(evaluate(short_weights, "dependency-flag", "user-1", nullptr).variant, "c");

  // Equal names keep their stored order; the first of them covers the low bucket.
  const auto duplicates = definition({{"b", 20}, {"a", 10}, {"a", 30}});
  // Sorted a(10), a(30), b(20), the running sums are 10, 40 and 60. Both 16.57 and 34.28 fall in
  // the second a, and 70.62 passes 60 and takes the last, b.
  EXPECT_EQ(evaluate(duplicates, "checkout", "user-1", nullptr).variant, "a");
  EXPECT_EQ(evaluate(duplicates, "new-ui", "bob", nullptr).variant, "a");
  EXPECT_EQ(evaluate(duplicates, "dependency-flag", "user-1", nullptr).variant, "b");
}

TEST(Rules, SplitWithoutTargetingKeyHidesTheWholeStage) {
  const auto definition = prepared(flag(
      "f", {stage("prod", true, {specific_variant("specific"), weighted_split({{"a", 100}})})}, {variant("a", "1")}));
  // With an empty targeting key the whole stage misses, even the specific criterion listed before
  // the split.
  expect_outcome(evaluate(definition, "f", "", nullptr), {"false", std::nullopt, EvaluationReason::UNKNOWN},
                 "empty key");
  // With a key the first criterion matches. No variant is named specific, so the value is true.
  expect_outcome(evaluate(definition, "f", "u", nullptr), {"true", "specific", EvaluationReason::TARGETING_MATCH},
                 "with key");
}

TEST(Rules, SplitWithoutAllocationsNeedsNoKeyAndSelectsNoVariant) {
  // With no allocations an empty key still matches, selecting no variant and giving true.
  const auto definition = prepared(flag("f", {stage("prod", true, {weighted_split({})})}, {variant("a", "1")}));
  expect_outcome(evaluate(definition, "f", "", nullptr), {"true", std::nullopt, EvaluationReason::TARGETING_MATCH},
                 "no allocations");
}

TEST(Rules, EvaluateRulesOnAPreparedStage) {
  const auto definition = prepared(flag("f", {stage("prod", true, {weighted_split({{"b", 50}, {"a", 50}})})}));
  // Stages are looked up by environment name, and a name with no stage gives nullptr.
  const PreparedStage* prepared_stage = definition->rules->find_stage("prod");
  ASSERT_NE(prepared_stage, nullptr);
  EXPECT_EQ(definition->rules->find_stage("staging"), nullptr);
  const EvaluationInput input{"ignored", "bob", "prod", nullptr};
  // The hash key is passed apart from input.flag_key, so new-ui with bob gives 34.28 and variant
  // a.
  const RulesOutcome outcome = evaluate_rules(input, "new-ui", *prepared_stage);
  EXPECT_TRUE(outcome.matched);
  EXPECT_EQ(outcome.variant, "a");
  // No variants were defined, so the selected name has no value to point at.
  EXPECT_EQ(outcome.variant_value, nullptr);
  EXPECT_EQ(outcome.reason, EvaluationReason::TARGETING_MATCH);
  const EvaluationInput other_user{"ignored", "user-1", "prod", nullptr};
  EXPECT_EQ(evaluate_rules(other_user, "dependency-flag", *prepared_stage).variant, "b");
}

}  // namespace
}  // namespace quennet::evaluator
